/*
 * Builds one AppModel over the fakes for tests. The fakes are fields here, so a test can script
 * them before make() and inspect them afterwards. The constructor creates a unique temporary
 * folder and places the home, bundle and host paths inside it. deliver() feeds an event to the
 * newest control connection and then runs the virtual main thread.
 */
#pragma once

// One AppModel over fakes, with a bundle in ~/Applications and a host folder
// of its own, for the model's tests.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/model/app_model.h"
#include "app/model/testing/fakes.h"
#include "status_samples.h"

namespace kelvane::app::model::testing {

class AppFixture {
 public:
  AppFixture() {
    char pattern[] = "/tmp/kelvane-app-test-XXXXXX";
    // mkdtemp fills in the X's and creates the folder, so fixtures that run side by side get
    // separate roots.
    root = mkdtemp(pattern);
    home = root + "/home";
    bundle.location = home + "/Applications/Kelvane.app";
    bundle.shortVersion = "1.2.0";
    bundle.build = "120";
    paths.home = root + "/host";
    paths.logs = root + "/host/logs";
    paths.control = root + "/host/control.sock";
    paths.controlToken = root + "/host/control.token";
  }
  ~AppFixture() {
    // The model is reset before the folder is removed; as the last member it would otherwise be
    // destroyed only after the body had deleted its files.
    model.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  AppModel& make() {
    // The clock and host-problem lambdas read the fields at each call, so a test can change
    // wallNow or hostProblem after make().
    model = std::make_unique<AppModel>(AppPorts{
        .main = main,
        .now = [this] { return wallNow; },
        .clients = clients,
        .agent = agent,
        .loginItem = loginItem,
        .defaults = defaults,
        .notifier = notifier,
        .opener = opener,
        .clipboard = clipboard,
        .permissions = permissions,
        .log = log,
        .bundle = bundle,
        .home = home,
        .paths = paths,
        .hostProblem = [this] { return hostProblem; },
    });
    return *model;
  }

  // A launched model whose first client exists; nothing delivered yet.
  AppModel& started() {
    make();
    model->start();
    return *model;
  }

  // Returns the newest connection the model made, so at least one must exist.
  FakeConnection& client() { return clients.last(); }
  void deliver(core::ControlClient::Event event) {
    client().deliver(std::move(event));
    // Runs the work that is due now, so anything the event posted to the main thread takes effect
    // before the test checks.
    main.runReady();
  }
  void deliverStatus(core::DaemonState state, bool liveView = false) {
    auto status = core::samples::status(std::move(state));
    status.liveView = liveView;
    deliver(status);
  }
  void close() { deliver(core::ControlClient::Closed{"Closed"}); }

  std::string root;
  std::string home;
  BundleInfo bundle;
  core::HostPaths paths;
  // What the model is told keeps the host from starting.
  std::optional<std::string> hostProblem;
  std::chrono::system_clock::time_point wallNow =
      std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

  VirtualScheduler main;
  FakeClients clients;
  FakeAgent agent;
  FakeLoginItem loginItem;
  MemoryDefaults defaults;
  FakeNotifier notifier;
  FakeOpener opener;
  FakeClipboard clipboard;
  FakePermissions permissions;
  CapturingLog log;
  std::unique_ptr<AppModel> model;
};

}  // namespace kelvane::app::model::testing
