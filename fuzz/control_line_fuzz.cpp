// Feeds arbitrary bytes, cut at arbitrary points, through the host's intake of
// control lines (framing under the host's limit, then request parsing) and the
// client's line reader. Nothing may crash and the held tail never passes the
// limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/control_protocol.h"
#include "core/line_buffer.h"
#include "host/foundation/control_request.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the cut lengths; a small limit makes overflow reachable.
  const std::size_t step = 1 + data[0] % 61;
  const std::int64_t limit = data[1] % 2 == 0 ? 65536 : 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  core::LineBuffer buffer(limit);
  for (std::size_t at = 0; at < input.size(); at += step) {
    std::vector<std::string> lines;
    try {
      lines = buffer.append(input.substr(at, step));
    } catch (const core::LineBuffer::LineTooLong&) {
      break;  // the connection would end here
    }
    if (static_cast<std::int64_t>(buffer.pendingSize()) > limit) std::abort();
    for (const auto& line : lines) {
      if (line.find('\n') != std::string::npos) std::abort();
      (void)host::foundation::readControlLine(line);
      try {
        (void)core::decodeControlLine(line);
      } catch (const std::exception&) {
        // unreadable lines are dropped by the client
      }
    }
  }
  return 0;
}
