#include "host/daemon/daemon_wiring.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/error.h"

namespace kelvane::host::daemon {

namespace asio = boost::asio;

namespace {

// Stand-ins for the Studio bridge until it joins this build: Studio counts
// as not installed, nothing is listed, no sign-in is known, no live view.
class AbsentStudio final : public studio::StudioPort {
 public:
  asio::awaitable<std::vector<studio::OpenStudio>> studios() override {
    throw studio::StudioMcpError(studio::StudioMcpError::Kind::unavailable,
                                 "Studio's MCP server is not reachable from this build.");
    co_return std::vector<studio::OpenStudio>{};
  }
  asio::awaitable<std::optional<studio::StudioIdentity>> identify(std::string) override {
    throw studio::StudioMcpError(studio::StudioMcpError::Kind::unavailable,
                                 "Studio's MCP server is not reachable from this build.");
    co_return std::nullopt;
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

}  // namespace

std::shared_ptr<StudioWiring> builtInStudioWiring() {
  return std::make_shared<BuiltInStudioWiring>();
}

ControllerFactory builtInControllerFactory() {
  return [](ControllerSettings) -> std::shared_ptr<RunningHandler> {
    throw core::Error("controller_unavailable",
                      "The operations controller is not part of this build.");
  };
}

}  // namespace kelvane::host::daemon
