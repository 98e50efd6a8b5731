#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::core {

// Conversions between the clock, milliseconds since 1970 (UTC) and the text
// form "YYYY-MM-DDTHH:MM:SS.mmmZ". Milliseconds are always rounded down.
namespace ISOTime {

// Parsed times carry milliseconds, so every four-digit year fits.
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

std::int64_t now();
template <typename D>
std::int64_t ms(std::chrono::sys_time<D> t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}
std::string string(std::int64_t ms);
template <typename D>
std::string string(std::chrono::sys_time<D> t) {
  return string(ms(t));
}
// Parses the text form (fraction optional, 1 to 9 digits, cut to milliseconds;
// "Z", "+hhmm" or "+hh:mm").
std::optional<TimePoint> date(std::string_view text);
std::optional<std::int64_t> parseMs(std::string_view text);

}  // namespace ISOTime

// The status readers' name for ISOTime::date.
inline std::optional<ISOTime::TimePoint> parseDate(std::string_view text) {
  return ISOTime::date(text);
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); none for any other text.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

// Local time of day "HH:MM:SS" for plain log lines.
std::string clockText(std::chrono::system_clock::time_point t);

}  // namespace kelvane::core
