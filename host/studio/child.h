#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "host/foundation/once_flag.h"

namespace kelvane::host::studio {

// A program to start: the absolute path of its file and its arguments
// (without the program name).
struct ProcessCommand {
  std::string executable;
  std::vector<std::string> arguments;

  friend bool operator==(const ProcessCommand&, const ProcessCommand&) = default;
};

// A program could not be started; the sentence is the system's description
// of the failure ("No such file or directory").
class ChildLaunchError : public core::Error {
 public:
  explicit ChildLaunchError(const std::string& description)
      : core::Error("launch_failed", description) {}
};

// Starts `executable` with `arguments` (argv[0] is the path) through
// posix_spawn: default signal dispositions, an empty signal mask, the
// caller's environment, `in`, `out` and `err` as its standard streams and no
// other descriptor. With `newSession` the program leads a session of its own
// (detached from our terminal and process group). Returns the pid; throws
// ChildLaunchError.
pid_t spawnProgram(const std::string& executable, const std::vector<std::string>& arguments, int in,
                   int out, int err, bool newSession);

// A child program that the host talks to over lines: its standard output is
// cut into lines under a byte limit and handed to the owner one at a time, in
// order, each only after the owner has finished with the previous one; its
// standard error is read and thrown away; a final `Exited` event comes when
// standard output ends or a line grows past the limit. Lines to the child go
// through one ordered asynchronous queue, so an owner never blocks on a child
// that stops reading. The process is always reaped, and signals reach it
// through a pidfd, so a pid the system has reused is never signalled.
//
// Children are compared by identity (the same object), never by pid.
class Child : public std::enable_shared_from_this<Child> {
 public:
  struct Line {
    std::shared_ptr<Child> child;
    std::string bytes;  // without the line feed
  };
  struct Exited {
    std::shared_ptr<Child> child;
  };
  using Event = std::variant<Line, Exited>;
  // Awaited before the next event is delivered. May run on any thread; owners
  // hop into their own strand and hold themselves weakly.
  using OnEvent = std::function<boost::asio::awaitable<void>(Event)>;
  // The outcome of one queued write, called on the child's strand.
  using WriteDone = std::function<void(boost::system::error_code)>;

  // Starts the program and its reader; throws ChildLaunchError, in which case
  // no event is ever delivered. `limit` is the most bytes an unfinished line
  // may hold while it waits for its line feed.
  static std::shared_ptr<Child> launch(boost::asio::any_io_executor executor,
                                       const std::string& executable,
                                       const std::vector<std::string>& arguments,
                                       std::int64_t limit, OnEvent onEvent);

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Queues `bytes` (one whole line with its line feed) behind earlier writes.
  // A write still queued when `abandoned` has been claimed is skipped and
  // reported as operation_aborted; a write once begun always finishes, so
  // lines never interleave or break. `done` may be empty. Thread-safe.
  void write(std::string bytes, std::shared_ptr<foundation::OnceFlag> abandoned, WriteDone done);

  // False once the process has ended (zombies included). Thread-safe.
  bool running() const noexcept;
  // Asks the process to end (SIGTERM) when it still runs. Thread-safe.
  void terminate() noexcept;

 private:
  struct Write {
    std::string bytes;
    std::shared_ptr<foundation::OnceFlag> abandoned;
    WriteDone done;
  };

  Child(boost::asio::any_io_executor executor, pid_t pid, int pidfd, int in, int out, int err);

  boost::asio::awaitable<void> readOutput(std::int64_t limit, OnEvent onEvent);
  boost::asio::awaitable<void> drainErrors();
  boost::asio::awaitable<void> reap();
  boost::asio::awaitable<void> writeQueued();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const pid_t pid_;
  const int pidfd_;
  // Touched on strand_ only.
  boost::asio::posix::stream_descriptor input_;
  boost::asio::posix::stream_descriptor output_;
  boost::asio::posix::stream_descriptor errors_;
  boost::asio::posix::stream_descriptor exitWatch_;
  std::deque<Write> queue_;
  bool writing_ = false;
};

}  // namespace kelvane::host::studio
