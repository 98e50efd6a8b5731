/*
 * Production implementations of the daemon's Studio wiring and controller factory.
 * BuiltInStudioWiring starts a LocalStudio over a StudioMcp client it keeps for closing, detects
 * sign-in from Studio's log folder, and offers no live view. It also answers install and setting
 * checks by reading the process environment and the user's home folder at each call.
 * builtInControllerFactory turns each ControllerSettings into a new LocalController, wrapped in
 * LocalControllerHandler, which passes every RunningHandler call straight through to it.
 */
#include "host/daemon/daemon_wiring.h"

#include "core/host_paths.h"
#include "core/studio_issue.h"
#include "host/controller/local_controller.h"
#include "host/studio/local_studio.h"
#include "host/studio/studio_install.h"
#include "host/studio/studio_log_sign_in.h"
#include "host/studio/studio_mcp.h"

namespace kelvane::host::daemon {

namespace asio = boost::asio;

namespace {

// The Studio bridge of this build: Studio's MCP server through the daemon's
// own client, Studio's logs and settings in the user's home. The capture
// program's driver is not part of this build, so there is no live view.
class BuiltInStudioWiring final : public StudioWiring {
 public:
  explicit BuiltInStudioWiring(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Each call builds a new MCP client and replaces mcp_, so closeStudio reaches only the most
  // recent one. The client identifies itself as "kelvane-studio-host" with the daemon's version.
  std::shared_ptr<studio::StudioPort> makeStudio(
      std::string version, std::shared_ptr<foundation::HostLog> log) override {
    // Looked up again at every start, so a Studio installed later is found.
    studio::StudioMcp::Command command =
        []() -> asio::awaitable<std::optional<studio::ProcessCommand>> {
      co_return studio::StudioInstall::mcp(studio::StudioInstall::processEnvironment());
    };
    // Kept here as well as inside LocalStudio, so closeStudio can close the client the Studio port
    // uses.
    mcp_ =
        studio::StudioMcp::create(executor_, std::move(command),
                                  studio::StudioMcp::Client{"kelvane-studio-host", version}, log);
    studio::LocalStudio::Options options;
    options.start.log = std::move(log);
    return std::make_shared<studio::LocalStudio>(mcp_, std::move(options));
  }
  asio::awaitable<void> closeStudio() override {
    // Does nothing if makeStudio was never called.
    if (mcp_) co_await mcp_->close();
  }
  std::optional<std::string> locateView() override { return std::nullopt; }
  std::shared_ptr<studio::ViewPort> makeView(std::string, std::string) override { return nullptr; }
  asio::awaitable<void> shutdownView() override { co_return; }
  std::shared_ptr<studio::SignInPort> makeSignIn(std::string logFolder) override {
    return std::make_shared<studio::StudioLogSignIn>(executor_, std::move(logFolder));
  }
  // The environment is read afresh on each check, so installing or removing Studio changes the
  // answer without restarting the daemon.
  bool mcpCommandExists() override {
    return studio::StudioInstall::mcp(studio::StudioInstall::processEnvironment()).has_value();
  }
  bool studioAppExists() override {
    return studio::StudioInstall::app(studio::StudioInstall::processEnvironment()).has_value();
  }
  // Reads this user's MCP setting from Studio's data under the user's home folder.
  bool mcpSettingOff(const std::string& robloxUserId) override {
    return core::StudioMcpSetting::isOff(robloxUserId, core::userHomeFolder());
  }
  std::string computerName() override { return studio::computerName(); }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<studio::StudioMcp> mcp_;
};

// The operations controller as the daemon holds it.
class LocalControllerHandler final : public RunningHandler {
 public:
  explicit LocalControllerHandler(std::shared_ptr<controller::LocalController> controller)
      : controller_(std::move(controller)) {}

  // These methods are not coroutines: each returns the controller's awaitable unchanged, so the
  // controller's work starts only when the caller awaits it.
  asio::awaitable<service::TunnelResponse> handle(service::TunnelRequest request) override {
    return controller_->handle(std::move(request));
  }
  asio::awaitable<std::vector<service::StudioHostCapability>> capabilities() override {
    return controller_->capabilities();
  }
  asio::awaitable<void> allowInputs(std::vector<std::string> origins) override {
    return controller_->allowInputs(std::move(origins));
  }
  asio::awaitable<void> stopAll() override { return controller_->stopAll(); }
  asio::awaitable<service::BusyEditors> busyEditors() override {
    return controller_->busyEditors();
  }
  asio::awaitable<std::vector<core::StudioWork>> work() override { return controller_->work(); }

 private:
  std::shared_ptr<controller::LocalController> controller_;
};

}  // namespace

std::shared_ptr<StudioWiring> builtInStudioWiring(asio::any_io_executor executor) {
  return std::make_shared<BuiltInStudioWiring>(std::move(executor));
}

ControllerFactory builtInControllerFactory() {
  return [](ControllerSettings settings) -> std::shared_ptr<RunningHandler> {
    // Seven settings go through the constructor, and the optional ones are assigned afterward; a
    // settings field that is not copied here never reaches the controller.
    controller::ControllerOptions options(settings.controlToken, settings.profileId,
                                          settings.studio, settings.placesDir, settings.inputsDir,
                                          settings.view, settings.launch);
    options.readyTimeoutMs = settings.readyTimeoutMs;
    options.signIn = settings.signIn;
    options.now = settings.now;
    options.onWork = settings.onWork;
    options.onEditorFreed = settings.onEditorFreed;
    options.onDeadlineMissed = settings.onDeadlineMissed;
    // Each call of the factory builds a fresh LocalController on the executor taken from the
    // settings.
    return std::make_shared<LocalControllerHandler>(
        std::make_shared<controller::LocalController>(settings.executor, std::move(options)));
  };
}

}  // namespace kelvane::host::daemon
