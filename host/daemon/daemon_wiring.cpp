#include "host/daemon/daemon_wiring.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/error.h"
#include "host/controller/local_controller.h"

namespace kelvane::host::daemon {

namespace asio = boost::asio;

namespace {

// Stand-ins for the Studio bridge until it joins this build: Studio counts
// as not installed, nothing is listed, no sign-in is known, no live view.
class AbsentStudio final : public studio::StudioPort {
 public:
  asio::awaitable<std::vector<studio::OpenStudio>> studios() override {
    throw unreachable();
    co_return std::vector<studio::OpenStudio>{};
  }
  asio::awaitable<std::optional<studio::StudioIdentity>> identify(std::string) override {
    throw unreachable();
    co_return std::nullopt;
  }
  asio::awaitable<std::vector<core::JSON>> tools() override {
    throw unreachable();
    co_return std::vector<core::JSON>{};
  }
  asio::awaitable<core::JSON> call(std::string, core::JSON, std::chrono::milliseconds) override {
    throw unreachable();
    co_return core::JSON();
  }
  void openPlace(const std::string&, const std::string&) override {
    throw core::Error("studio_not_installed", "Roblox Studio is not installed.");
  }
  asio::awaitable<void> openFile(std::string) override {
    throw core::Error("studio_not_installed", "Roblox Studio is not installed.");
    co_return;
  }
  asio::awaitable<int> closeLaunch(studio::StudioLaunch) override { co_return 0; }

 private:
  static studio::StudioMcpError unreachable() {
    return studio::StudioMcpError(studio::StudioMcpError::Kind::unavailable,
                                  "Studio's MCP server is not reachable from this build.");
  }
};

class AbsentSignIn final : public studio::SignInPort {
 public:
  asio::awaitable<std::optional<studio::SignInMark>> latest() override { co_return std::nullopt; }
};

class BuiltInStudioWiring final : public StudioWiring {
 public:
  std::shared_ptr<studio::StudioPort> makeStudio(std::string,
                                                 std::shared_ptr<foundation::HostLog>) override {
    return std::make_shared<AbsentStudio>();
  }
  asio::awaitable<void> closeStudio() override { co_return; }
  std::optional<std::string> locateView() override { return std::nullopt; }
  std::shared_ptr<studio::ViewPort> makeView(std::string) override { return nullptr; }
  void shutdownView() override {}
  std::shared_ptr<studio::SignInPort> makeSignIn(std::string) override {
    return std::make_shared<AbsentSignIn>();
  }
  bool mcpCommandExists() override { return false; }
  bool studioAppExists() override { return false; }
  bool mcpSettingOff(const std::string&) override { return false; }

  std::string computerName() override {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "Computer";
    std::string name(buffer);
    if (name.ends_with(".local")) name.resize(name.size() - 6);
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    name.erase(name.begin(), std::find_if_not(name.begin(), name.end(), blank));
    name.erase(std::find_if_not(name.rbegin(), name.rend(), blank).base(), name.end());
    if (name.size() > 64) name.resize(64);
    return name.empty() ? "Computer" : name;
  }
};

// The operations controller as the daemon holds it.
class LocalControllerHandler final : public RunningHandler {
 public:
  explicit LocalControllerHandler(std::shared_ptr<controller::LocalController> controller)
      : controller_(std::move(controller)) {}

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
  // The controller does not summarise its sessions' work yet.
  asio::awaitable<std::vector<core::StudioWork>> work() override {
    co_return std::vector<core::StudioWork>{};
  }

 private:
  std::shared_ptr<controller::LocalController> controller_;
};

}  // namespace

std::shared_ptr<StudioWiring> builtInStudioWiring() {
  return std::make_shared<BuiltInStudioWiring>();
}

ControllerFactory builtInControllerFactory() {
  return [](ControllerSettings settings) -> std::shared_ptr<RunningHandler> {
    controller::ControllerOptions options(settings.controlToken, settings.profileId,
                                          settings.studio, settings.placesDir, settings.inputsDir,
                                          settings.view, settings.launch);
    options.readyTimeoutMs = settings.readyTimeoutMs;
    options.signIn = settings.signIn;
    options.now = settings.now;
    options.onWork = settings.onWork;
    return std::make_shared<LocalControllerHandler>(
        std::make_shared<controller::LocalController>(settings.executor, std::move(options)));
  };
}

}  // namespace kelvane::host::daemon
