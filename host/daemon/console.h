#pragma once

// Whole-line writes to standard output and standard error: each line goes
// out in one unbuffered write (looped over partial writes), so lines from
// several threads never interleave inside a line.

#include <string_view>

namespace kelvane::host::daemon {

// Writes `text` and a line feed to `fd`. A reader that went away (EPIPE) or
// any other failure drops the rest of the line: there is nobody left to
// tell. Whether the whole line went out.
bool writeLine(int fd, std::string_view text);

// Whether the reader of `fd` has gone (a pipe whose other end closed, a
// terminal that hung up), also while nothing is being written.
bool readerGone(int fd);

// Where a command's lines go; tests point it at files.
struct Console {
  int out = 1;
  int err = 2;

  bool printOut(std::string_view text) const { return writeLine(out, text); }
  bool printErr(std::string_view text) const { return writeLine(err, text); }
  bool outGone() const { return readerGone(out); }
};

}  // namespace kelvane::host::daemon
