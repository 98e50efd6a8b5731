/*
 * Checks the status menu by turning each row into one line of text and comparing whole lists, so
 * order, separators, keys and flags are all pinned down. One table covers the menu in each host
 * state, with and without an updater. Another test runs rows and checks what they open or call.
 * Every case builds a fresh AppFixture, delivers any status, optionally makes an updater through a
 * fake component, and then builds the rows.
 */
#include "app/model/status_menu.h"

#include <gtest/gtest.h>

#include "app/model/testing/app_fixture.h"

namespace kelvane::app::model {
namespace {

using core::DaemonState;
using core::HostSnapshot;
using core::Permission;
using core::UnpairedWhy;
using testing::AppFixture;
namespace samples = core::samples;

// One line per row: what a person sees, and the key that chooses it.
std::string describe(const MenuRow& row) {
  // Headers, separators and section headers get fixed markers; items fall through to the fuller
  // wording below.
  switch (row.kind) {
    case MenuRow::Kind::header:
      return "[header]";
    case MenuRow::Kind::separator:
      return "---";
    case MenuRow::Kind::sectionHeader:
      return "# " + row.title;
    case MenuRow::Kind::item:
      break;
  }
  std::string text = row.title;
  if (row.subtitle) text += " / " + *row.subtitle;
  if (!row.key.empty()) {
    // Option is written before command, so Show Host Log, with both, reads "[opt-cmd-o]".
    text += std::string(" [") + ((row.modifiers & option) ? "opt-" : "") +
            ((row.modifiers & command) ? "cmd-" : "") + row.key + "]";
  }
  if (!row.enabled) text += " (disabled)";
  if (row.alternate) text += " (alternate)";
  return text;
}

// The lower block as seen without an updater, which has no "Check for Updates" row; cases with an
// updater list their rows in full.
const std::vector<std::string> lowerBlock = {"Open Kelvane [cmd-o]",
                                             "Show Host Log [opt-cmd-o] (alternate)",
                                             "---",
                                             "Settings\u2026 [cmd-,]",
                                             "About Kelvane",
                                             "---",
                                             "Quit Kelvane [cmd-q]"};

// Appends the shared lower block to a case's top rows.
std::vector<std::string> withLowerBlock(std::vector<std::string> top) {
  top.insert(top.end(), lowerBlock.begin(), lowerBlock.end());
  return top;
}

// Each case gives the host state, live view flag, missing permissions and updater settings, then
// the exact lines expected.
TEST(StatusMenu, RowsForEachState) {
  struct Case {
    const char* name;
    std::optional<DaemonState> state;  // none: no host status yet
    bool liveView = false;
    std::vector<Permission> missing;
    bool updater = false;
    std::optional<std::string> waiting;
    bool canCheck = true;
    std::vector<std::string> expected;
  };
  const std::string liveViewDetail =
      "Allow Screen Recording for Kelvane so you can watch Studio from kelvane.app.";
  auto notInstalled = samples::online();
  // These cases cover no status, unpaired with and without a waiting update, pairing with a code,
  // and live view steps with and without a row above them. They also check that live view with
  // nothing missing shows no step.
  const std::vector<Case> cases = {
      {"looking, no updater",
       std::nullopt,
       false,
       {},
       false,
       std::nullopt,
       true,
       withLowerBlock({"[header]", "---"})},
      {"unpaired with an updater that cannot check",
       DaemonState::unpaired(UnpairedWhy::new_),
       false,
       {},
       true,
       std::nullopt,
       false,
       {"[header]", "---", "Connect to Kelvane", "---", "Open Kelvane [cmd-o]",
        "Show Host Log [opt-cmd-o] (alternate)", "---", "Check for Updates\u2026 (disabled)",
        "Settings\u2026 [cmd-,]", "About Kelvane", "---", "Quit Kelvane [cmd-q]"}},
      {"a waiting version comes right under the header",
       DaemonState::unpaired(UnpairedWhy::new_),
       false,
       {},
       true,
       "1.3.0",
       true,
       {"[header]", "---", "Update to 1.3.0\u2026 / Ready to install", "---", "Connect to Kelvane",
        "---", "Open Kelvane [cmd-o]", "Show Host Log [opt-cmd-o] (alternate)", "---",
        "Check for Updates\u2026", "Settings\u2026 [cmd-,]", "About Kelvane", "---",
        "Quit Kelvane [cmd-q]"}},
      {"pairing with a code",
       DaemonState::pairing(samples::server, samples::code("ABCDEFGH")),
       false,
       {},
       false,
       std::nullopt,
       true,
       withLowerBlock(
           {"[header]", "---", "Open Approval Page", "Copy Code [cmd-c]", "Cancel", "---"})},
      {"live view step after a primary action gets a separator",
       samples::online(),
       true,
       {Permission::screenRecording},
       false,
       std::nullopt,
       true,
       withLowerBlock({"[header]", "---", "Open Studio", "---", "# Live View",
                       "Allow Screen Recording\u2026 / " + liveViewDetail, "---"})},
      {"live view step without a primary action or code follows the header's separator",
       samples::connecting(),
       true,
       {Permission::screenRecording},
       false,
       std::nullopt,
       true,
       withLowerBlock({"[header]", "---", "# Live View",
                       "Allow Screen Recording\u2026 / " + liveViewDetail, "---"})},
      {"live view with nothing missing shows no step",
       samples::connecting(),
       true,
       {},
       false,
       std::nullopt,
       true,
       withLowerBlock({"[header]", "---"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    app.defaults.booleans["welcomed"] = true;
    app.permissions.missing = c.missing;
    auto& model = app.started();
    if (c.state) app.deliverStatus(*c.state, c.liveView);

    testing::FakeActivation activation;
    testing::FakeWake wake;
    testing::FakeUpdateComponent* component = nullptr;
    std::unique_ptr<Updater> updater;
    if (c.updater) {
      // A feed and a key let makeIfConfigured build an updater; the factory applies the case's
      // canCheck and keeps the component so its delegate can be driven.
      app.bundle.updateFeed = "https://kelvane.app/feed.json";
      app.bundle.updateKey = "key";
      updater = Updater::makeIfConfigured(
          app.bundle, UpdaterPorts{app.main, app.notifier, activation, wake, app.log,
                                   [&component, &c](const BundleInfo&) {
                                     auto made = std::make_unique<testing::FakeUpdateComponent>();
                                     made->canCheckNow = c.canCheck;
                                     component = made.get();
                                     return made;
                                   }});
      if (c.waiting) {
        // Announcing a version through the component's delegate is what the case expects to bring
        // up the "Update to …" row with its own separator.
        component->delegate->willShowUpdate(false, {*c.waiting}, {.userInitiated = true});
      }
    }
    std::vector<std::string> shown;
    // Empty callbacks are enough here, since rows are described but never run.
    for (const auto& row : statusMenuRows(model, updater.get(), {}, app.wallNow)) {
      shown.push_back(describe(row));
    }
    EXPECT_EQ(shown, c.expected);
  }
}

// Runs rows against a paired host on a staging server, with Studio not installed and a pinned
// studio.
TEST(StatusMenu, RowsActOnTheModel) {
  AppFixture app;
  app.defaults.booleans["welcomed"] = true;
  // The server default changes the Open address but, as checked below, not the setup steps page.
  app.defaults.strings["server"] = "https://staging.kelvane.app";
  auto& model = app.started();
  auto status = samples::status(samples::online());
  status.studio.installed = false;
  status.account = samples::account("ada", std::nullopt);
  status.account->studio = core::PinnedStudio{"Obby Lab", std::nullopt};
  app.deliver(status);

  int settings = 0;
  const auto rows = statusMenuRows(model, nullptr, {.settings = [&] { ++settings; }}, app.wallNow);
  // Finds a row by title and throws when it is absent, so a missing row fails the test instead of
  // reading past the list.
  auto find = [&rows](std::string_view title) -> const MenuRow& {
    for (const auto& row : rows) {
      if (row.title == title) return row;
    }
    throw std::runtime_error("no row " + std::string(title));
  };

  // Seeds an error so the test can see Show Setup Steps clear it.
  model.setActionError("old failure");
  find("Show Setup Steps\u2026").run();
  EXPECT_FALSE(model.actionError()) << "setup steps clear the last error";
  // rfind at position 0 is a prefix test: the page must start with the connect-studio address on
  // the default origin, whatever follows.
  EXPECT_EQ(app.opener.opened.back().rfind("web https://kelvane.app/connect-studio", 0), 0u)
      << app.opener.opened.back();

  const auto& open = find("Open Kelvane");
  // The pinned studio's name becomes Open's subtitle.
  EXPECT_EQ(open.subtitle, "Obby Lab");
  open.run();
  // Open goes to the configured staging server, not the default origin.
  EXPECT_EQ(app.opener.opened.back(), "web https://staging.kelvane.app/studio");

  // With Studio not installed the summary offers Get Studio, which opens core::studioDownload.
  find("Get Studio").run();
  EXPECT_EQ(app.opener.opened.back(), "web " + std::string(core::studioDownload));
  // The Settings row runs only the front end's callback, counted once.
  find("Settings\u2026").run();
  EXPECT_EQ(settings, 1);
}

}  // namespace
}  // namespace kelvane::app::model
