#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/studio/view_lines.h"

// Any line the capture program prints is either no answer or an answer whose
// readers end in a value or a ViewError, never in another failure; an error
// code the host passes on is always one of the codes callers know.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane::host::studio;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reply = readViewReply(bytes);
  if (!reply) return 0;
  if (auto error = replyError(reply->line)) {
    const std::string& code = error->code();
    if (code != "not_ready" && code.rfind("viewport_", 0) != 0) std::abort();
  }
  auto read = [](auto&& f) {
    try {
      f();
    } catch (const ViewError&) {
    }
  };
  read([&] { readTarget(reply->line); });
  read([&] { readOffer(reply->line, 30); });
  read([&] { readEditor(reply->line); });
  read([&] { readGone(reply->line); });
  read([&] { readMinimized(reply->line); });
  read([&] { readFrame(reply->line); });
  read([&] { readRecordPath(reply->line); });
  return 0;
}
