/*
 * Tests the Updater through makeIfConfigured with fakes, driving it the way the component and the
 * system would: through the delegate the component was given, through FakeWake's wake(), and by
 * direct calls. Notifications are posted to the virtual main thread, so tests that check them call
 * runReady() first.
 */
#include "app/model/updater.h"

#include <gtest/gtest.h>

#include "app/model/testing/fakes.h"

namespace kelvane::app::model {
namespace {

using namespace testing;

struct UpdaterFixture {
  VirtualScheduler main;
  FakeNotifier notifier;
  FakeActivation activation;
  FakeWake wake;
  CapturingLog log;
  FakeUpdateComponent* component = nullptr;
  bool canCheck = true;
  bool automatic = true;

  std::unique_ptr<Updater> make(BundleInfo bundle = {.updateFeed = "https://kelvane.app/feed",
                                                     .updateKey = "key"}) {
    // The factory seeds each new component from canCheck and automatic and keeps a raw pointer to
    // it. The Updater owns the component, so `component` is valid only while that Updater lives,
    // and it is set only when a component is made.
    return Updater::makeIfConfigured(
        bundle, {main, notifier, activation, wake, log, [this](const BundleInfo&) {
                   auto made = std::make_unique<FakeUpdateComponent>();
                   made->canCheckNow = canCheck;
                   made->automaticChecks = automatic;
                   component = made.get();
                   return made;
                 }});
  }
};

TEST(Updater, ExistsOnlyWithFeedAndKey) {
  UpdaterFixture f;
  // Neither of these calls reaches the factory, because makeIfConfigured returns first.
  EXPECT_FALSE(f.make({.updateFeed = "https://kelvane.app/feed"}));
  EXPECT_FALSE(f.make({.updateKey = "key"}));
  auto updater = f.make();
  ASSERT_TRUE(updater);
  EXPECT_TRUE(updater->canCheck()) << "the component's can-check state is mirrored at start";
  EXPECT_TRUE(updater->checksAutomatically());
}

TEST(Updater, BackgroundChecksByReasonSettingAndCanCheck) {
  struct Case {
    const char* name;
    bool automatic;
    bool canCheck;
    const char* reason;
    bool checks;
  };
  // Each case uses a fresh fixture. "woke" goes through the wake callback the Updater registered,
  // while other reasons call checkInBackground directly. Only "outdated" passes with automatic
  // checks off, and nothing passes when the component cannot check.
  const std::vector<Case> cases = {
      {"wake with automatic checks", true, true, "woke", true},
      {"wake without automatic checks", false, true, "woke", false},
      {"outdated host overrides the setting", false, true, "outdated", true},
      {"cannot check now", true, false, "woke", false},
      {"cannot check, even when outdated", false, false, "outdated", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    f.automatic = c.automatic;
    f.canCheck = c.canCheck;
    auto updater = f.make();
    if (std::string_view(c.reason) == "woke") {
      f.wake.wake();
    } else {
      updater->checkInBackground(c.reason);
    }
    EXPECT_EQ(f.component->backgroundChecks, c.checks ? 1 : 0);
    EXPECT_EQ(f.log.has("Checking for updates in the background (" + std::string(c.reason) + ")"),
              c.checks);
  }
}

TEST(Updater, FoundUpdatesBecomeAGentleReminder) {
  struct Case {
    const char* name;
    bool shownByComponent;
    bool userInitiated;
    std::optional<std::string> waiting;
    bool notifies;
    std::vector<std::string> activation;
  };
  // The user-started case still sets the waiting version but posts no notification. The
  // component-shown case sets no waiting version and only switches the app to regular.
  const std::vector<Case> cases = {
      {"found in the background while unfocused", false, false, "1.3.0", true, {}},
      {"found by a check the user started", false, true, "1.3.0", false, {}},
      {"shown by the component itself", true, false, std::nullopt, false, {"regular"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterFixture f;
    auto updater = f.make();
    EXPECT_TRUE(f.component->delegate->supportsGentleReminders());
    EXPECT_FALSE(f.component->delegate->showsScheduledUpdate(false));
    EXPECT_TRUE(f.component->delegate->showsScheduledUpdate(true));
    f.component->delegate->willShowUpdate(c.shownByComponent, {"1.3.0"},
                                          {.userInitiated = c.userInitiated});
    // The notification is posted to the main thread, so nothing reaches the notifier before this
    // call.
    f.main.runReady();
    EXPECT_EQ(updater->waiting(), c.waiting);
    EXPECT_TRUE(f.log.has("Found 1.3.0"));
    EXPECT_EQ(f.activation.changes, c.activation);
    ASSERT_EQ(f.notifier.posted.size(), c.notifies ? 1u : 0u);
    if (c.notifies) {
      EXPECT_EQ(f.notifier.posted[0].identifier, "update-1.3.0");
      EXPECT_EQ(f.notifier.posted[0].title, "Kelvane 1.3.0 is ready");
      EXPECT_EQ(f.notifier.posted[0].body, "Choose Update in the Kelvane menu to install it.");
      EXPECT_EQ(f.notifier.authorizations,
                std::vector<Notifier::Authorization>{Notifier::Authorization::alertAndProvisional});
    }
  }
}

TEST(Updater, AttentionAndFinishClearTheWaitingVersion) {
  UpdaterFixture f;
  auto updater = f.make();
  f.component->delegate->willShowUpdate(false, {"1.3.0"}, {});
  f.component->delegate->userGaveAttention();
  EXPECT_FALSE(updater->waiting());
  f.component->delegate->willShowUpdate(false, {"1.3.1"}, {});
  f.component->delegate->willFinishUpdate();
  EXPECT_FALSE(updater->waiting());
  // Each call makes one change: userGaveAttention makes the app regular, and willFinishUpdate
  // makes it an accessory again.
  EXPECT_EQ(f.activation.changes, (std::vector<std::string>{"regular", "accessory"}));

  // The notifications for 1.3.0 and 1.3.1 are still queued, since nothing has run the main thread
  // yet. All three run below, after the failure is set, and each one is logged.
  f.notifier.failure = "No notification service.";
  f.component->delegate->willShowUpdate(false, {"1.3.2"}, {});
  f.main.runReady();
  EXPECT_TRUE(f.log.has("Could not post the update notification: No notification service."));
}

TEST(Updater, CheckNowAsksTheComponentAndLogs) {
  UpdaterFixture f;
  auto updater = f.make();
  updater->checkNow();
  EXPECT_EQ(f.component->userChecks, 1);
  EXPECT_TRUE(f.log.has("Checking for updates at the person's request"));
}

TEST(Updater, WakeAfterTheUpdaterIsGoneDoesNothing) {
  UpdaterFixture f;
  auto updater = f.make();
  // Destroying the Updater expires its weak pointer, so the wake callback still held by FakeWake
  // returns without touching it. The test passes by not crashing.
  updater.reset();
  f.wake.wake();
  SUCCEED();
}

}  // namespace
}  // namespace kelvane::app::model
