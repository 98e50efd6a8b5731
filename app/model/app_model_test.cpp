/*
 * Drives AppModel through AppFixture's fakes. Events are delivered on fake clients, and time moves
 * only when the fixture's scheduler is advanced or run. The agent, defaults, opener, notifier,
 * clipboard and permission probe record what the model asked of them. Table-driven tests build a
 * fresh fixture per row under SCOPED_TRACE, so one row's retries or stored defaults cannot reach
 * the next. started() yields a model that has run start, while make() is used where no client
 * should exist.
 */
#include "app/model/app_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/model/testing/app_fixture.h"

namespace kelvane::app::model {
namespace {

using namespace std::chrono_literals;
using core::ControlClient;
using core::DaemonState;
using core::HostAvailability;
using core::HostSnapshot;
using core::Link;
using core::MenuAction;
using core::Permission;
using core::UnpairedWhy;
using testing::AppFixture;
using Field = AppModel::Field;
namespace samples = core::samples;

// An unpaired state of the new_ kind, the usual first status here.
DaemonState unpaired() { return DaemonState::unpaired(UnpairedWhy::new_); }
// A paired state whose host snapshot is outdated, the case pairedOutdated looks for.
DaemonState outdated() { return samples::paired(HostSnapshot::outdated(3)); }

// Each row walks handleEvent's miss rule: the no-host row needs misses above two, or a status seen
// on the current connection.
TEST(AppModelLink, ConnectionEndsMoveTheLinkAsTheTableSays) {
  struct Step {
    enum { status, close, ready } what;
    Link expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Link noHost = Link::noHost(HostAvailability::startable);
  const Link looking = Link::looking();
  const Link connected = Link::connected(samples::status(unpaired()));
  // In the last row the second close meets neither condition, because lastState was cleared and
  // misses is 2. The link is therefore not set again and keeps the no-host row from the first
  // close.
  const std::vector<Case> cases = {
      {"a fresh host gets two misses before no host shows",
       {{Step::close, looking}, {Step::close, looking}, {Step::close, noHost}}},
      {"a host that was connected shows no host at once",
       {{Step::status, connected}, {Step::close, noHost}}},
      {"a ready without a status does not count as seen",
       {{Step::ready, looking}, {Step::close, looking}, {Step::close, looking}}},
      {"the status-seen mark is cleared by each handled end",
       {{Step::status, connected}, {Step::close, noHost}, {Step::close, noHost}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    app.agent.current = HostAgent::Status::enabled;
    auto& model = app.started();
    for (const auto& step : c.steps) {
      if (step.what == Step::status) app.deliverStatus(unpaired());
      if (step.what == Step::close) {
        app.close();
        // Three seconds covers both the 600 ms and the 3000 ms retry delays.
        app.main.advance(3s);  // the retry opens the next client
      }
      if (step.what == Step::ready) app.deliver(ControlClient::Ready{});
      EXPECT_EQ(model.link(), step.expected);
    }
  }
}

// A host that cannot start (a folder in its way) shows why once no host
// answers, in the menu's error line; once a host answers, that is taken back,
// while an action's own error stays.
TEST(AppModelLink, AHostThatCannotStartSaysWhyUntilAHostAnswers) {
  // The model shows whatever hostProblem returns verbatim.
  const std::string why = "The folder /home/ada/tmp belongs to uid 1001, not to you.";
  AppFixture app;
  app.hostProblem = why;
  auto& model = app.started();
  // Before each of the three closes the error line is still empty; the problem shows only with the
  // no-host row, on the third miss.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(model.actionError(), std::nullopt);
    app.close();
    app.main.advance(3s);
  }
  EXPECT_EQ(model.link(), Link::noHost(HostAvailability::startable));
  EXPECT_EQ(model.actionError(), why);

  app.hostProblem.reset();
  // The status takes the problem back, since the error line still holds that exact text.
  app.deliverStatus(unpaired());
  EXPECT_EQ(model.actionError(), std::nullopt);

  app.hostProblem = why;
  app.close();
  EXPECT_EQ(model.actionError(), why);
  // The studio action replaces the shown problem with its own error. The later status then finds a
  // different text and leaves it.
  model.perform(MenuAction::openStudio());  // nothing installed
  app.hostProblem.reset();
  app.main.advance(3s);
  app.deliverStatus(unpaired());
  EXPECT_EQ(model.actionError(), std::string(studioNotInstalledText));
}

// Misses 1 to 4 retry quickly and the fifth slowly. Ready before the sixth close resets the count,
// which ends at 1.
TEST(AppModelLink, RetriesQuicklyFourTimesThenSlowlyAndReadyResetsTheCount) {
  AppFixture app;
  auto& model = app.started();
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 6; ++i) {
    if (i == 5) app.deliver(ControlClient::Ready{});
    app.close();
    ASSERT_EQ(app.main.pendingDelays().size(), 1u);
    delays.push_back(app.main.pendingDelays().front());
    const auto clientsBefore = app.clients.made.size();
    // One millisecond short of the delay makes no client; the last millisecond makes exactly one.
    app.main.advance(delays.back() - 1ms);
    EXPECT_EQ(app.clients.made.size(), clientsBefore) << "reconnected early";
    app.main.advance(1ms);
    EXPECT_EQ(app.clients.made.size(), clientsBefore + 1) << "no reconnect";
  }
  EXPECT_EQ(delays,
            (std::vector<std::chrono::milliseconds>{600ms, 600ms, 600ms, 600ms, 3000ms, 600ms}));
  EXPECT_EQ(model.misses(), 1);
}

TEST(AppModelLink, EventsOfAReplacedClientChangeNothing) {
  AppFixture app;
  auto& model = app.started();
  app.deliverStatus(unpaired());
  auto old = app.clients.made.back();

  // startHost closes the old client and raises the generation, so everything the old client
  // delivers afterwards is dropped.
  model.perform(MenuAction::startHost());
  EXPECT_TRUE(old->closed);
  EXPECT_EQ(model.link(), Link::looking());
  EXPECT_EQ(app.clients.made.size(), 2u);

  old->deliver(samples::status(samples::online()));
  old->deliver(ControlClient::Closed{"Closed"});
  // runReady runs both posted events. Each fails the generation check, so there is no miss and no
  // retry, and the new client is kept.
  app.main.runReady();
  EXPECT_EQ(model.link(), Link::looking());
  EXPECT_EQ(model.misses(), 0);
  EXPECT_EQ(model.lastState(), unpaired());
  EXPECT_TRUE(model.hasClient());
  EXPECT_TRUE(app.main.pendingDelays().empty()) << "a stale end scheduled a retry";

  // The replaced connection had delivered a status, so the new one failing
  // before its first status shows no host at once.
  app.close();
  EXPECT_EQ(model.link(), Link::noHost(HostAvailability::startable));
}

TEST(AppModelLink, NeedsApprovalKeepsLookingForAHostAtTheSlowPace) {
  AppFixture app;
  app.agent.afterRegister = HostAgent::Status::requiresApproval;
  auto& model = app.started();
  EXPECT_EQ(model.link(), Link::needsApproval());
  EXPECT_TRUE(app.agent.commands.empty());

  // A host started another way (by hand, or by the service manager) is
  // still looked for; failed connections keep the approval on screen.
  for (int i = 0; i < 3; ++i) {
    app.close();
    EXPECT_EQ(model.link(), Link::needsApproval());
    // Even the first miss waits 3000 ms, because the approval row forces the slow delay whatever
    // the miss count.
    EXPECT_EQ(app.main.pendingDelays(), std::vector<std::chrono::milliseconds>{3000ms});
    app.main.advance(3s);
    EXPECT_EQ(app.clients.made.size(), static_cast<std::size_t>(i + 2));
  }
  // Retries read the agent's status but never register again.
  EXPECT_EQ(app.agent.registrations, 1) << "waiting enabled the service behind the user's back";
  EXPECT_TRUE(app.agent.commands.empty());
  app.deliverStatus(unpaired());
  EXPECT_TRUE(model.link().as<Link::Connected>());
}

// Turned on outside the app (`systemctl --user enable`, without starting it):
// the slow retry reads the registration again, leaves the turned-off row and
// goes on looking for the host as after any launch, starting nothing itself.
TEST(AppModelLink, ServiceTurnedOnElsewhereLeavesTheTurnedOffRow) {
  AppFixture app;
  app.agent.afterRegister = HostAgent::Status::requiresApproval;
  auto& model = app.started();
  app.close();
  ASSERT_EQ(model.link(), Link::needsApproval());

  // The service is turned on behind the model's back; the next retry's reconnect reads it.
  app.agent.current = HostAgent::Status::enabled;
  app.main.advance(3s);
  EXPECT_EQ(model.link(), Link::looking());
  EXPECT_EQ(app.clients.made.size(), 2u);
  // Misses keep counting from the earlier close, so the no-host row, never the approval row,
  // appears during this loop.
  for (int i = 0; i < 3; ++i) {
    app.close();
    EXPECT_NE(model.link(), Link::needsApproval());
    app.main.advance(3s);
  }
  EXPECT_EQ(model.link(), Link::noHost(HostAvailability::startable));
  EXPECT_EQ(app.agent.registrations, 1);
  EXPECT_EQ(app.agent.turnOns, 0);
  EXPECT_TRUE(app.agent.commands.empty()) << "started without the user";
  app.deliverStatus(unpaired());
  EXPECT_TRUE(model.link().as<Link::Connected>());
}

TEST(AppModelLink, EqualStatusLeavesLinkObserversAloneButStillRunsItsSteps) {
  AppFixture app;
  // welcomed is preset so the first status neither pairs nor posts a welcome.
  app.defaults.booleans["welcomed"] = true;
  auto& model = app.started();
  int outdatedCalls = 0;
  model.setOnHostOutdated([&] { ++outdatedCalls; });
  app.deliverStatus(outdated());
  std::vector<Field> changes;
  model.observe([&](Field f) { changes.push_back(f); });
  // The equal status sets an equal link, so there is no link notice. Notes are still announced,
  // and the outdated hook again compares with the previous state.
  app.deliverStatus(outdated());
  EXPECT_EQ(std::count(changes.begin(), changes.end(), Field::link), 0);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), Field::notes), 1);
  EXPECT_EQ(outdatedCalls, 1);
}

