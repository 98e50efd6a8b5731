#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdp.h"

// Any offer text either parses or is refused; a parsed one with a video
// section must give an answer that parses back.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane::vistrel::webrtc;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto prefs = preferences(text);
  auto parsed = parseSdp(text);
  if (!parsed.description) return 0;
  auto vi = firstVideo(*parsed.description);
  if (!vi || prefs.empty()) return 0;
  for (const auto& [pt, fmtp] : parsed.description->media[*vi].fmtp) profileOf(fmtp);
  AnswerParams p;
  p.codec = prefs[0];
  p.iceUfrag = "u";
  p.icePwd = "p";
  p.fingerprint = "AA";
  p.setup = "active";
  auto back = parseSdp(writeAnswer(*parsed.description, *vi, p));
  if (!back.description) __builtin_trap();
  return 0;
}
