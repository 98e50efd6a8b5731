/*
 * Converts between milliseconds since 1970 and the UTC text form, and parses HTTP dates into clock
 * time. `string` splits a millisecond count into a day number and a remainder with floorDiv, turns
 * the days into a civil date, and prints the remainder as the time of day. `date` reads
 * fixed-width fields with `digits` and `expect`, range-checks them, reads an optional fraction and
 * a required zone, then maps the date back through daysFromCivil. `clockText` formats local time,
 * and `parseHTTPDate` checks one fixed 29-character English layout and converts it with timegm.
 */
#include "core/iso_time.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace kelvane::core {
namespace {

using namespace std::chrono;

// Floor division, so times before 1970 land on the right day and millisecond.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // Example: floorDiv(-1, 1000) gives a truncated q of 0 and a remainder of -1 with mixed signs,
  // so it returns -1 rather than 0.
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 to a civil date and back, for any int64 day count
// that the callers produce (H. Hinnant's algorithms).
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// floorDiv keeps the era right for negative day counts, so z - era * 146097 is never negative and
// the unsigned cast holds.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // The count runs from March, so a computed January or February falls in the following year, y +
  // 1.
  return {m <= 2 ? y + 1 : y, m, d};
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // This mirrors civilFromDays: January and February are counted with the year before.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must lie in 1 to 12, because it indexes the table; `date` checks the month before calling
  // this.
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads exactly n decimal digits at pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // On failure, neither pos nor out is changed, so a failed read consumes nothing.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

namespace ISOTime {

std::int64_t now() { return ms(system_clock::now()); }

std::string string(std::int64_t msSince1970) {
  // For -1 ms, days is -1, not 0, and rest is 86399999. That gives 1969-12-31 and 23:59:59.999, so
  // rest is never negative.
  const std::int64_t days = floorDiv(msSince1970, 86'400'000);
  const std::int64_t rest = msSince1970 - days * 86'400'000;
  const Civil c = civilFromDays(days);
  const auto sec = rest / 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(c.year), c.month, c.day, static_cast<int>(sec / 3600),
                static_cast<int>(sec / 60 % 60), static_cast<int>(sec % 60),
                static_cast<int>(rest % 1000));
  return buf;
}

std::optional<TimePoint> date(std::string_view s) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  // The month test comes first in the ||, so daysInMonth never sees 0 or 13. A leap day passes
  // only in leap years, so 2023-02-29 is refused.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    // Up to nine fraction digits are read, but only the first three count, which cuts toward
    // earlier times. For ".6", count is 1 and millis is 6, and the loop below scales it to 600.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++count > 9) return std::nullopt;
      if (count <= 3) millis = millis * 10 + (s[pos] - '0');
      ++pos;
    }
    // A dot with no digit after it, as in "01.Z", is refused.
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 3; ++i) millis *= 10;
  }
  std::int64_t offsetSeconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh)) return std::nullopt;
    // The colon is optional, so "+0100" and "+01:00" both read as one hour.
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (!digits(s, pos, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offsetSeconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: "01:00:00+01:00" gives 3600 - 3600 = 0.
  const std::int64_t secs =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offsetSeconds;
  // Years are limited to four digits, so secs * 1000 stays well inside int64.
  return TimePoint(milliseconds(secs * 1000 + millis));
}

std::optional<std::int64_t> parseMs(std::string_view text) {
  auto t = date(text);
  if (!t) return std::nullopt;
  return ms(*t);
}

}  // namespace ISOTime

std::string clockText(system_clock::time_point t) {
  const std::time_t secs = system_clock::to_time_t(floor<seconds>(t));
  std::tm local{};
  char buf[16];
  // If localtime_r fails, the fixed text "00:00:00" is returned instead of an unformatted buffer.
  if (!localtime_r(&secs, &local)) return "00:00:00";
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text) {
  // "EEE, dd MMM yyyy HH:mm:ss zzz" in English, whatever the process locale.
  static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Only the exact 29-character layout passes, which lets every field be read at a fixed offset.
  if (text.size() != 29) return std::nullopt;
  const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  if (std::find(days.begin(), days.end(), text.substr(0, 3)) == days.end()) return std::nullopt;
  const auto month = std::find(months.begin(), months.end(), text.substr(8, 3));
  if (month == months.end()) return std::nullopt;
  if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text[25] != ' ')
    return std::nullopt;
  const std::string_view zone = text.substr(26);
  if (zone != "GMT" && zone != "UTC") return std::nullopt;
  const auto day = digits(5, 2), year = digits(12, 4), hour = digits(17, 2), minute = digits(20, 2),
             second = digits(23, 2);
  if (!day || !year || !hour || !minute || !second) return std::nullopt;
  // Each field is range-checked alone; a second of 60 is allowed. timegm then reads the fields as
  // UTC, whatever the process time zone.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = static_cast<int>(month - months.begin());
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  const time_t at = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(at);
}

}  // namespace kelvane::core
