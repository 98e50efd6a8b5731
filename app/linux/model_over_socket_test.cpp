// The app's model over real control clients and the host's real control
// server, with a fake daemon behind the server.

#include <gtest/gtest.h>

#include <optional>

#include "app/linux/desktop_files.h"
#include "app/linux/testing/linux_fakes.h"
#include "app/linux/user_services.h"
#include "app/model/app_model.h"
#include "app/model/control_clients.h"
#include "app/model/testing/fakes.h"
#include "async_test_runner.h"
#include "fake_control_handler.h"
#include "host/foundation/control_server.h"

namespace kelvane::app::linux {
namespace {

namespace foundation = host::foundation;
using core::Link;

// The model's ports that these tests leave alone, as fakes.
struct QuietPorts {
  model::testing::FakeLoginItem loginItem;
  model::testing::MemoryDefaults defaults;
  model::testing::FakeNotifier notifier;
  model::testing::FakeOpener opener;
  model::testing::FakeClipboard clipboard;
  model::testing::FakePermissions permissions;
  model::testing::CapturingLog log;

  // Presets the "welcomed" boolean in the memory defaults before any model built here reads it.
  QuietPorts() { defaults.booleans["welcomed"] = true; }

  std::unique_ptr<model::AppModel> model(model::MainScheduler& main,
                                         model::ControlClientFactory& clients,
                                         model::HostAgent& agent, const std::string& home,
                                         const core::HostPaths& paths) {
    // The bundle location is placed under the given home, so a test that passes a temporary home
    // gets a bundle path inside its own folder.
    return std::make_unique<model::AppModel>(model::AppPorts{
        .main = main,
        .now = [] { return std::chrono::system_clock::now(); },
        .clients = clients,
        .agent = agent,
        .loginItem = loginItem,
        .defaults = defaults,
        .notifier = notifier,
        .opener = opener,
        .clipboard = clipboard,
        .permissions = permissions,
        .log = log,
        .bundle = {.location = home + "/Applications/Kelvane.app"},
        .home = home,
        .paths = paths,
    });
  }
};

// Puts the logs, the control socket and its token inside the test's own folder, so the server and
// the model meet on the same socket and tests never share one.
core::HostPaths hostPaths(const testing::TempFolder& temp) {
  core::HostPaths paths;
  paths.logs = temp / "logs";
  paths.control = temp / "control.sock";
  paths.controlToken = temp / "control.token";
  return paths;
}

TEST(ModelOverSocket, FollowsTheHostAndReportsItsRefusals) {
  // Declared first, ended last: the client threads post to it.
  testing::PumpScheduler main;
  foundation::testing::AsyncTestRunner runner;
  testing::TempFolder temp;
  const core::HostPaths paths = hostPaths(temp);
  auto handler = std::make_shared<foundation::testing::FakeControlHandler>(runner.executor());
  // The fake handler's state is what the model reads back as the host's pid. Waiting for pid 7
  // therefore shows that the status really came from this server.
  handler->state = 7;
  auto server =
      runner.run(foundation::ControlServer::serve(paths.control, paths.controlToken, handler));

  model::CoreControlClientFactory clients(runner.executor());
  model::testing::FakeAgent agent;
  QuietPorts ports;
  auto model = ports.model(main, clients, agent, temp.path, paths);
  model->start();
  ASSERT_TRUE(main.pumpUntil([&] {
    const auto* connected = model->link().as<Link::Connected>();
    return connected && connected->status.pid == 7;
  }));

  // The next pair request fails with an alreadyPairing control error. The model must show that
  // error's message as its action error and must not arrange to open the page for the next code.
  handler->failWith("pair", std::make_exception_ptr(foundation::ControlError(
                                foundation::ControlError::Code::alreadyPairing,
                                "A pairing is already under way.")));
  model->pair();
  ASSERT_TRUE(main.pumpUntil([&] { return model->actionError().has_value(); }));
  EXPECT_EQ(model->actionError(), "A pairing is already under way.");
  EXPECT_FALSE(model->openPageForNextCode());

  // Closing the server must move the model to NoHost and make it drop its client.
  runner.run(server->close());
  ASSERT_TRUE(main.pumpUntil([&] { return model->link().as<Link::NoHost>() != nullptr; }));
  EXPECT_FALSE(model->hasClient());
  // Ends the model explicitly while the server, runner and scheduler it talks to are still alive.
  model.reset();
}

// The host's service, turned off by the user (`systemctl --user disable`),
// with the service manager as a recorder.
struct TurnedOffService {
  // Registers the agent first, then removes its wants link the way `systemctl --user disable`
  // would. Clearing the recorded commands afterwards means tests see only what happens next.
  explicit TurnedOffService(const testing::TempFolder& temp)
      : agent(temp / "config", temp / "home/Applications/Kelvane.app/Kelvane", manager) {
    agent.registerAgent();
    std::filesystem::remove(agent.wantsLink());
    manager.commands.clear();
  }
  // Declared before agent, so the manager already exists when the agent is built with a reference
  // to it.
  testing::RecordingRunner manager;
  SystemdUserAgent agent;
};

TEST(ModelOverSocket, TurnedOffServiceIsTurnedOnAndStartedByItsRow) {
  const std::string unit(hostUnitName);
  const std::vector<std::string> reload = {"systemctl", "--user", "daemon-reload"};
  const std::vector<std::string> start = {"systemctl", "--user", "start", unit};
  // Disabled; or registered by another copy of the app, with its login entry
  // then switched off in the desktop's startup list.
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "another copy, login entry switched off" : "disabled");
    testing::PumpScheduler main;
    foundation::testing::AsyncTestRunner runner;
    testing::TempFolder temp;
    TurnedOffService service(temp);
    const std::string entry = temp / "config/autostart/" + std::string(hostStarterEntryName);
    // Set only in the moved case: a second agent with a different executable, sharing the same
    // config folder and recorder.
    std::optional<SystemdUserAgent> elsewhere;
    if (moved) {
      elsewhere.emplace(temp / "config", temp / "home/Applications/Kelvane-old.app/Kelvane",
                        service.manager);
      elsewhere->turnOn();
      // The starter entry is overwritten with its usual text plus a line that switches it off, as
      // the desktop's startup list would leave it.
      testing::writeText(entry, hostStarterEntryText() + "X-GNOME-Autostart-enabled=false\n");
      service.manager.commands.clear();
    }
    // Snapshot of the entry, used to prove that starting the model does not rewrite it.
    const auto entryBefore = readFile(entry);
    model::CoreControlClientFactory clients(runner.executor());
    QuietPorts ports;
    auto model = ports.model(main, clients, service.agent, temp / "home", hostPaths(temp));
    model->start();
    ASSERT_EQ(model->link(), Link::needsApproval());
    // Starting may at most reload the service manager, and only in the moved case; it must never
    // start or enable anything.
    EXPECT_EQ(service.manager.commands, moved ? std::vector<std::vector<std::string>>{reload}
                                              : std::vector<std::vector<std::string>>{})
        << "turned on behind the user's back";
    EXPECT_EQ(readFile(entry), entryBefore);

