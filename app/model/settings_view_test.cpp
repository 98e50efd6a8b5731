/*
 * Checks that each Settings section shows only in the state it belongs to. It also checks that the
 * Updates section follows the updater, that disconnecting sends one unpair request, and how
 * version strings and relative dates are worded. Each case starts a fresh AppFixture, may deliver
 * a host status, and reads the view at the fixture's wall-clock time.
 */
#include "app/model/settings_view.h"

#include <gtest/gtest.h>

#include "app/model/testing/app_fixture.h"

namespace kelvane::app::model {
namespace {

using namespace std::chrono_literals;
using core::DaemonState;
using core::Permission;
using core::UnpairedWhy;
using testing::AppFixture;
namespace samples = core::samples;

// Table-driven: each case sets the host state, the live view flag, where the bundle sits and
// whether an updater exists, then expects which rows and sections appear.
TEST(SettingsView, SectionsShowWhenTheyApply) {
  struct Case {
    const char* name;
    std::optional<DaemonState> state;
    bool liveView;
    std::string bundle;  // relative to home
    bool updater;
    // Expected: rows of This computer present, and which sections show.
    bool name_, account, host, liveViewSection, general, updates;
  };
  // With no status delivered nothing identifies the computer. Unpaired hides only the account. A
  // bundle under Downloads loses the General section, which the cases expect only from inside
  // Applications.
  const std::vector<Case> cases = {
      {"no host", std::nullopt, false, "/Applications/Kelvane.app", false, false, false, false,
       false, true, false},
      {"connected, unpaired", DaemonState::unpaired(UnpairedWhy::new_), true,
       "/Applications/Kelvane.app", false, true, false, true, true, true, false},
      {"paired with live view", samples::online(), true, "/Applications/Kelvane.app", true, true,
       true, true, true, true, true},
      {"paired without live view", samples::online(), false, "/Applications/Kelvane.app", false,
       true, true, true, false, true, false},
      {"outside Applications", samples::online(), false, "/Downloads/Kelvane.app", false, true,
       true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    app.defaults.booleans["welcomed"] = true;
    app.bundle.location = app.home + c.bundle;
    // Only Accessibility is missing, so the Screen Recording row must be allowed and the
    // Accessibility row not.
    app.permissions.missing = {Permission::accessibility};
    auto& model = app.started();
    if (c.state) app.deliverStatus(*c.state, c.liveView);
    testing::FakeActivation activation;
    testing::FakeWake wake;
    std::unique_ptr<Updater> updater;
    // Built directly, with no update component factory; the updater's presence alone is what makes
    // the Updates section appear.
    if (c.updater) {
      updater = std::make_unique<Updater>(
          UpdaterPorts{app.main, app.notifier, activation, wake, app.log, nullptr});
    }
    // The view is read after any status is delivered, at the fixture's fixed wall-clock time.
    const auto view = settingsView(model, updater.get(), app.wallNow);
    EXPECT_EQ(view.thisMac.name.has_value(), c.name_);
    EXPECT_EQ(view.thisMac.account.has_value(), c.account);
    EXPECT_EQ(view.thisMac.host.has_value(), c.host);
    EXPECT_EQ(view.liveView.has_value(), c.liveViewSection);
    EXPECT_EQ(view.general.has_value(), c.general);
    EXPECT_EQ(view.updates.has_value(), c.updates);
    if (view.liveView) {
      ASSERT_EQ(view.liveView->rows.size(), 2u);
      EXPECT_EQ(view.liveView->rows[0].title, "Screen Recording");
      EXPECT_TRUE(view.liveView->rows[0].allowed);
      EXPECT_EQ(view.liveView->rows[1].description, "To find Studio's 3D view");
      EXPECT_FALSE(view.liveView->rows[1].allowed);
    }
    if (view.thisMac.account) {
      // Expected from the model's server host under the fixture's default server.
      EXPECT_EQ(*view.thisMac.account, "kelvane.app");
    }
    // The status line must match the summary's title in every case.
    EXPECT_EQ(view.thisMac.status, core::summarize(model.link(), app.wallNow).title);
  }
}

// makeIfConfigured needs both a feed address and a key in the bundle. The factory hands back a
// fake component and keeps a pointer to it, so the test can set its last-check time later.
TEST(SettingsView, UpdatesSectionMirrorsTheComponent) {
  AppFixture app;
  auto& model = app.make();
  testing::FakeActivation activation;
  testing::FakeWake wake;
  testing::FakeUpdateComponent* component = nullptr;
  app.bundle.updateFeed = "https://kelvane.app/feed.json";
  app.bundle.updateKey = "key";
  auto updater = Updater::makeIfConfigured(
      app.bundle,
      {app.main, app.notifier, activation, wake, app.log, [&component](const BundleInfo&) {
         auto made = std::make_unique<testing::FakeUpdateComponent>();
         component = made.get();
         return made;
       }});
  auto updates = *settingsView(model, updater.get(), app.wallNow).updates;
  EXPECT_EQ(updates.lastChecked, "Never");
  EXPECT_TRUE(updates.installsSwitchEnabled);
  // The fixture's bundle yields short version and build joined as "1.2.0 (120)".
  EXPECT_EQ(updates.version, "1.2.0 (120)");

  // Turning off automatic checks must also grey out the install switch.
  updater->setChecksAutomatically(false);
  // 26 h back is 93600 s, over one day but under two, so the wording after refresh is "yesterday".
  component->checkedAt = app.wallNow - 26h;
  updater->refresh(false);
  updates = *settingsView(model, updater.get(), app.wallNow).updates;
  EXPECT_FALSE(updates.checksAutomatically);
  EXPECT_FALSE(updates.installsSwitchEnabled) << "installing needs automatic checks";
  EXPECT_FALSE(updates.canCheckNow);
  EXPECT_EQ(updates.lastChecked, "yesterday");
}

// Disconnect must clear the old error line and send exactly one "unpair" request with no fields.
TEST(SettingsView, DisconnectSendsOneUnpair) {
  AppFixture app;
  app.defaults.booleans["welcomed"] = true;
  auto& model = app.started();
  app.deliverStatus(samples::online());
  model.setActionError("old failure");
  disconnect(model);
  EXPECT_FALSE(model.actionError());
  ASSERT_EQ(app.client().requests.size(), 1u);
  EXPECT_EQ(app.client().requests[0].op, "unpair");
  EXPECT_TRUE(app.client().requests[0].fields.empty());
}

// A missing short version falls back to "0.0.0", and a missing build drops the parenthesised part.
TEST(SettingsView, VersionString) {
  EXPECT_EQ(versionString({.shortVersion = "1.2.0", .build = "120"}), "1.2.0 (120)");
  EXPECT_EQ(versionString({.shortVersion = "1.2.0"}), "1.2.0");
  EXPECT_EQ(versionString({.build = "120"}), "0.0.0 (120)");
  EXPECT_EQ(versionString({}), "0.0.0");
}

TEST(SettingsView, RelativeDates) {
  // A fixed instant keeps the cases independent of the real clock.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + 12h;
  const std::vector<std::pair<std::chrono::seconds, const char*>> cases = {
      {0s, "now"},
      {1s, "1 second ago"},
      {45s, "45 seconds ago"},
      {60s, "1 minute ago"},
      {5min, "5 minutes ago"},
      {3h, "3 hours ago"},
      {30h, "yesterday"},
      {3 * 24h, "3 days ago"},
      {8 * 24h, "last week"},
      {21 * 24h, "3 weeks ago"},
      {40 * 24h, "last month"},
      {100 * 24h, "3 months ago"},
      {400 * 24h, "last year"},
      {800 * 24h, "2 years ago"},
      {-10min, "in 10 minutes"},
      {-30h, "tomorrow"},
  };
  // Each case puts the date that far before now, so negative offsets give future dates such as "in
  // 10 minutes".
  for (const auto& [ago, expected] : cases) {
    EXPECT_EQ(relativeDate(now - ago, now), expected) << ago.count();
  }
}

}  // namespace
}  // namespace kelvane::app::model
