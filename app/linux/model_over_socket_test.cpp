// The app's model over real control clients and the host's real control
// server, with a fake daemon behind the server.

#include <gtest/gtest.h>

#include "app/linux/testing/linux_fakes.h"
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

TEST(ModelOverSocket, FollowsTheHostAndReportsItsRefusals) {
  // Declared first, ended last: the client threads post to it.
  testing::PumpScheduler main;
  foundation::testing::AsyncTestRunner runner;
  testing::TempFolder temp;
  core::HostPaths paths;
  paths.logs = temp / "logs";
  paths.control = temp / "control.sock";
  paths.controlToken = temp / "control.token";
  auto handler = std::make_shared<foundation::testing::FakeControlHandler>(runner.executor());
  handler->state = 7;
  auto server =
      runner.run(foundation::ControlServer::serve(paths.control, paths.controlToken, handler));

  model::CoreControlClientFactory clients(runner.executor());
  model::testing::FakeAgent agent;
  model::testing::FakeLoginItem loginItem;
  model::testing::MemoryDefaults defaults;
  defaults.booleans["welcomed"] = true;
  model::testing::FakeNotifier notifier;
  model::testing::FakeOpener opener;
  model::testing::FakeClipboard clipboard;
  model::testing::FakePermissions permissions;
  model::testing::CapturingLog log;
  auto model = std::make_unique<model::AppModel>(model::AppPorts{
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
      .bundle = {.location = temp / "Applications/Kelvane.app"},
      .home = temp.path,
      .paths = paths,
  });
  model->start();
  ASSERT_TRUE(main.pumpUntil([&] {
    const auto* connected = model->link().as<Link::Connected>();
    return connected && connected->status.pid == 7;
  }));

  handler->failWith("pair", std::make_exception_ptr(foundation::ControlError(
                                foundation::ControlError::Code::alreadyPairing,
                                "A pairing is already under way.")));
  model->pair();
  ASSERT_TRUE(main.pumpUntil([&] { return model->actionError().has_value(); }));
  EXPECT_EQ(model->actionError(), "A pairing is already under way.");
  EXPECT_FALSE(model->openPageForNextCode());

  runner.run(server->close());
  ASSERT_TRUE(main.pumpUntil([&] { return model->link().as<Link::NoHost>() != nullptr; }));
  EXPECT_FALSE(model->hasClient());
  model.reset();
}

}  // namespace
}  // namespace kelvane::app::linux
