/*
 * Runs studioReport against fake sign-in and Studio ports and compares the whole HelloStudio it
 * returns. One table varies the listing, the sign-in mark and the install facts, with no editor
 * busy. The other adds busy editors and counts probes. Fresh fakes per case keep cases apart.
 */
#include "host/service/studio_report.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "async_test_runner.h"
#include "host/studio/test_support/fake_studio_ports.h"

namespace kelvane::host::service {

// Lets googletest print a mismatched report as its JSON in failure output.
void PrintTo(const HelloStudio& report, std::ostream* out) { *out << report.toJSON().encoded(); }

namespace {

using core::StudioIssue;
using Editor = studio::FakeStudioPort::Editor;
using Mark = studio::SignInMark;

constexpr auto kOut = Mark{Mark::State::signedOut, 1};
constexpr auto kIn = Mark{Mark::State::signedIn, 1};
// When an editor reports this id, it is chosen over any earlier editor.
const std::string kPaired = "42";

struct Case {
  const char* name;
  std::vector<Editor> editors;  // ignored when the listing fails
  bool listFails;
  std::optional<Mark> mark;
  StudioFacts facts;
  // The expected report, in field order: available, user, signed-out flag, Studio issue.
  HelloStudio expected;
};

TEST(StudioReport, FollowsEditorsMarkAndFacts) {
  const StudioFacts fine{true, false, false};
  const StudioFacts mcpOff{true, false, true};
  // In "nobody in the first" the ids are "0" and "8". "0" is reported as the first id, but "8" is
  // someone other than "0", so the signed-out mark gives false. MCP off is reported only when the
  // listing succeeds with nothing open. One unidentified editor makes the report unavailable, yet
  // the mark still sets the flag.
  const std::vector<Case> cases = {
      {"nothing open", {}, false, std::nullopt, fine, {true, std::nullopt, false, std::nullopt}},
      {"nothing open, signed out", {}, false, kOut, fine, {true, std::nullopt, true, std::nullopt}},
      {"nothing open, MCP off",
       {},
       false,
       std::nullopt,
       mcpOff,
       {true, std::nullopt, false, StudioIssue::mcpOff}},
      {"MCP off with an editor open",
       {{"a", "7"}},
       false,
       std::nullopt,
       mcpOff,
       {true, "7", false, std::nullopt}},
      {"two other users: the first",
       {{"a", "7"}, {"b", "8"}},
       false,
       std::nullopt,
       fine,
       {true, "7", false, std::nullopt}},
      {"the paired user wins",
       {{"a", "7"}, {"b", kPaired}},
       false,
       std::nullopt,
       fine,
       {true, kPaired, false, std::nullopt}},
      {"nobody in the first, a user in the second",
       {{"a", "0"}, {"b", "8"}},
       false,
       kOut,
       fine,
       {true, "0", false, std::nullopt}},
      {"nobody anywhere, signed out",
       {{"a", "0"}, {"b", "0"}},
       false,
       kOut,
       fine,
       {true, "0", true, std::nullopt}},
      {"nobody anywhere, signed in",
       {{"a", "0"}},
       false,
       kIn,
       fine,
       {true, "0", false, std::nullopt}},
      {"editor without identity skipped",
       {{"a", std::nullopt}, {"b", "8"}},
       false,
       std::nullopt,
       fine,
       {true, "8", false, std::nullopt}},
      {"one editor cannot be identified",
       {{"a", "7"}, {"b", "8", true}, {"c", "9"}},
       false,
       kOut,
       fine,
       {false, std::nullopt, true, std::nullopt}},
      {"listing fails, outdated",
       {},
       true,
       std::nullopt,
       {true, true, false},
       {false, std::nullopt, false, StudioIssue::outdated}},
      {"listing fails, not installed",
       {},
       true,
       std::nullopt,
       {false, false, false},
       {false, std::nullopt, false, StudioIssue::notInstalled}},
      {"listing fails, MCP off",
       {},
       true,
       std::nullopt,
       mcpOff,
       {false, std::nullopt, false, std::nullopt}},
  };

  foundation::testing::AsyncTestRunner runner(1);
  for (const auto& c : cases) {
    studio::FakeStudioPort studio;
    studio::FakeSignInPort signIn;
    studio.set(c.editors);
    if (c.listFails) studio.failListing();
    signIn.set(c.mark);
    const StudioFacts facts = c.facts;
    const StudioFactsSource source = [facts]() -> boost::asio::awaitable<StudioFacts> {
      co_return facts;
    };
    // Nobody is ever busy here, so every listed editor is probed.
    const BusyEditorsSource none = []() -> boost::asio::awaitable<BusyEditors> {
      co_return BusyEditors{};
    };
    EXPECT_EQ(runner.run(studioReport(kPaired, studio, signIn, source, none)), c.expected)
        << c.name;
  }
}

// An editor running one of the controller's calls answers a probe only
// after that call, so it is not asked: it is there and working, as it last
// said, unless Studio logged a sign-in or sign-out since it was asked. An
// editor silent for any other reason still makes Studio unavailable.
TEST(StudioReport, CountsAnEditorBusyWithACallByWhatItLastSaid) {
  // Builds the LastIdentity a busy editor left: the user it gave, or none, and when it was asked,
  // which the cases compare with the mark's time.
  const auto said = [](std::optional<std::string> id, std::int64_t askedAt) {
    std::optional<studio::StudioIdentity> identity;
    if (id) identity = studio::StudioIdentity{std::move(*id), "1", "1", "1", "User", {}};
    return LastIdentity{std::move(identity), askedAt};
  };
  const Editor silent{"a", "7", true};
  struct BusyCase {
    const char* name;
    std::vector<Editor> editors;
    BusyEditors busy;
    bool busyFromProbe;  // the call reaches the editor just before its probe
    HelloStudio expected;
    // How many identify calls the fake should see, showing that busy editors are not probed.
    int probes;
    std::optional<Mark> mark = std::nullopt;
  };
  // With askedAt 100, a sign-out marked at 99 keeps the busy editor counted as the paired user. A
  // mark at 100 drops it, leaving "0" from b, so the flag is true. A sign-in at 5000 drops the
  // lone editor without any probe.
  const std::vector<BusyCase> cases = {
      {"busy: counted by its last identity",
       {silent, {"b", "8"}},
       {{"a", said(kPaired, 100)}},
       false,
       {true, kPaired, false, std::nullopt},
       1},
      {"busy, never identified: skipped",
       {silent, {"b", "8"}},
       {{"a", said(std::nullopt, 0)}},
       false,
       {true, "8", false, std::nullopt},
       1},
      {"busy beside an editor silent for another reason",
       {silent, {"b", "8", true}},
       {{"a", said(kPaired, 100)}},
       false,
       {false, std::nullopt, false, std::nullopt},
       1},
      {"the probe waited behind a call",
       {silent},
       {{"a", said(kPaired, 100)}},
       true,
       {true, kPaired, false, std::nullopt},
       1},
      {"busy, signed out before it was asked",
       {silent, {"b", "0"}},
       {{"a", said(kPaired, 100)}},
       false,
       {true, kPaired, false, std::nullopt},
       1,
       Mark{Mark::State::signedOut, 99}},
      {"busy, signed out since it was asked",
       {silent, {"b", "0"}},
       {{"a", said(kPaired, 100)}},
       false,
       {true, "0", true, std::nullopt},
       1,
       Mark{Mark::State::signedOut, 100}},
      {"busy, another account signed in since it was asked",
       {silent},
       {{"a", said(kPaired, 100)}},
       false,
       {true, std::nullopt, false, std::nullopt},
       0,
       Mark{Mark::State::signedIn, 5000}},
      {"the probe waited behind a call, signed out since",
       {silent},
       {{"a", said(kPaired, 100)}},
       true,
       {true, std::nullopt, true, std::nullopt},
       1,
       Mark{Mark::State::signedOut, 5000}},
  };

  foundation::testing::AsyncTestRunner runner(1);
  for (const auto& c : cases) {
    studio::FakeStudioPort studio;
    studio::FakeSignInPort signIn;
    studio.set(c.editors);
    signIn.set(c.mark);
    const StudioFactsSource facts = []() -> boost::asio::awaitable<StudioFacts> {
      co_return StudioFacts{};
    };
    const BusyEditorsSource busy = [&c, &studio]() -> boost::asio::awaitable<BusyEditors> {
      // The first busy() check sees nobody, so the editor is probed. After that failed probe,
      // identifications() is 1 and the busy set is returned, as if the call had arrived just
      // before the probe.
      const bool notYet = c.busyFromProbe && studio.identifications() == 0;
      co_return notYet ? BusyEditors{} : c.busy;
    };
    EXPECT_EQ(runner.run(studioReport(kPaired, studio, signIn, facts, busy)), c.expected) << c.name;
    EXPECT_EQ(studio.identifications(), c.probes) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::host::service
