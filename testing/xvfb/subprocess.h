#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

// A child process for tests, started with posix_spawn and pipes on its
// standard streams. It is stopped (by its own pid) when the object goes.
class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;
    // Added to (or replacing in) the parent's environment; an empty
    // optional removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    // Extra descriptor handed to the child as fd 3 (for -displayfd), or -1.
    int fd3 = -1;
    bool captureStderr = true;
    // Standard descriptors (0, 1, 2) the child starts with closed, as some
    // launchers start programs; each in place of its pipe or file.
    std::vector<int> closed = {};
    // For runToEnd: a descriptor handed to the child as its standard output
    // in place of the file (a pipe nobody reads, /dev/full), or -1.
    int out = -1;
  };

  explicit Subprocess(const Options& options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool write(const std::string& text);
  void closeStdin();
  // Stops reading its standard output for good, as a reader that has what
  // it wants (`| head -1`) goes away.
  void closeStdout();
  // The next line of standard output without its line feed, or none when the
  // output ended or nothing came within `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // Everything the child wrote to standard error so far (non-blocking read).
  std::string stderrText();
  // Waits up to `limit` for the exit; the exit status, 128 + signal, or none.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM, a bounded wait, then SIGKILL; always reaps.
  void stop();

 private:
  bool fill(int fd, std::string& buf, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuf_;
  std::string errBuf_;
  std::optional<int> status_;
};

// A command run to its end: its exit status (128 + signal) and both streams
// whole; `ended` is false when it had to be killed.
struct Finished {
  bool ended = false;
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `options.argv` (environment and closed descriptors as for Subprocess;
// fd3 and captureStderr are not used) with its standard output (unless
// `options.out` names another) and error in files inside `folder`, read
// whole afterwards, so a chatty command never stalls on a full pipe.
// Killed when it has not ended within `limit`.
Finished runToEnd(const Subprocess::Options& options, const std::string& folder,
                  std::chrono::milliseconds limit);

}  // namespace kelvane::testing
