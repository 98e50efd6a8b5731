#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_line.h"
#include "request.h"

// A request line either decodes or is refused with JsonError; whatever text
// it carries must come out of the writer as valid JSON that reads back equal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  kelvane::vistrel::Request r;
  try {
    r = kelvane::vistrel::decodeRequest(line);
  } catch (const kelvane::vistrel::JsonError&) {
    return 0;
  }
  kelvane::vistrel::JsonObject o;
  o.set("op", r.op).set("sdp", r.sdp).set("id", r.id);
  std::string bytes = o.serialize();
  auto back = kelvane::vistrel::decodeRequest(bytes);
  if (back.op != r.op || back.sdp != r.sdp || back.id != r.id) std::abort();
  return 0;
}
