#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

// Whatever parses must write bytes that parse back to an equal value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kelvane::core::JSON::tryParse(text);
  if (!value) return 0;
  const std::string bytes = value->encoded();
  auto again = kelvane::core::JSON::parse(bytes);
  if (again.encoded() != bytes) std::abort();
  return 0;
}
