#include "core/daemon_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/json_fields.h"

namespace kelvane::core {
namespace {

std::string readGolden(const std::string& name) {
  std::ifstream in(std::string(KELVANE_CORE_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

DaemonStatus readStatus(std::string_view text) { return DaemonStatus::fromJSON(JSON::parse(text)); }

DaemonStatus fullStatus() {
  DaemonStatus s;
  s.version = "1.4.0";
  s.pid = 4711;
  s.computerName = "Ada’s Mac";
  s.state = DaemonState::paired("https://kelvane.example", "host_12345678",
                                HostSnapshot::online("2025-01-02T03:00:00.000Z", 3));
  s.studio = {.installed = true, .open = 2};
  s.liveView = true;
  s.lastServedAt = "2025-01-02T03:04:05.678Z";
  s.work = {{"Obby", StudioWork::Phase::working, "run_code", "2025-01-02T03:04:00.000Z"},
            {std::nullopt, StudioWork::Phase::opening, std::nullopt, std::nullopt}};
  s.account = HelloAccount{"ada", "Ada", "https://cdn.example/a.png", "AdaBuilds",
                           PinnedStudio{"Obby Lab", "https://cdn.example/s.png"}};
  return s;
}

TEST(DaemonStatusTest, WriterMatchesGoldenFiles) {
  EXPECT_EQ(fullStatus().toJSON().encoded(), readGolden("status_full.json"));

  DaemonStatus pairing;
  pairing.version = "1.4.0";
  pairing.pid = 1;
  pairing.computerName = "mac";
  pairing.state = DaemonState::pairing("https://kelvane.example");
  EXPECT_EQ(pairing.toJSON().encoded(), readGolden("status_pairing.json"));

  // Every golden reads back to a value that writes the same bytes.
  for (const char* name :
       {"status_full.json", "status_pairing.json", "status_newer_host_written.json"}) {
    const std::string golden = readGolden(name);
    EXPECT_EQ(readStatus(golden).toJSON().encoded(), golden) << name;
  }
  EXPECT_EQ(readStatus(readGolden("status_full.json")), fullStatus());
}

TEST(DaemonStatusTest, NewerHostReadsLenientlyAndWritesBackKnownForms) {
  DaemonStatus s = readStatus(readGolden("status_newer_host.json"));
  ASSERT_NE(s.state.as<DaemonState::Paired>(), nullptr);
  EXPECT_EQ(s.state.as<DaemonState::Paired>()->host, HostSnapshot::unknown("hibernating"));
  ASSERT_EQ(s.work.size(), 1u);
  EXPECT_EQ(s.work[0].phase, StudioWork::Phase::unknown);
  EXPECT_FALSE(s.account.has_value());
  EXPECT_EQ(s.toJSON().encoded(), readGolden("status_newer_host_written.json"));
}

TEST(DaemonStatusTest, ReaderTable) {
  struct Case {
    const char* name;
    std::function<void(JSON&)> change;
    bool readable;
    std::function<void(const DaemonStatus&)> check = [](const DaemonStatus&) {};
  };
  auto member = [](JSON& status, const char* key) -> JSON& { return (*status.asObject())[key]; };
  const DaemonStatus full = fullStatus();
  auto accountDropped = [full](const DaemonStatus& s) {
    EXPECT_FALSE(s.account.has_value());
    DaemonStatus rest = s;
    rest.account = full.account;
    EXPECT_EQ(rest, full);
  };
  const Case cases[] = {
      {"account null", [&](JSON& j) { member(j, "account") = nullptr; }, true, accountDropped},
      {"account missing", [](JSON& j) { j.erase("account"); }, true, accountDropped},
      {"account number", [&](JSON& j) { member(j, "account") = 7; }, true, accountDropped},
      {"handle number", [&](JSON& j) { member(j, "account").set("handle", 7); }, true,
       accountDropped},
      {"pinned studio without name",
       [&](JSON& j) {
         member(j, "account").set("studio", JSON{{"iconUrl", "x"}});
       },
       true, accountDropped},
      {"empty account", [&](JSON& j) { member(j, "account") = JSON::object(); }, true,
       [](const DaemonStatus& s) { EXPECT_EQ(s.account, HelloAccount{}); }},
      {"work missing", [](JSON& j) { j.erase("work"); }, true,
       [](const DaemonStatus& s) { EXPECT_TRUE(s.work.empty()); }},
      {"work null", [&](JSON& j) { member(j, "work") = nullptr; }, true,
       [](const DaemonStatus& s) { EXPECT_TRUE(s.work.empty()); }},
      {"lastServedAt missing", [](JSON& j) { j.erase("lastServedAt"); }, true,
       [](const DaemonStatus& s) { EXPECT_FALSE(s.lastServedAt.has_value()); }},
      {"studio with installed only",
       [&](JSON& j) {
         member(j, "studio") = JSON{{"installed", true}};
       },
       true,
       [](const DaemonStatus& s) { EXPECT_EQ(s.studio, DaemonStatus::Studio{.installed = true}); }},
      {"integral double pid", [&](JSON& j) { member(j, "pid") = 4711.0; }, true,
       [](const DaemonStatus& s) { EXPECT_EQ(s.pid, 4711); }},
      {"work entry nulls",
       [&](JSON& j) {
         member(j, "work") = JSON::array({JSON{{"phase", "paused"}}});
       },
       true,
       [](const DaemonStatus& s) {
         const std::vector<StudioWork> expected{
             {std::nullopt, StudioWork::Phase::unknown, std::nullopt, std::nullopt}};
         EXPECT_EQ(s.work, expected);
       }},
      {"unknown reason",
       [&](JSON& j) {
         member(j, "state") = JSON{{"kind", "unpaired"}, {"why", "banished"}};
       },
       true,
       [](const DaemonStatus& s) {
         EXPECT_EQ(s.state, DaemonState::unpaired(UnpairedWhy::unknown));
       }},
      {"unknown state kind",
       [&](JSON& j) {
         member(j, "state") = JSON{{"kind", "sleeping"}, {"x", 1}};
       },
       true,
       [](const DaemonStatus& s) {
         EXPECT_EQ(s.state.toJSON().encoded(), R"({"kind":"sleeping"})");
       }},
      {"studio without installed",
       [&](JSON& j) {
         member(j, "studio") = JSON{{"open", 1}};
       },
       false},
      {"state missing", [](JSON& j) { j.erase("state"); }, false},
      {"protocol missing", [](JSON& j) { j.erase("protocol"); }, false},
      {"liveView null", [&](JSON& j) { member(j, "liveView") = nullptr; }, false},
      {"pid fractional", [&](JSON& j) { member(j, "pid") = 1.5; }, false},
      {"pid text", [&](JSON& j) { member(j, "pid") = "1"; }, false},
      {"lastServedAt number", [&](JSON& j) { member(j, "lastServedAt") = 1; }, false},
      {"open text", [&](JSON& j) { member(j, "studio").set("open", "2"); }, false},
      {"signedOut number", [&](JSON& j) { member(j, "studio").set("signedOut", 0); }, false},
      {"work not a list", [&](JSON& j) { member(j, "work") = JSON::object(); }, false},
      {"work entry without phase",
       [&](JSON& j) {
         member(j, "work").push(JSON{{"place", "x"}});
       },
       false},
      {"work entry phase number",
       [&](JSON& j) {
         member(j, "work").push(JSON{{"phase", 1}});
       },
       false},
      {"work entry tool number",
       [&](JSON& j) {
         member(j, "work").push(JSON{{"phase", "idle"}, {"tool", 1}});
       },
       false},
      {"online without served",
       [&](JSON& j) {
         member(j, "state") = JSON{{"kind", "paired"},
                                   {"server", "s"},
                                   {"hostId", "h"},
                                   {"host", JSON{{"kind", "online"}, {"since", "t"}}}};
       },
       false},
      {"snapshot kind number",
       [&](JSON& j) {
         member(j, "state") = JSON{
             {"kind", "paired"}, {"server", "s"}, {"hostId", "h"}, {"host", JSON{{"kind", 1}}}};
       },
       false},
      {"paired without host",
       [&](JSON& j) {
         member(j, "state") = JSON{{"kind", "paired"}, {"server", "s"}, {"hostId", "h"}};
       },
       false},
      {"code without expiresAt",
       [&](JSON& j) {
         member(j, "state") =
             JSON{{"kind", "pairing"},
                  {"server", "s"},
                  {"code", JSON{{"userCode", "ABCDEFGH"}, {"verificationUrl", "https://x"}}}};
       },
       false},
      {"clock offset", [&](JSON& j) { j.set("clockOffset", -660); }, true,
       [](const DaemonStatus& s) { EXPECT_EQ(s.clockOffset, -660); }},
      {"clock offset as text", [&](JSON& j) { j.set("clockOffset", "-660"); }, true,
       [full](const DaemonStatus& s) { EXPECT_EQ(s, full); }},
      {"not an object", [](JSON& j) { j = JSON::array(); }, false},
  };
  for (const auto& c : cases) {
    JSON j = full.toJSON();
    c.change(j);
    if (c.readable) {
      DaemonStatus s;
      ASSERT_NO_THROW(s = DaemonStatus::fromJSON(j)) << c.name;
      c.check(s);
    } else {
      EXPECT_THROW(DaemonStatus::fromJSON(j), DecodeError) << c.name;
    }
  }
}

TEST(DaemonStatusTest, EqualityCoversEveryField) {
  DaemonStatus a = fullStatus();
  DaemonStatus b = a;
  b.work.pop_back();
  EXPECT_NE(a, b);
  b = a;
  b.account->avatarUrl = "https://cdn.example/b.png";
  EXPECT_NE(a, b);
}

TEST(DaemonStatusTest, DerivedValues) {
  using A = HelloAccount;
  EXPECT_EQ((A{"ada", "Ada", {}, {}, {}}.who()), "@ada");
  EXPECT_EQ((A{"", "Ada", {}, {}, {}}.who()), "Ada");
  EXPECT_EQ((A{"", "", {}, "Roblox", {}}.who()), std::nullopt);
  EXPECT_EQ((A{{}, {}, {}, "Roblox", {}}.who()), std::nullopt);

  const std::pair<const char*, const char*> codes[] = {
      {"ABCDEFGH", "ABCD-EFGH"},  {"ABCDEFG", "ABCDEFG"},
      {"ABCDEFGHI", "ABCDEFGHI"}, {"", ""},
      {"ABCÉFGHI", "ABCÉ-FGHI"},  {"AB👍🏽CDEFG", "AB👍🏽C-DEFG"},
  };
  for (const auto& [code, shown] : codes)
    EXPECT_EQ((PairCode{code, "", ""}.display()), shown) << code;

  const std::pair<std::int64_t, const char*> offsets[] = {
      {-45, "This computer's clock is 45 s ahead"},
      {59, "This computer's clock is 59 s behind"},
      {61, "This computer's clock is 1 min behind"},
      {-89, "This computer's clock is 1 min ahead"},
      {-90, "This computer's clock is 2 min ahead"},
      {7200, "This computer's clock is 120 min behind"},
  };
  for (const auto& [offset, note] : offsets) EXPECT_EQ(clockNote(offset), note) << offset;

  using S = DaemonStatus::Studio;
  EXPECT_EQ((S{.installed = false, .outdated = true}.issue()), StudioIssue::outdated);
  EXPECT_EQ((S{.installed = false, .mcpOff = true}.issue()), StudioIssue::notInstalled);
  EXPECT_EQ((S{.installed = true, .open = 3, .mcpOff = true}.issue()), StudioIssue::mcpOff);
  EXPECT_EQ((S{.installed = true, .open = 0, .signedOut = true, .otherAccount = true}.issue()),
            std::nullopt);
}

}  // namespace
}  // namespace kelvane::core
