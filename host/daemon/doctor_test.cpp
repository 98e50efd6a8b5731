// The doctor's two pieces of arithmetic: reading the service's Date, and
// turning a skew into a verdict at the right boundaries.

#include "host/daemon/doctor.h"

#include <gtest/gtest.h>

namespace kelvane::host::daemon {
namespace {

TEST(Doctor, ReadsOnlyWellFormedHttpDates) {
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

TEST(Doctor, ClockVerdictsAtTheirBoundaries) {
  using Level = Check::Level;
  struct Case {
    double ahead;
    double elapsed;
    Level level;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {0, 0.2, Level::pass, "This computer's clock is right"},
      {29.4, 0, Level::pass, "This computer's clock is right"},
      // Halves round away from zero.
      {29.5, 0, Level::warn, "This computer's clock is 30s behind"},
      {-29.5, 0, Level::warn, "This computer's clock is 30s ahead"},
      // Half the request's time is taken off.
      {46, 1, Level::warn, "This computer's clock is 46s behind"},
      {46, 2, Level::warn, "This computer's clock is 45s behind"},
      {-59.4, 0, Level::warn, "This computer's clock is 59s ahead"},
      {-59.5, 0, Level::fail, "This computer's clock is 60s ahead"},
      {75.5, 0, Level::fail, "This computer's clock is 76s behind"},
  };
  for (const auto& c : cases) {
    const Check check = clockCheck(c.ahead, c.elapsed);
    EXPECT_EQ(check.id, "clock");
    EXPECT_EQ(check.level, c.level) << c.ahead;
    EXPECT_EQ(check.detail, c.detail) << c.ahead;
    EXPECT_EQ(check.fix, c.level == Level::pass ? std::nullopt
                                                : std::optional<std::string>(
                                                      "Turn on automatic time with `timedatectl "
                                                      "set-ntp true`."));
  }
}

}  // namespace
}  // namespace kelvane::host::daemon
