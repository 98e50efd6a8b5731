#include "core/line_buffer.h"

#include <cstring>

namespace kelvane::core {

std::vector<std::string> LineBuffer::append(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<std::string> lines;
  std::size_t lineStart = 0;
  std::size_t scan = searched_;
  while (scan < pending_.size()) {
    const void* found = std::memchr(pending_.data() + scan, '\n', pending_.size() - scan);
    if (found == nullptr) break;
    const auto feed = static_cast<std::size_t>(static_cast<const char*>(found) - pending_.data());
    if (feed > lineStart) lines.emplace_back(pending_, lineStart, feed - lineStart);
    lineStart = feed + 1;
    scan = lineStart;
  }
  if (lineStart > 0) {
    // A fresh copy releases the consumed bytes of a long-lived connection.
    pending_ = std::string(pending_, lineStart);
  }
  searched_ = pending_.size();
  if (static_cast<std::int64_t>(pending_.size()) > limit_) throw LineTooLong();
  return lines;
}

}  // namespace kelvane::core
