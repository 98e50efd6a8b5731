#include "host/service/service_clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "host/foundation/system_log.h"

namespace kelvane::host::service {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// 2026-01-01T00:00:00Z, a whole second as HTTP dates are.
const Time kStart = std::chrono::system_clock::from_time_t(1767225600);

std::string httpDate(Time at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// A clock whose wall time and boot time the test moves apart.
struct Clocks {
  Time wall = kStart;
  foundation::BootClock::time_point boot{std::chrono::hours(5)};
  std::shared_ptr<foundation::CapturingSystemLog> system =
      std::make_shared<foundation::CapturingSystemLog>();
  int changes = 0;
  ServiceClock clock{options()};

  ServiceClock::Options options() {
    ServiceClock::Options o;
    o.now = [this] { return wall; };
    o.boot = [this] { return boot; };
    o.log = std::make_shared<foundation::HostLog>(std::nullopt, false, foundation::LogLevel::info,
                                                  foundation::HostLog::Options{system, {}, 2});
    o.onChange = [this] { ++changes; };
    return o;
  }
  void pass(std::chrono::seconds d) {
    wall += d;
    boot += d;
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : system->entries()) out.push_back(e.text);
    return out;
  }
};

TEST(ServiceClock, NamesTheOffsetOnlyWhereAWrongClockExplainsARefusal) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> serviceAhead;  // none: no Date seen
    std::optional<std::int64_t> shown;
  };
  const std::vector<Case> cases = {
      {"no Date known", std::nullopt, std::nullopt},
      {"a minute off: the service's own allowance", 60s, std::nullopt},
      {"a minute back: the service's own allowance", -60s, std::nullopt},
      {"ten minutes behind", 600s, 600},
      {"two hours ahead", -7200s, -7200},
      {"61 s ahead", -61s, -61},
  };
  for (const auto& c : cases) {
    Clocks t;
    if (c.serviceAhead) t.clock.noteDate(httpDate(t.wall + *c.serviceAhead));
    // A Date alone says nothing: only a refusal makes the clock the cause.
    EXPECT_EQ(t.clock.shownOffset(), std::nullopt) << c.name;
    t.clock.refused("invalid_assertion");
    EXPECT_EQ(t.clock.shownOffset(), c.shown) << c.name;
    EXPECT_EQ(t.changes, c.shown ? 1 : 0) << c.name;
    EXPECT_EQ(t.warnings().size(), c.shown ? 1u : 0u) << c.name;
  }
  Clocks behind;
  behind.clock.noteDate(httpDate(behind.wall + 600s));
  behind.clock.refused("deadline");
  ASSERT_EQ(behind.warnings().size(), 1u);
  EXPECT_TRUE(behind.warnings()[0].ends_with(
      " warn  This computer's clock is 10 min behind  offset=600 cause=deadline"))
      << behind.warnings()[0];
}

TEST(ServiceClock, WarnsOnceAMinuteAndClearsOnceTheClockIsRight) {
  Clocks t;
  t.clock.noteDate(httpDate(t.wall + 600s));
  t.clock.refused("deadline");
  t.pass(59s);
  t.clock.refused("deadline");
  EXPECT_EQ(t.warnings().size(), 1u);
  t.pass(1s);
  t.clock.refused("deadline");
  EXPECT_EQ(t.warnings().size(), 2u);
  EXPECT_EQ(t.changes, 1) << "the same figure is not told again";

  // The wall clock set right meanwhile: seen at once, without another Date.
  t.wall += 600s;
  EXPECT_EQ(t.clock.shownOffset(), std::nullopt);
  t.wall -= 600s;
  EXPECT_EQ(t.clock.shownOffset(), 600);
  // A later Date that shows the clock right ends it, and it stays ended.
  t.clock.noteDate(httpDate(t.wall + 2s));
  EXPECT_EQ(t.clock.shownOffset(), std::nullopt);
  EXPECT_EQ(t.changes, 2);
  t.clock.noteDate(httpDate(t.wall + 600s));
  EXPECT_EQ(t.clock.shownOffset(), std::nullopt);
  // A text that is no date changes nothing.
  t.clock.noteDate("yesterday");
  t.clock.refused("deadline");
  EXPECT_EQ(t.clock.shownOffset(), 600);
}

TEST(ServiceClock, BlamesAMissedDeadlineThatWasStillAheadByTheServicesClock) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> serviceAhead;  // none: no Date seen
    std::chrono::seconds deadline;                     // from the service's clock
    std::optional<std::int64_t> shown;
  };
  const std::vector<Case> cases = {
      {"45 s ahead, the deadline 30 s ahead", -45s, 30s, -45},
      {"10 s ahead, the deadline 8 s ahead", -10s, 8s, -10},
      {"right, the deadline passed on the way", 0s, -1s, std::nullopt},
      {"3 s ahead, the deadline only 2 s ahead", -3s, 2s, std::nullopt},
      {"45 s ahead, the deadline passed by both clocks", -45s, -1s, std::nullopt},
      {"no Date known", std::nullopt, -15s, std::nullopt},
      // Too far ahead here: only a clock off by more than the allowance.
      {"20 min behind, a deadline 15 min ahead", 1200s, 900s, 1200},
      {"50 s behind, a deadline 15 min ahead", 50s, 900s, std::nullopt},
  };
  for (const auto& c : cases) {
    Clocks t;
    const auto service = t.wall + c.serviceAhead.value_or(0s);
    if (c.serviceAhead) t.clock.noteDate(httpDate(service));
    t.clock.missedDeadline(service + c.deadline);
    EXPECT_EQ(t.clock.shownOffset(), c.shown) << c.name;
    EXPECT_EQ(t.warnings().size(), c.shown ? 1u : 0u) << c.name;
  }

  Clocks t;
  t.clock.noteDate(httpDate(t.wall - 45s));
  t.clock.missedDeadline(t.wall - 15s);
  ASSERT_EQ(t.warnings().size(), 1u);
  EXPECT_TRUE(t.warnings()[0].ends_with(
      " warn  This computer's clock is 45 s ahead  offset=-45 cause=deadline"))
      << t.warnings()[0];
  // Later Dates that show the same offset keep it shown; one that shows the
  // clock right ends it.
  t.pass(30s);
  t.clock.noteDate(httpDate(t.wall - 45s));
  EXPECT_EQ(t.clock.shownOffset(), -45);
  t.clock.noteDate(httpDate(t.wall - 1s));
  EXPECT_EQ(t.clock.shownOffset(), std::nullopt);
}

}  // namespace
}  // namespace kelvane::host::service
