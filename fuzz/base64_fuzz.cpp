#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64url.h"

// Both decoders take outside text (keys, signatures, tunnelled bodies):
// decoding never crashes, and decoded bytes encode to text that decodes to
// the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = Base64URL::decode(text)) {
    const auto again = Base64URL::decode(Base64URL::encode(*bytes));
    if (!again || *again != *bytes) std::abort();
  }
  if (auto bytes = Base64::decode(text)) {
    const auto again = Base64::decode(Base64::encode(*bytes));
    if (!again || *again != *bytes) std::abort();
  }
  return 0;
}
