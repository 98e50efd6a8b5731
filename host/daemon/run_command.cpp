/*
 * Runs the host in this process: it builds a log and daemon options, starts the Daemon, waits
 * until it stops, and returns the exit status. The wiring it passes wraps the built-in Studio
 * wiring and swaps in a NativeView-driven capture view. Start failures become a printed message
 * and status 1, except a second start under the service manager, which is status 0. While the
 * daemon runs, SIGINT, SIGTERM and SIGHUP each spawn a stop, and the log is closed on every path
 * before returning.
 */
#include "host/daemon/run_command.h"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host/daemon/daemon.h"
#include "host/daemon/signals.h"
#include "host/foundation/control_request.h"
#include "host/studio/native_view.h"

namespace kelvane::host::daemon {

namespace asio = boost::asio;

namespace {

// The built-in wiring, with the capture program driven by NativeView.
class RunningStudioWiring final : public StudioWiring {
 public:
  // Everything except the view is delegated to the built-in wiring; the kept environment only
  // serves to locate the capture program.
  RunningStudioWiring(asio::any_io_executor executor, core::Environment environment)
      : executor_(executor),
        environment_(std::move(environment)),
        inner_(builtInStudioWiring(executor)) {}

  std::shared_ptr<studio::StudioPort> makeStudio(
      std::string version, std::shared_ptr<foundation::HostLog> log) override {
    return inner_->makeStudio(std::move(version), std::move(log));
  }
  asio::awaitable<void> closeStudio() override { co_await inner_->closeStudio(); }

  std::optional<std::string> locateView() override { return studio::locateView(environment_); }
  std::shared_ptr<studio::ViewPort> makeView(std::string command,
                                             std::string temporaryFolder) override {
    studio::NativeView::Options options;
    options.command = std::move(command);
    options.temporaryFolder = std::move(temporaryFolder);
    // Only the newest view is kept, so a later makeView replaces the one that shutdownView would
    // otherwise shut down.
    view_ = studio::NativeView::create(executor_, std::move(options));
    return view_;
  }
  asio::awaitable<void> shutdownView() override {
    // With no view ever made, there is nothing to shut down and this returns at once.
    if (view_) co_await view_->shutdown();
  }

  std::shared_ptr<studio::SignInPort> makeSignIn(std::string logFolder) override {
    return inner_->makeSignIn(std::move(logFolder));
  }
  bool mcpCommandExists() override { return inner_->mcpCommandExists(); }
  bool studioAppExists() override { return inner_->studioAppExists(); }
  bool mcpSettingOff(const std::string& robloxUserId) override {
    return inner_->mcpSettingOff(robloxUserId);
  }
  std::string computerName() override { return inner_->computerName(); }

 private:
  asio::any_io_executor executor_;
  core::Environment environment_;
  std::shared_ptr<StudioWiring> inner_;
  std::shared_ptr<studio::NativeView> view_;
};

asio::awaitable<void> stopDaemon(std::shared_ptr<Daemon> daemon) {
  try {
    co_await daemon->stop();
  } catch (...) {
    // stop() finishes on its own; a failure here has nobody to tell.
  }
}

}  // namespace

std::shared_ptr<StudioWiring> runningStudioWiring(asio::any_io_executor executor,
                                                  core::Environment environment) {
  return std::make_shared<RunningStudioWiring>(std::move(executor), std::move(environment));
}

asio::awaitable<int> runCommand(const CommandContext& context, core::HostPaths paths,
                                HostOptions options, std::string server) {
  const Console& console = context.console;
  auto log = std::make_shared<foundation::HostLog>(
      paths.logs, !options.service,
      options.debug ? foundation::LogLevel::debug : foundation::LogLevel::info);

  DaemonOptions daemonOptions(context.version, paths, log, server);
  daemonOptions.launch = options.launch;
  daemonOptions.wiring = runningStudioWiring(context.executor, context.environment);
  // Only an interactive run gets this notice; under the service manager a busy home is waited out
  // silently.
  if (!options.service) {
    daemonOptions.onHomeBusy = [console] {
      console.printErr(
          "A pairing or unpairing is under way in another command; the host starts once it has "
          "ended.");
    };
  }

  std::shared_ptr<Daemon> daemon;
  int status = 0;
  try {
    daemon = co_await Daemon::start(std::move(daemonOptions));
  } catch (const foundation::AlreadyRunning&) {
    // A second start by the service manager is no failure: one host runs.
    if (!options.service)
      console.printErr("The host is already running. See `Kelvane host status`.");
    // For example, a service start that finds a host already running returns 0 and prints nothing,
    // while the same from a terminal prints the hint and returns 1.
    status = options.service ? 0 : 1;
  } catch (const std::exception& e) {
    log->error("The host could not start", {{"error", std::string(e.what())}});
    console.printErr(std::string("The host could not start: ") + e.what());
    status = 1;
  }

  // A failed start leaves daemon null, so control falls straight through to closing the log with
  // the status set above.
  if (daemon) {
    if (!options.service && daemon->state().as<core::DaemonState::Unpaired>()) {
      console.printErr(
          "Not paired yet. Run `Kelvane host pair` in another terminal, or choose Connect in the "
          "menu.");
    }
    auto executor = context.executor;
    // The handler runs on an executor thread and must not wait, so it only spawns a stop; every
    // further signal spawns another stop of the same daemon.
    SignalHandlers stops(executor, {SIGINT, SIGTERM, SIGHUP}, [executor, daemon] {
      asio::co_spawn(executor, stopDaemon(daemon), asio::detached);
    });
    // However the daemon stopped, by signal or by a shutdown request, the run counts as
    // successful.
    co_await daemon->waitUntilStopped();
    status = 0;
  }
  log->close();
  co_return status;
}

}  // namespace kelvane::host::daemon
