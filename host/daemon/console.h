#pragma once

// Whole-line writes to standard output and standard error: each line goes
// out in one unbuffered write (looped over partial writes), so lines from
// several threads never interleave inside a line.

#include <string_view>

namespace kelvane::host::daemon {

// Writes `text` and a line feed to `fd`. A reader that went away (EPIPE) or
// any other failure drops the rest of the line silently: there is nobody left
// to tell.
void writeLine(int fd, std::string_view text);

// Where a command's lines go; tests point it at files.
struct Console {
  int out = 1;
  int err = 2;

  void printOut(std::string_view text) const { writeLine(out, text); }
  void printErr(std::string_view text) const { writeLine(err, text); }
};

}  // namespace kelvane::host::daemon
