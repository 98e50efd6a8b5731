#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/iso_time.h"

// Times read from stored files and service answers: parsing never crashes,
// and a time that parses writes text that parses to the same millisecond
// (within the four-digit years the text form has: an offset can carry a
// time just past either end).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ms = ISOTime::parseMs(text);
  if (ms.has_value() != ISOTime::date(text).has_value()) std::abort();
  if (!ms) return 0;
  static const auto first = ISOTime::parseMs("0000-01-01T00:00:00.000Z");
  static const auto last = ISOTime::parseMs("9999-12-31T23:59:59.999Z");
  if (!first || !last) std::abort();
  if (*ms < *first || *ms > *last) return 0;
  const auto written = ISOTime::string(*ms);
  const auto again = ISOTime::parseMs(written);
  if (!again || *again != *ms) std::abort();
  return 0;
}
