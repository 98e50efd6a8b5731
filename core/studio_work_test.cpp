#include "core/studio_work.h"

#include <gtest/gtest.h>

#include "core/iso_time.h"
#include "core/json_fields.h"

namespace kelvane::core {

// Lets gtest print a WorkLine in failure messages; it sits in the type's namespace so
// argument-dependent lookup finds it.
void PrintTo(const WorkLine& l, std::ostream* os) {
  *os << l.place << " | " << l.doing << " | " << l.active;
}

namespace {

using namespace std::chrono;
using Phase = StudioWork::Phase;

// A whole-second instant, so every before() offset lands exactly on a millisecond.
const auto now = system_clock::time_point(seconds(1735787045));  // 2025-01-02T03:04:05Z

// A negative offset gives a since after now.
std::string before(milliseconds ago) { return ISOTime::string(now - ago); }

// Cases sit on each threshold: 19900 ms lingers and 20 s does not; 59900 ms is still "just now";
// "Run_Code" misses its label because matching is case-sensitive. Year 0001 exercises secondsSince
// on a huge span.
TEST(StudioWorkTest, WorkLineTable) {
  struct Case {
    StudioWork work;
    WorkLine line;
  };
  const Case cases[] = {
      {{"Obby", Phase::idle, "run_code", before(200s)}, {"Obby", "Ran Luau 3 min ago", false}},
      {{"Obby", Phase::idle, "run_code", before(20s)}, {"Obby", "Ran Luau just now", false}},
      {{"Obby", Phase::idle, "run_code", before(19900ms)}, {"Obby", "Ran Luau just now", true}},
      {{"Obby", Phase::idle, std::nullopt, before(5s)},
       {"Obby", "Open, waiting for your agent", true}},
      {{"Obby", Phase::idle, "run_code", "not a time"},
       {"Obby", "Open, waiting for your agent", false}},
      {{"Obby", Phase::idle, "run_code", std::nullopt},
       {"Obby", "Open, waiting for your agent", false}},
      {{"Obby", Phase::working, "mystery_tool", std::nullopt}, {"Obby", "Working in Studio", true}},
      {{"Obby", Phase::working, std::nullopt, std::nullopt}, {"Obby", "Working in Studio", true}},
      {{"Obby", Phase::working, "script_grep", std::nullopt}, {"Obby", "Reading scripts", true}},
      {{"Obby", Phase::working, "Run_Code", std::nullopt}, {"Obby", "Working in Studio", true}},
      {{"Obby", Phase::idle, "mystery_tool", before(2h)},
       {"Obby", "Worked in Studio 2 hr ago", false}},
      {{"Obby", Phase::idle, "start_stop_play", before(59900ms)},
       {"Obby", "Playtested just now", false}},
      {{"Obby", Phase::idle, "start_stop_play", before(60s)},
       {"Obby", "Playtested 1 min ago", false}},
      {{"Obby", Phase::idle, "start_stop_play", before(3599s)},
       {"Obby", "Playtested 59 min ago", false}},
      {{"Obby", Phase::idle, "start_stop_play", before(3600s)},
       {"Obby", "Playtested 1 hr ago", false}},
      {{"Obby", Phase::idle, "start_stop_play", before(90000s)},
       {"Obby", "Playtested 25 hr ago", false}},
      {{"Obby", Phase::idle, "start_stop_play", before(-30s)},
       {"Obby", "Playtested just now", true}},
      {{"Obby", Phase::idle, "generate_mesh", "2025-01-02T03:03:05Z"},
       {"Obby", "Made a mesh 1 min ago", false}},
      {{"Obby", Phase::idle, "remote_roblox_studio_upload_image", "0001-01-01T00:00:00Z"},
       {"Obby", "Brought in files 17742051 hr ago", false}},
      {{"Obby", Phase::unknown, "run_code", before(5s)}, {"Obby", "Ran Luau just now", false}},
      {{std::nullopt, Phase::opening, std::nullopt, std::nullopt},
       {"A place", "Opening in Studio", true}},
      {{std::nullopt, Phase::working, std::nullopt, std::nullopt},
       {"Untitled place", "Working in Studio", true}},
      {{std::nullopt, Phase::unknown, std::nullopt, std::nullopt},
       {"Untitled place", "Open, waiting for your agent", false}},
  };
  // On failure, the entry's JSON names the case.
  for (const auto& c : cases) EXPECT_EQ(workLine(c.work, now), c.line) << c.work.toJSON().encoded();
}

TEST(StudioWorkTest, WorkLineChangesByTheTimeAloneExactlyWhenForetold) {
  struct Case {
    StudioWork work;
    std::optional<milliseconds> until;
  };
  // Each expected value is the smallest of the linger end and the next ago() step, minus elapsed;
  // for example, 15 s gives 20 − 15 = 5 s.
  const Case cases[] = {
      // The linger ends first, then "just now" turns to minutes, then hours.
      {{"Obby", Phase::idle, "execute_luau", before(15s)}, 5s},
      {{"Obby", Phase::idle, "execute_luau", before(20s)}, 40s},
      {{"Obby", Phase::idle, "execute_luau", before(200s)}, 40s},
      {{"Obby", Phase::idle, "execute_luau", before(3599s)}, 1s},
      {{"Obby", Phase::idle, "execute_luau", before(3600s)}, 1h},
      {{"Obby", Phase::idle, "execute_luau", before(91800s)}, 1800s},
      {{"Obby", Phase::idle, "execute_luau", before(-30s)}, 50s},
      {{"Obby", Phase::idle, "remote_roblox_studio_upload_image", "0001-01-01T00:00:00Z"}, 3355s},
      // Without a tool the text never counts the time; only the linger ends.
      {{"Obby", Phase::idle, std::nullopt, before(5s)}, 15s},
      {{"Obby", Phase::idle, std::nullopt, before(25s)}, std::nullopt},
      // Unknown phases never linger but still say how long ago.
      {{"Obby", Phase::unknown, "run_code", before(5s)}, 55s},
      {{"Obby", Phase::unknown, std::nullopt, before(5s)}, std::nullopt},
      {{"Obby", Phase::idle, "run_code", std::nullopt}, std::nullopt},
      {{"Obby", Phase::idle, "run_code", "not a time"}, std::nullopt},
      {{"Obby", Phase::working, "run_code", before(5s)}, std::nullopt},
      {{"Obby", Phase::opening, std::nullopt, before(5s)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work.toJSON().encoded());
    const auto until = untilWorkLineChanges(c.work, now);
    EXPECT_EQ(until, c.until);
    const auto line = workLine(c.work, now);
    if (until) {
      // One millisecond before the forecast the line must still match, and at the forecast it must
      // differ.
      EXPECT_EQ(workLine(c.work, now + *until - 1ms), line);
      EXPECT_NE(workLine(c.work, now + *until), line);
    } else {
      EXPECT_EQ(workLine(c.work, now + 1000h), line);
    }
  }
  // Between milliseconds the moment is rounded late, never early.
  const StudioWork lingering{"Obby", Phase::idle, std::nullopt, before(15s)};
  EXPECT_EQ(untilWorkLineChanges(lingering, now + 400us), 5s);
}

// A recent unknown entry alone stays still, since only idle entries linger; a settled idle entry
// yields to an opening one.
TEST(StudioWorkTest, MotionTable) {
  const StudioWork opening{"A", Phase::opening, std::nullopt, std::nullopt};
  const StudioWork unknown{"B", Phase::unknown, "run_code", before(1s)};
  const StudioWork working{"C", Phase::working, std::nullopt, std::nullopt};
  const StudioWork recent{"D", Phase::idle, std::nullopt, before(19900ms)};
  const StudioWork settled{"E", Phase::idle, std::nullopt, before(20s)};
  const std::pair<std::vector<StudioWork>, Motion> cases[] = {
      {{}, Motion::still},
      {{unknown}, Motion::still},
      {{opening, unknown}, Motion::opening},
      {{settled, opening}, Motion::opening},
      {{opening, recent}, Motion::working},
      {{settled}, Motion::still},
      {{settled, working}, Motion::working},
  };
  for (const auto& [list, expected] : cases) EXPECT_EQ(motion(list, now), expected);
}

// The encoded output lists all four keys with nulls, in key order. A full entry survives a round
// trip. "paused" and the literal "unknown" both decode as unknown. A missing, null or numeric
// phase, a numeric since, and a non-object all throw.
TEST(StudioWorkTest, JsonForm) {
  EXPECT_EQ(
      (StudioWork{std::nullopt, Phase::unknown, std::nullopt, std::nullopt}.toJSON().encoded()),
      R"({"phase":"idle","place":null,"since":null,"tool":null})");
  const StudioWork full{"P", Phase::working, "run_code", "2025-01-02T03:04:05.678Z"};
  EXPECT_EQ(StudioWork::fromJSON(full.toJSON()), full);
  EXPECT_EQ(StudioWork::fromJSON(JSON::parse(R"({"phase":"paused"})")).phase, Phase::unknown);
  EXPECT_EQ(StudioWork::fromJSON(JSON::parse(R"({"phase":"unknown"})")).phase, Phase::unknown);
  for (const char* bad :
       {R"({})", R"({"phase":null})", R"({"phase":1})", R"({"phase":"idle","since":5})", "[]"}) {
    EXPECT_THROW(StudioWork::fromJSON(JSON::parse(bad)), DecodeError) << bad;
  }
}

}  // namespace
}  // namespace kelvane::core
