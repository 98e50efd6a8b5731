#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kelvane::core {

// Cuts a byte stream into lines at line feeds, under a limit on the
// unfinished tail. Used by both ends of the control socket and by the
// host's readers of child-process output, each with its own limit.
class LineBuffer {
 public:
  // The control client's limit; the host's control server uses 65,536.
  static constexpr std::int64_t maxLine = 1048576;

  // The unfinished tail grew past the limit. The buffer is then spent:
  // readers end their connection.
  class LineTooLong : public Error {
   public:
    LineTooLong() : Error("line_too_long", "The line is too long to read") {}
  };

  explicit LineBuffer(std::int64_t limit) : limit_(limit) {}

  std::int64_t limit() const noexcept { return limit_; }
  // Bytes held for the unfinished line.
  std::size_t pendingSize() const noexcept { return pending_.size(); }

  // Adds bytes and returns the complete lines they finish, in order, without
  // their line feeds; empty lines are skipped and a CR stays part of its
  // line. Throws LineTooLong when the tail left over exceeds the limit; the
  // lines of that call are then lost.
  std::vector<std::string> append(std::string_view bytes);

 private:
  std::string pending_;
  // Bytes at the start of pending_ known to hold no line feed, so no byte
  // is scanned twice however the stream is cut.
  std::size_t searched_ = 0;
  std::int64_t limit_;
};

}  // namespace kelvane::core
