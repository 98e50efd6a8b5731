/*
 * Checks that UTC text round-trips through milliseconds, that every conversion rounds down, and
 * which texts the parser accepts or refuses. It also checks that clockText follows the TZ variable
 * and that parseHTTPDate takes only its one layout.
 */
#include "core/iso_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kelvane::core {
namespace {

using namespace std::chrono;

TEST(IsoTimeTest, WritesUtcWithMilliseconds) {
  // The cases cover the epoch, one millisecond before it, a leap day and the last millisecond of
  // year 9999; each one is written and then parsed back.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {678, "1970-01-01T00:00:00.678Z"},
      {1735787045678, "2025-01-02T03:04:05.678Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(ISOTime::string(ms), text);
    EXPECT_EQ(ISOTime::parseMs(text), ms) << text;
  }
  // The 999 microseconds are dropped, not rounded, so the text shows .678.
  EXPECT_EQ(ISOTime::string(sys_time<microseconds>(milliseconds(678) + microseconds(999))),
            "1970-01-01T00:00:00.678Z");
}

TEST(IsoTimeTest, RoundsDown) {
  // -500 µs floors to -1 ms, not 0; the parse below cuts .9995 to .999 for the same -1.
  EXPECT_EQ(ISOTime::ms(sys_time<microseconds>(-microseconds(500))), -1);
  EXPECT_EQ(ISOTime::ms(sys_time<microseconds>(microseconds(1999))), 1);
  EXPECT_EQ(ISOTime::parseMs("1969-12-31T23:59:59.9995Z"), -1);
  // `before` is read first, so now() can only be equal or later.
  const auto before = ISOTime::ms(system_clock::now());
  const auto now = ISOTime::now();
  EXPECT_GE(now, before);
}

TEST(IsoTimeTest, ParseTable) {
  // Each text maps to its milliseconds, or to none when the parser must refuse it.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:01.678Z", 1678},
      {"1970-01-01T00:00:01Z", 1000},
      {"1970-01-01T00:00:01.6Z", 1600},
      {"1970-01-01T00:00:01.123456789Z", 1123},
      {"1970-01-01T01:00:00+0100", 0},
      {"1970-01-01T01:00:00.000+01:00", 0},
      {"1969-12-31T23:00:00-01:00", 0},
      {"1970-01-01", std::nullopt},
      {"", std::nullopt},
      {"1970-01-01T00:00:01", std::nullopt},
      {"1970-01-01T00:00:01.Z", std::nullopt},
      {"1970-01-01T00:00:01.1234567890Z", std::nullopt},
      {"1970-01-01T00:00:01Zx", std::nullopt},
      {"1970-01-01 00:00:01Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"+970-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(ISOTime::parseMs(text), ms) << text;
  EXPECT_EQ(parseDate("1970-01-01T00:00:01Z"), ISOTime::TimePoint(seconds(1)));
}

TEST(IsoTimeTest, ClockTextUsesLocalTime) {
  // TZ is copied, because setenv may invalidate the pointer getenv returned; it is restored after
  // the check so later tests see the old zone.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC+2", 1);  // two hours behind UTC
  tzset();
  // 11:05:07 UTC is 09:05:07 local.
  EXPECT_EQ(
      clockText(system_clock::time_point(hours(11) + minutes(5) + seconds(7) + milliseconds(900))),
      "09:05:07");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(HttpDate, ReadsOnlyWellFormedDates) {
  // The expected instant for the first two cases, which differ only in the zone name.
  const auto sunday = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string text;
    std::optional<std::chrono::system_clock::time_point> at;
  };
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
      {"Sun, 06 Nov 1994 08:49:37 UTC", sunday},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHTTPDate(c.text), c.at) << c.text;
}

}  // namespace
}  // namespace kelvane::core
