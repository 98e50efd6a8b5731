/*
 * Table-driven tests for summarize, motion and setupStepsURL. Each builds its links from the
 * sample statuses and a fixed now, so relative times in work entries give stable wording. Each
 * case streams its name or input into the failure message. The first test covers every link and
 * state that does not reach an online host and checks that none of them moves the icon. Later
 * tests cover the waiting reason, the clock note, the Studio checks, running work and the
 * setup-steps address, and the last pins the exported strings to their bytes.
 */
#include "core/menu_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "status_samples.h"

namespace kelvane::core {
namespace {

using namespace samples;
using namespace std::chrono;

// Ten minutes past midnight of a fixed day, so wording such as "3 min ago" does not depend on the
// real clock.
const system_clock::time_point now = sys_days{year{2026} / 1 / 1} + minutes{10};

// It is spelled out rather than built from whatItDoes, so a change to that constant fails the
// unpaired cases.
const std::string connectDetail =
    "Kelvane lets your agent open and work in Roblox Studio on this computer. Connect it to your "
    "account to start.";

// Wraps a state in the sample status and a connected link; every other status field comes from the
// samples.
Link connectedTo(DaemonState state) { return Link::connected(status(std::move(state))); }

TEST(MenuSummary, EveryLinkAndStateOutsideAnOnlineHost) {
  struct Case {
    const char* name;
    Link link;
    MenuSummary expected;
  };
  // Every unpaired case expects this same Connect item, whatever the reason.
  const MenuItem connect{"Connect to Kelvane", MenuAction::connect()};
  const std::string approve = "Check that the page in your browser shows this code, then approve.";
  // The expected approval action carries the verification address that the sample code is expected
  // to hold.
  const MenuItem approvalPage{"Open Approval Page",
                              MenuAction::openApproval("https://kelvane.app/device")};
  // Fields left out of an expected summary must keep MenuSummary's defaults, because the defaulted
  // operator== compares every field, including canDisconnect, canCancel and setupSteps.
  const std::vector<Case> cases = {
      {"looking",
       Link::looking(),
       {.title = "Starting",
        .detail = "Looking for the Kelvane host on this computer.",
        .tone = Tone::busy}},
      {"needs approval",
       Link::needsApproval(),
       {.title = "Allow Kelvane",
        .detail = "Kelvane's background service is turned off. Turn it on so Kelvane can run "
                  "in the background.",
        .tone = Tone::attention,
        .primary = MenuItem{"Turn On", MenuAction::openLoginItems()}}},
      {"no host, startable",
       Link::noHost(HostAvailability::startable),
       {.title = "Not running",
        .detail = "The part of Kelvane that talks to Studio is not running.",
        .tone = Tone::attention,
        .primary = MenuItem{"Start Host", MenuAction::startHost()}}},
      {"no host, outside Applications",
       Link::noHost(HostAvailability::outsideApplications),
       {.title = "Not running",
        .detail = "Move Kelvane.app into ~/Applications or /Applications, then open it again.",
        .tone = Tone::attention}},
      {"no host, not bundled",
       Link::noHost(HostAvailability::notBundled),
       {.title = "Not running",
        .detail = "Run `Kelvane host run` to start it.",
        .tone = Tone::attention}},
      {"unpaired new",
       connectedTo(DaemonState::unpaired(UnpairedWhy::new_)),
       {.title = "Not connected",
        .detail = connectDetail,
        .tone = Tone::quiet,
        .primary = connect}},
      {"unpaired by user",
       connectedTo(DaemonState::unpaired(UnpairedWhy::unpaired)),
       {.title = "Not connected",
        .detail = connectDetail,
        .tone = Tone::quiet,
        .primary = connect}},
      {"unpaired cancelled",
       connectedTo(DaemonState::unpaired(UnpairedWhy::cancelled)),
       {.title = "Not connected",
        .detail = connectDetail,
        .tone = Tone::quiet,
        .primary = connect}},
      {"unpaired unknown",
       connectedTo(DaemonState::unpaired(UnpairedWhy::unknown)),
       {.title = "Not connected",
        .detail = connectDetail,
        .tone = Tone::quiet,
        .primary = connect}},
      {"unpaired removed",
       connectedTo(DaemonState::unpaired(UnpairedWhy::removed)),
       {.title = "Not connected",
        .detail = "This computer was removed from your Kelvane account.",
        .tone = Tone::attention,
        .primary = connect}},
      {"unpaired code gone",
       connectedTo(DaemonState::unpaired(UnpairedWhy::codeGone)),
       {.title = "Not connected",
        .detail = "The code ran out before it was approved.",
        .tone = Tone::quiet,
        .primary = connect}},
      {"unpaired failed",
       connectedTo(DaemonState::unpaired(UnpairedWhy::failed)),
       {.title = "Not connected",
        .detail = "Connecting did not finish. Try again.",
        .tone = Tone::quiet,
        .primary = connect}},
      {"pairing without a code",
       connectedTo(DaemonState::pairing(server)),
       {.title = "Connecting",
        .detail = "Asking Kelvane for a code.",
        .tone = Tone::busy,
        .primary = MenuItem{"Cancel", MenuAction::cancel()}}},
      {"pairing with an 8-character code",
       connectedTo(DaemonState::pairing(server, code("ABCDEFGH"))),
       {.title = "Approve in your browser",
        .detail = approve,
        .tone = Tone::busy,
        .primary = approvalPage,
        .code = "ABCD-EFGH",
        .canCancel = true}},
      {"pairing with a 6-character code",
       connectedTo(DaemonState::pairing(server, code("ABCDEF"))),
       {.title = "Approve in your browser",
        .detail = approve,
        .tone = Tone::busy,
        .primary = approvalPage,
        .code = "ABCDEF",
        .canCancel = true}},
      {"state from a newer host",
       connectedTo(DaemonState::unknown("migrating")),
       {.title = "Update Kelvane",
        .detail = "The host is newer than this app.",
        .tone = Tone::attention,
        .canDisconnect = true}},
      {"paired, connecting",
       connectedTo(paired(HostSnapshot::connecting(3))),
       {.title = "Connecting",
        .detail = "Reaching Kelvane.",
        .tone = Tone::busy,
        .canDisconnect = true}},
      {"paired, outdated",
       connectedTo(paired(HostSnapshot::outdated(2))),
       {.title = "Update Kelvane",
        .detail = "Kelvane changed how computers connect.",
        .tone = Tone::attention,
        .canDisconnect = true}},
      {"paired, snapshot from a newer host",
       connectedTo(paired(HostSnapshot::unknown("resting"))),
       {.title = "Connected",
        .detail = "The host is newer than this app.",
        .tone = Tone::quiet,
        .canDisconnect = true}},
  };
  // Each of these links must also leave the icon still, including paired hosts that are
  // connecting, outdated or from a newer host.
  for (const Case& c : cases) {
    EXPECT_EQ(summarize(c.link, now), c.expected) << c.name;
    EXPECT_EQ(motion(c.link, now), Motion::still) << c.name;
  }
}

TEST(MenuSummary, WaitingHostTurnsTheReasonIntoASentence) {
  struct Case {
    std::string reason;
    std::string detail;
  };
  // The cases cover trimming spaces and tabs, keeping an existing closing mark, capitalising a
  // lower-case start, an empty and an all-blank reason, and first characters given as UTF-8
  // escapes.
  const Case cases[] = {
      {"  network is down\t", "Network is down. Trying again shortly."},
      {"Kelvane answered 503 unavailable!",
       "Kelvane answered 503 unavailable! Trying again shortly."},
      {"really?", "Really? Trying again shortly."},
      {"", "Kelvane could not be reached. Trying again shortly."},
      {" \t ", "Kelvane could not be reached. Trying again shortly."},
      // Line breaks are not trimmed; the first character's upper case may be longer.
      {"\xC3\x9F"
       "bad\n",
       "SSbad\n. Trying again shortly."},
      {"\xC3\xA9"
       "chec",
       "\xC3\x89"
       "chec. Trying again shortly."},
  };
  // The reason is placed in a waiting snapshot, the only path through summarize that turns text
  // into a sentence.
  for (const Case& c : cases) {
    const MenuSummary s = summarize(
        connectedTo(paired(HostSnapshot::waiting(2, "2026-01-01T00:10:05.000Z", c.reason))), now);
    EXPECT_EQ(s.title, "Offline");
    EXPECT_EQ(s.tone, Tone::attention);
    EXPECT_TRUE(s.canDisconnect);
    // Streaming the reason names the failing case, since the cases have no names of their own.
    EXPECT_EQ(s.detail, c.detail) << c.reason;
  }
}

TEST(MenuSummary, AWrongClockGoesBesideWhatItCaused) {
  struct Case {
    const char* name;
    DaemonState state;
    std::int64_t offset;
    std::string detail;
  };
  // Offsets are in seconds. The expected notes read a positive offset as the clock behind and a
  // negative one as ahead: 600 shows as 10 min, -7200 as 120 min, and 1230 as 21 min.
  const std::vector<Case> cases = {
      {"pairing failed", DaemonState::unpaired(UnpairedWhy::failed), 600,
       "Connecting did not finish. Try again. This computer's clock is 10 min behind."},
      {"code gone", DaemonState::unpaired(UnpairedWhy::codeGone), -660,
       "The code ran out before it was approved. This computer's clock is 11 min ahead."},
      {"offline", paired(HostSnapshot::waiting(2, "2026-01-01T00:10:05.000Z", "invalid_assertion")),
       -7200, "Invalid_assertion. Trying again shortly. This computer's clock is 120 min ahead."},
      {"online, its requests refused", online(), 1230,
       "Your agent opens Studio here when it needs it. This computer's clock is 21 min behind."},
  };
  for (const auto& c : cases) {
    // The same status is summarized once without an offset, so the later checks can prove the note
    // changes only the detail and the tone.
    DaemonStatus withClock = status(c.state);
    const MenuSummary plain = summarize(Link::connected(withClock), now);
    withClock.clockOffset = c.offset;
    const MenuSummary s = summarize(Link::connected(withClock), now);
    EXPECT_EQ(s.detail, c.detail) << c.name;
    // Even the online Ready row, which is good without a note, must turn to attention.
    EXPECT_EQ(s.tone, Tone::attention) << c.name;
    EXPECT_EQ(s.title, plain.title) << c.name;
    EXPECT_EQ(s.primary, plain.primary) << c.name;
  }
}

TEST(MenuSummary, OnlineHostWithoutWorkFollowsTheStudioChecks) {
  // Built from the sample server and host id. Attention rows expect it, and the good Ready rows do
  // not.
  const std::string setup = "https://kelvane.app/connect-studio?computer=host_0001";
  const MenuItem openStudio{"Open Studio", MenuAction::openStudio()};
  const MenuItem showStudio{"Show Studio", MenuAction::openStudio()};
  // The shared result for an installed Studio with no window count and no problem flagged.
  const MenuSummary readyToOpen{.title = "Ready",
                                .detail = "Your agent opens Studio here when it needs it.",
                                .tone = Tone::good,
                                .primary = openStudio,
                                .canDisconnect = true};
  struct Case {
    const char* name;
    DaemonStatus::Studio studio;
    std::optional<HelloAccount> account;
    MenuSummary expected;
  };
  using S = DaemonStatus::Studio;
  // Several cases set more than one flag, so they also pin which check wins. Not installed beats
  // signed out, and another account with windows open beats signed out.
  const std::vector<Case> cases = {
      {"outdated beats not installed",
       S{.installed = false, .outdated = true, .mcpOff = true},
       {},
       {.title = "Update Roblox Studio",
        .detail = "Open Studio once so it updates, then come back.",
        .tone = Tone::attention,
        .primary = openStudio,
        .canDisconnect = true,
        .setupSteps = setup}},
      {"not installed",
       S{.installed = false, .signedOut = true},
       {},
       {.title = "Roblox Studio is not installed",
        .detail = "Get Roblox Studio, open it once, then come back.",
        .tone = Tone::attention,
        .primary = MenuItem{"Get Studio", MenuAction::getStudio()},
        .canDisconnect = true,
        .setupSteps = setup}},
      {"MCP off, nothing open",
       S{.installed = true, .open = 0, .signedOut = true, .mcpOff = true},
       {},
       {.title = "Turn on Studio\u2019s MCP server",
        .detail = "Open a place in Studio, then click MCP Off in the toolbar to turn it on.",
        .tone = Tone::attention,
        .primary = openStudio,
        .canDisconnect = true,
        .hint = "No MCP button? Open Assistant, choose \u2026 then Manage MCP Servers, and turn on "
                "Enable Studio as MCP server.",
        .setupSteps = setup}},
      {"MCP off with a window open is left to the later checks",
       S{.installed = true, .open = 1, .mcpOff = true},
       {},
       {.title = "Ready",
        .detail = "Your agent can work in the open Studio.",
        .tone = Tone::good,
        .canDisconnect = true}},
      {"other account with a window open",
       S{.installed = true, .open = 2, .signedOut = true, .otherAccount = true},
       samples::account("ana", "Ana", "AnaBuilds"),
       {.title = "Studio is signed in as someone else",
        .detail = "Sign in to Studio as AnaBuilds so your agent works with your places.",
        .tone = Tone::attention,
        .primary = showStudio,
        .canDisconnect = true,
        .setupSteps = setup}},
      {"other account without a count is not reported",
       S{.installed = true, .otherAccount = true},
       {},
       readyToOpen},
      {"signed out whatever the count",
       S{.installed = true, .open = 4, .signedOut = true},
       samples::account("ana", "Ana", ""),
       {.title = "Studio is signed out",
        .detail = "Sign in to Studio with the Roblox account linked to Kelvane so your agent works "
                  "with your places.",
        .tone = Tone::attention,
        .primary = openStudio,
        .canDisconnect = true,
        .setupSteps = setup}},
      {"ready, count absent", S{.installed = true}, {}, readyToOpen},
      {"ready, nothing open", S{.installed = true, .open = 0}, {}, readyToOpen},
      {"ready, three open",
       S{.installed = true, .open = 3},
       {},
       {.title = "Ready",
        .detail = "Your agent can work in 3 open Studio windows.",
        .tone = Tone::good,
        .canDisconnect = true}},
  };
  // Only studio and account are replaced on the online sample, so every row also expects
  // canDisconnect.
  for (const Case& c : cases) {
    DaemonStatus st = status(online());
    st.studio = c.studio;
    st.account = c.account;
    EXPECT_EQ(summarize(Link::connected(st), now), c.expected) << c.name;
  }

  // An attention row has no setup steps when no address can be made for them.
  DaemonStatus st =
      status(DaemonState::paired("ftp://kelvane.app", hostId, HostSnapshot::online("", 0)));
  // Not installed is an attention row, so an address is attempted and the ftp scheme refuses it.
  st.studio.installed = false;
  const MenuSummary s = summarize(Link::connected(st), now);
  EXPECT_EQ(s.title, "Roblox Studio is not installed");
  EXPECT_EQ(s.setupSteps, std::nullopt);
}

TEST(MenuSummary, OnlineHostWithWorkShowsItsRows) {
  DaemonStatus st = status(online());
  st.studio.mcpOff = true;  // work takes precedence over Studio checks
  // The entry ended 200 seconds before now, and the expected line shows that as 3 min. An idle
  // phase keeps the title Ready and the tone good.
  st.work = {{"Obby", StudioWork::Phase::idle, "run_code", "2026-01-01T00:06:40.000Z"}};
  MenuSummary s = summarize(Link::connected(st), now);
  // A work row keeps the Show Studio action and carries one WorkLine per entry, in order.
  EXPECT_EQ(s, (MenuSummary{.title = "Ready",
                            .detail = "Obby: Ran Luau 3 min ago.",
                            .tone = Tone::good,
                            .primary = MenuItem{"Show Studio", MenuAction::openStudio()},
                            .canDisconnect = true,
                            .work = {{"Obby", "Ran Luau 3 min ago", false}}}));
  EXPECT_EQ(motion(Link::connected(st), now), Motion::still);

  // The second entry has no place name and is working. The expected detail names it Untitled
  // place, and one working entry is enough to make the whole summary Working.
  st.work.push_back(
      {std::nullopt, StudioWork::Phase::working, "multi_edit", "2026-01-01T00:09:59.000Z"});
  s = summarize(Link::connected(st), now);
  EXPECT_EQ(s.title, "Working");
  EXPECT_EQ(s.tone, Tone::busy);
  EXPECT_EQ(s.detail, "Obby: Ran Luau 3 min ago. Untitled place: Editing scripts.");
  // Each entry yields both a sentence in the detail and a WorkLine, so two entries give two lines.
  EXPECT_EQ(s.work.size(), 2u);
  EXPECT_EQ(motion(Link::connected(st), now), Motion::working);

  // An opening entry with no tool and no time gives the title Opening Studio and the matching
  // motion.
  st.work = {{"Obby", StudioWork::Phase::opening, std::nullopt, std::nullopt}};
  s = summarize(Link::connected(st), now);
  EXPECT_EQ(s.title, "Opening Studio");
  EXPECT_EQ(s.detail, "Obby: Opening in Studio.");
  EXPECT_EQ(motion(Link::connected(st), now), Motion::opening);

  // Work of a host that is not online neither shows nor moves the icon.
  st.state = connecting();
  // Only the state is replaced and the work list stays, so this checks that the snapshot branch is
  // taken before work.
  EXPECT_EQ(summarize(Link::connected(st), now).title, "Connecting");
  EXPECT_EQ(motion(Link::connected(st), now), Motion::still);
}

TEST(MenuSummary, SetupStepsAddress) {
  struct Case {
    std::string server;
    std::string hostId;
    std::optional<std::string> address;
  };
  // A built address keeps the server's scheme, host, port and fragment, drops its path and query,
  // and percent-encodes the id. No address comes from an empty id, a non-http scheme, an
  // upper-case scheme, a missing scheme, an empty host, or a host containing a space.
  const Case cases[] = {
      {"https://kelvane.app:8443/app/home?x=1", "h1",
       "https://kelvane.app:8443/connect-studio?computer=h1"},
      {"http://127.0.0.1:9000", "h1", "http://127.0.0.1:9000/connect-studio?computer=h1"},
      {"https://kelvane.app/#top", "a b&c=d",
       "https://kelvane.app/connect-studio?computer=a%20b%26c=d#top"},
      {"https://kelvane.app", "", std::nullopt},
      {"ftp://kelvane.app", "h1", std::nullopt},
      {"HTTPS://kelvane.app", "h1", std::nullopt},
      {"kelvane.app", "h1", std::nullopt},
      {"https:///nohost", "h1", std::nullopt},
      {"https://kel vane.app", "h1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(setupStepsURL(c.server, c.hostId), c.address) << c.server;
}

TEST(MenuSummary, ExportedTextsUseTypographicCharacters) {
  EXPECT_EQ(mcpOffTitle, "Turn on Studio\xE2\x80\x99s MCP server");
  EXPECT_NE(mcpElsewhere.find("choose \xE2\x80\xA6 then"), std::string_view::npos);
  // Both this and connectDetail spell the sentence out, so they fail together if it changes.
  EXPECT_EQ(whatItDoes, "Kelvane lets your agent open and work in Roblox Studio on this computer.");
}

}  // namespace
}  // namespace kelvane::core