    // The row's primary action must be "Turn On". Performing it must point the wants link at this
    // agent's unit and restore the entry's plain text without the switched-off line. It must also
    // run a reload followed by a start and leave the model looking for the host.
    const auto row = core::summarize(model->link(), std::chrono::system_clock::now());
    ASSERT_TRUE(row.primary);
    EXPECT_EQ(row.primary->label, "Turn On");
    service.manager.commands.clear();
    model->perform(row.primary->action);
    EXPECT_EQ(std::filesystem::read_symlink(service.agent.wantsLink()).string(),
              service.agent.unitPath());
    EXPECT_EQ(service.agent.status(), model::HostAgent::Status::enabled);
    EXPECT_EQ(readFile(entry), hostStarterEntryText());
    EXPECT_EQ(service.manager.commands, (std::vector<std::vector<std::string>>{reload, start}));
    EXPECT_EQ(model->link(), Link::looking());
    model.reset();
  }
}

// The service stays off throughout; the model must still connect to a host that was started by
// hand, through its retry timer alone.
TEST(ModelOverSocket, HostStartedAnotherWayIsFoundWhileTheServiceIsOff) {
  testing::PumpScheduler main;
  foundation::testing::AsyncTestRunner runner;
  testing::TempFolder temp;
  TurnedOffService service(temp);
  const core::HostPaths paths = hostPaths(temp);
  model::CoreControlClientFactory clients(runner.executor());
  QuietPorts ports;
  auto model = ports.model(main, clients, service.agent, temp / "home", paths);
  model->start();
  ASSERT_EQ(model->link(), Link::needsApproval());
  // No host yet: the first connection ends and a retry is due.
  ASSERT_TRUE(main.pumpUntil([&] { return main.liveTimer() != nullptr; }));

  // Then a host started by hand (`Kelvane host run`).
  auto handler = std::make_shared<foundation::testing::FakeControlHandler>(runner.executor());
  handler->state = 9;
  auto server =
      runner.run(foundation::ControlServer::serve(paths.control, paths.controlToken, handler));
  // Retry timers never fire by themselves here. Each attempt cancels the live timer, so liveTimer
  // cannot return it again, and runs its work by hand. It then pumps until the model connects or
  // arms a new retry, and gives up after five tries.
  for (int attempt = 0; attempt < 5 && !model->link().as<Link::Connected>(); ++attempt) {
    auto retry = main.liveTimer();
    ASSERT_TRUE(retry) << "stopped looking for a host";
    retry->cancel();
    retry->work();
    main.pumpUntil(
        [&] { return model->link().as<Link::Connected>() || main.liveTimer() != nullptr; });
  }
  const auto* connected = model->link().as<Link::Connected>();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->status.pid, 9);
  // Finding a host this way must not send any command to the service manager.
  EXPECT_TRUE(service.manager.commands.empty());
  model.reset();
  runner.run(server->close());
}

}  // namespace
}  // namespace kelvane::app::linux
