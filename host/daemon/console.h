#pragma once

// Whole-line writes to standard output and standard error: each line goes
// out in one unbuffered write (looped over partial writes), so lines from
// several threads never interleave inside a line.

#include <atomic>
#include <memory>
#include <string_view>

namespace kelvane::host::daemon {

// Writes `text` and a line feed to `fd`. A reader that went away (EPIPE) or
// any other failure drops the rest of the line: there is nobody left to
// tell. Whether the whole line went out.
bool writeLine(int fd, std::string_view text);

// Whether the reader of `fd` has gone (a pipe whose other end closed, a
// terminal that hung up), also while nothing is being written.
bool readerGone(int fd);

// Where a command's lines go; tests point it at files. Copies share one
// record of the first line standard output lost: a command that could not
// write what it was asked for must not exit as if it had.
class Console {
 public:
  // `outClosed`: standard output was closed when the process started (it
  // holds /dev/null since), so nothing written there reaches anyone.
  explicit Console(int out = 1, int err = 2, bool outClosed = false)
      : out_(out), err_(err), outClosed_(outClosed) {}

  bool printOut(std::string_view text) const;
  bool printErr(std::string_view text) const { return writeLine(err_, text); }
  bool outGone() const { return outClosed_ || readerGone(out_); }
  // The error number of the first line standard output lost; 0 when none.
  int outLost() const { return outLost_->load(); }

 private:
  int out_;
  int err_;
  bool outClosed_;
  std::shared_ptr<std::atomic<int>> outLost_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace kelvane::host::daemon
