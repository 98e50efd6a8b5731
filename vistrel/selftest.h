#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "capturer.h"

namespace kelvane::vistrel {

class Program;

// Writes one check line ("ok   text" or "FAIL text") and counts failures.
class Check {
 public:
  explicit Check(std::FILE* out = stdout) : out_(out) {}
  void operator()(bool ok, const std::string& text);
  int failures() const { return failures_; }

 private:
  std::FILE* out_;
  std::mutex mu_;
  int failures_ = 0;
};

// Text in double quotes with backslash escapes.
std::string quoteText(std::string_view s);
// Standard base64; decoding stops at the first byte that is not part of it.
std::vector<uint8_t> unbase64(std::string_view text);

// Hands whole lines to `write`, each with `prefix` in front; a last piece
// without a line feed is never written.
class PrefixWriter {
 public:
  PrefixWriter(std::string prefix, std::function<void(std::string_view)> write)
      : prefix_(std::move(prefix)), write_(std::move(write)) {}
  void write(std::string_view bytes);

 private:
  std::string prefix_;
  std::function<void(std::string_view)> write_;
  std::mutex mu_;
  std::string buf_;
};

// A file the self test writes: made under a name of its own beside `path`
// (mode 0600, never an existing file) and renamed to `path` once whole. So
// what ends up at `path` is always a new file of this user that only it can
// read: a link or another user's file there is replaced, never written
// through or into.
class NewFile {
 public:
  explicit NewFile(std::string path);
  // A file never put in place is removed.
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // False when the file could not be made; error() says why.
  bool ok() const { return fd_ >= 0; }
  // Why the file could not be made, written or put in place; empty while all went well.
  const std::string& error() const { return error_; }
  // False once a write failed: the file is then never put in place.
  bool write(std::string_view bytes);
  // Puts the file at its path; false, with error() set, when it cannot.
  bool commit();

 private:
  std::string path_;
  std::string temporary_;
  std::string error_;
  int fd_ = -1;
  bool placed_ = false;
};

// `bytes` as a NewFile at `path`; empty when written, else why not.
std::string writeNewFile(const std::string& path, std::string_view bytes);

// One encode pass of the self test.
void encodeTest(Capturer& capturer, bool hardware, const std::string& path, Check& check);
// Starts a second copy of this program and watches it stream to a local
// receive-only peer; adds one check line.
void e2eTest(const std::string& title, Check& check);
// The whole self test against the Studio window titled `title`; 0 when
// every check passed, else 1.
int runSelftest(Program& program, const std::string& title, const std::string& out);

}  // namespace kelvane::vistrel