TEST(AppModelStatus, OutdatedHookOncePerConnection) {
  AppFixture app;
  auto& model = app.started();
  int calls = 0;
  model.setOnHostOutdated([&] { ++calls; });
  app.deliverStatus(outdated());
  app.deliverStatus(outdated());
  EXPECT_EQ(calls, 1);
  // Online in between replaces lastState, so the next outdated status counts as a change.
  app.deliverStatus(samples::online());
  app.deliverStatus(outdated());
  EXPECT_EQ(calls, 2) << "leaving outdated and coming back is news";
  // The close clears lastState, and one second covers the quick retry.
  app.close();
  app.main.advance(1s);
  app.deliverStatus(outdated());
  EXPECT_EQ(calls, 3) << "a new connection starts afresh";
}

TEST(AppModelStatus, TheFirstStatusEverDecidesTheWelcome) {
  struct Case {
    const char* name;
    std::optional<bool> welcomedBefore;
    std::string bundle;  // relative to home
    DaemonState first;
    bool pairs;
  };
  // The second row pairs nothing because its first status is paired. The third pairs nothing
  // because that bundle location is not startable, and the fourth because welcomed was already
  // stored.
  const std::vector<Case> cases = {
      {"first run, unpaired, installed", std::nullopt, "/Applications/Kelvane.app", unpaired(),
       true},
      {"first run, already paired", std::nullopt, "/Applications/Kelvane.app", samples::online(),
       false},
      {"first run outside Applications", std::nullopt, "/Downloads/Kelvane.app", unpaired(), false},
      {"welcomed on an earlier launch", true, "/Applications/Kelvane.app", unpaired(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    app.bundle.location = app.home + c.bundle;
    if (c.welcomedBefore) app.defaults.booleans["welcomed"] = *c.welcomedBefore;
    auto& model = app.started();
    app.deliverStatus(c.first);
    // The flag is stored by the first status, so this second unpaired status welcomes in no row.
    app.deliverStatus(unpaired());  // a later unpaired status never welcomes
    EXPECT_TRUE(model.welcomed());
    EXPECT_EQ(app.defaults.booleans["welcomed"], true);
    const auto& requests = app.client().requests;
    // A welcome sends exactly one request, the pair.
    EXPECT_EQ(requests.size(), c.pairs ? 1u : 0u);
    const auto welcomes =
        std::count_if(app.notifier.posted.begin(), app.notifier.posted.end(),
                      [](const auto& p) { return p.title == core::welcomeNote.title; });
    EXPECT_EQ(welcomes, c.pairs ? 1 : 0);
    EXPECT_EQ(model.openPageForNextCode(), c.pairs);
  }
}

TEST(AppModelStatus, ApprovalPageOpensForTheNextCodeOnlyAndOnlyOnTheWeb) {
  AppFixture app;
  app.defaults.booleans["welcomed"] = true;
  auto& model = app.started();
  app.deliverStatus(unpaired());
  model.perform(MenuAction::connect());
  EXPECT_TRUE(model.openPageForNextCode());

  // A pairing status without a code keeps the flag raised and opens nothing.
  app.deliverStatus(DaemonState::pairing(samples::server));
  EXPECT_TRUE(model.openPageForNextCode()) << "no code yet";
  EXPECT_TRUE(app.opener.opened.empty());

  app.deliverStatus(DaemonState::pairing(samples::server, samples::code("ABCDEFGH")));
  EXPECT_FALSE(model.openPageForNextCode());
  // The fake opener records web pages as "web " followed by the address.
  EXPECT_EQ(app.opener.opened, std::vector<std::string>{"web https://kelvane.app/device"});

  // A host that is not ours could name any address: only web pages open.
  model.pair();
  auto hostile = samples::code("ABCDEFGH");
  hostile.verificationUrl = "file:///etc/passwd";
  app.deliverStatus(DaemonState::pairing(samples::server, hostile));
  EXPECT_FALSE(model.openPageForNextCode());
  EXPECT_EQ(app.opener.opened.size(), 1u);
}

TEST(AppModelActions, FailedRequestsSayWhatHappened) {
  struct Case {
    const char* name;
    std::string command;
    std::exception_ptr error;
    std::string expected;
    bool flagAfter;  // openPageForNextCode after the failure
  };
  // flagAfter: only a failed pair lowers the flag; other commands' failures leave the one raised
  // by the earlier pair.
  const std::vector<Case> cases = {
      {"host refuses pairing", "pair",
       std::make_exception_ptr(ControlClient::Failure::host(
           {"already_paired", "This computer is already connected to Kelvane."})),
       "This computer is already connected to Kelvane.", false},
      {"connection ends before the answer", "pair",
       std::make_exception_ptr(ControlClient::Failure::closed("Closed")),
       "The host is not running.", false},
      {"not connected yet", "cancel_pair",
       std::make_exception_ptr(ControlClient::Failure::notConnected()), "The host is not running.",
       true},
      {"any other error", "unpair", std::make_exception_ptr(std::runtime_error("Broken pipe")),
       "Broken pipe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    // The constructor reads the stored server address, which must reach the pair request as its
    // server field.
    app.defaults.strings["server"] = "https://staging.kelvane.app";
    auto& model = app.started();
    model.pair();  // raises the flag; its own request succeeds
    app.client().requests.back().done(nullptr);
    model.send(c.command);
    auto& request = app.client().requests.back();
    EXPECT_EQ(request.op, c.command);
    request.done(c.error);
    // The completion only posts; nothing changes until runReady.
    EXPECT_FALSE(model.actionError()) << "applied before reaching the main thread";
    app.main.runReady();
    EXPECT_EQ(model.actionError(), c.expected);
    EXPECT_EQ(model.openPageForNextCode(), c.flagAfter);
    EXPECT_EQ(app.client().requests.front().fields,
              (core::ControlFields{{"server", "https://staging.kelvane.app"}}));
  }
}

TEST(AppModelActions, LocalFailuresAndWhatClearsThem) {
  AppFixture app;
  auto& model = app.make();

  // With make() no client exists, so cancel fails locally without sending.
  model.perform(MenuAction::cancel());
  EXPECT_EQ(model.actionError(), "The host is not running.") << "no client: nothing sent";

  model.perform(MenuAction::openStudio());
  EXPECT_EQ(model.actionError(), "Roblox Studio is not installed.");
  app.opener.applications[std::string(studioBundleId)] = "/Applications/RobloxStudio.app";
  model.perform(MenuAction::openStudio());
  EXPECT_FALSE(model.actionError());
  EXPECT_EQ(app.opener.opened.back(), "launch /Applications/RobloxStudio.app");

  model.showLog();
  EXPECT_EQ(model.actionError(), "The host has not written a log yet.");
  std::filesystem::create_directories(app.paths.logs);
  std::ofstream(app.paths.logs + "/studio-host.log") << "{}\n";
  // showLog is not a menu action, so the earlier error stays even though the log now opens.
  model.showLog();
  EXPECT_EQ(model.actionError(), "The host has not written a log yet.")
      << "showing the log does not clear an earlier error";
  EXPECT_EQ(app.opener.opened.back(), "reveal " + app.paths.logs + "/studio-host.log");
  app.opener.applications[std::string(logViewerBundleId)] = "viewer";
  model.showLog();
  EXPECT_EQ(app.opener.opened.back(), "open " + app.paths.logs + "/studio-host.log with viewer");

  // setEnabled throws this text, and the read-back keeps opensAtLogin false.
  app.loginItem.failure = "Autostart folder is read-only.";
  model.setOpensAtLogin(true);
  EXPECT_EQ(model.actionError(), "Autostart folder is read-only.");
  EXPECT_FALSE(model.opensAtLogin());
  app.loginItem.failure.reset();
  model.setOpensAtLogin(true);
  EXPECT_TRUE(model.opensAtLogin());
}

TEST(AppModelActions, MenuActionsReachTheirTargets) {
  AppFixture app;
  auto& model = app.started();
  model.perform(MenuAction::getStudio());
  model.perform(MenuAction::showSetupSteps("https://kelvane.app/setup/host_1"));
  // A non-web address is dropped, so only the two web pages are recorded.
  model.perform(MenuAction::showSetupSteps("kelvane-evil:run"));
  EXPECT_EQ(app.opener.opened, (std::vector<std::string>{"web " + std::string(core::studioDownload),
                                                         "web https://kelvane.app/setup/host_1"}));

  app.agent.commands.clear();
  model.perform(MenuAction::startHost());
  EXPECT_EQ(app.agent.commands, std::vector<std::string>{"kickstart"});
  EXPECT_EQ(app.clients.made.size(), 2u);
}

// The service the user turned off waits for their approval; here the row's
// own action is that approval: the service is enabled again and started.
TEST(AppModelActions, TurningTheServiceOnEnablesAndStartsIt) {
  AppFixture app;
  app.agent.afterRegister = HostAgent::Status::requiresApproval;
  auto& model = app.started();
  ASSERT_EQ(model.link(), Link::needsApproval());
  // The approval row's primary action is what the menu would perform.
  const auto approve = core::summarize(model.link(), app.wallNow).primary;
  ASSERT_TRUE(approve);

  // Enabling fails: the reason shows and the approval stays.
  app.agent.turnOnFails = true;
  model.perform(approve->action);
  EXPECT_EQ(model.actionError(), "The host could not be turned on.");
  EXPECT_EQ(model.link(), Link::needsApproval());
  EXPECT_TRUE(app.agent.commands.empty());

  app.agent.turnOnFails = false;
  model.perform(approve->action);
  EXPECT_FALSE(model.actionError());
  EXPECT_EQ(app.agent.registrations, 1);
  // turnOns counts the failed attempt too, giving two; registration happened once, at start.
  EXPECT_EQ(app.agent.turnOns, 2);
  EXPECT_EQ(app.agent.current, HostAgent::Status::enabled);
  EXPECT_EQ(app.agent.commands, std::vector<std::string>{"kickstart"});
  EXPECT_EQ(model.link(), Link::looking());
  EXPECT_EQ(app.clients.made.size(), 2u);
}

TEST(AppModelActions, CopyCodeOnlyWhileACodeShows) {
  AppFixture app;
  auto& model = app.started();
  app.deliverStatus(unpaired());
  model.copyCode();
  // An unpaired link shows no code, so the clipboard stays untouched.
  EXPECT_FALSE(app.clipboard.text);
  app.deliverStatus(DaemonState::pairing(samples::server, samples::code("ABCDEFGH")));
  model.copyCode();
  EXPECT_EQ(app.clipboard.text, core::summarize(model.link(), app.wallNow).code);
  EXPECT_TRUE(app.clipboard.text);
}

TEST(AppModelPermissions, AskPromptsOnceThenOpensSettings) {
  AppFixture app;
  auto& model = app.make();
  model.ask(Permission::accessibility);
  model.ask(Permission::accessibility);
  model.ask(Permission::screenRecording);
  // The second accessibility ask opens the settings page instead of prompting, while screen
  // recording, asked for the first time, still prompts.
  EXPECT_EQ(
      app.permissions.shown,
      (std::vector<std::string>{"prompt 1",
                                "settings x-apple.systempreferences:com.apple.preference.security?"
                                "Privacy_Accessibility",
                                "prompt 0"}));
}

TEST(AppModelPermissions, NewlyGrantedPermissionRestartsALiveViewHostOnce) {
  struct Case {
    const char* name;
    bool connected;
    bool liveView;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"connected with live view", true, true, true},
      {"connected without live view", true, false, false},
      {"not connected", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    app.agent.current = HostAgent::Status::enabled;
    app.permissions.missing = {Permission::screenRecording, Permission::accessibility};
    app.defaults.booleans["welcomed"] = true;
    auto& model = app.started();
    // Commands from start are cleared so only a restart is counted.
    app.agent.commands.clear();
    if (c.connected) app.deliverStatus(samples::online(), c.liveView);
    app.permissions.missing = {Permission::accessibility};
    // Called twice: the second call finds nothing newly granted, so there is at most one restart.
    model.refreshPermissions();
    model.refreshPermissions();
    EXPECT_EQ(model.missing(), std::vector<Permission>{Permission::accessibility});
    EXPECT_EQ(app.agent.commands.size(), c.restarts ? 1u : 0u);
  }
}

TEST(AppModelNotes, PostingAsksFirstAndLogsFailures) {
  AppFixture app;
  auto& model = app.make();
  model.postNote("One", "first");
  model.postNote("Two", "second");
  app.main.runReady();
  ASSERT_EQ(app.notifier.posted.size(), 2u);
  // Identifiers differ per note and are 36 characters long, as randomUuid builds them.
  EXPECT_NE(app.notifier.posted[0].identifier, app.notifier.posted[1].identifier);
  EXPECT_EQ(app.notifier.posted[0].identifier.size(), 36u);

  // A refused grant drops Three silently; a thrown failure drops Four and logs it.
  app.notifier.grant = false;
  model.postNote("Three", "");
  app.notifier.grant = true;
  app.notifier.failure = "No notification service.";
  model.postNote("Four", "");
  app.main.runReady();
  EXPECT_EQ(app.notifier.posted.size(), 2u);
  EXPECT_TRUE(app.log.has("Could not post Four: No notification service."));
}

TEST(AppModelDerived, AccountAndServerHostOnlyForAPairedHost) {
  AppFixture app;
  auto& model = app.started();
  // A server text with no host comes back unchanged from serverHost, while the account still shows
  // for this paired state.
  auto status = samples::status(DaemonState::paired("not a url", "h", HostSnapshot::connecting(0)));
  status.account = samples::account("ada", std::nullopt);
  app.deliver(status);
  EXPECT_EQ(model.serverHost(), "not a url");
  EXPECT_EQ(model.account(), status.account);

  app.deliverStatus(samples::online());
  EXPECT_EQ(model.serverHost(), "kelvane.app");
  app.deliverStatus(unpaired());
  // Neither value is given once the host is unpaired.
  EXPECT_FALSE(model.serverHost());
  EXPECT_FALSE(model.account());
}

TEST(AppModelLifetime, WorkArrivingAfterTheModelIsGoneDoesNothing) {
  AppFixture app;
  app.started();
  auto client = app.clients.made.back();
  client->deliver(ControlClient::Closed{"Closed"});
  // The model is destroyed after a close was delivered but before its posted event and any retry
  // run. Advancing ten seconds makes no new client because the weak handle is gone.
  app.model.reset();
  app.main.advance(10s);
  EXPECT_EQ(app.clients.made.size(), 1u);
}

}  // namespace
}  // namespace kelvane::app::model
