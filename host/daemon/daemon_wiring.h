#pragma once

// The seams between the daemon and what it joins together: the built-in
// Studio bridge (its Studio port over the daemon's own MCP client, the
// capture program driver, the sign-in reader, what is installed) and the
// operations controller each running host gets. The daemon builds them only
// through DaemonWiring, so tests hand in fakes and production hands in the
// real bridge and controller.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/studio_work.h"
#include "host/foundation/host_log.h"
#include "host/service/tunnel_handler.h"
#include "host/studio/studio_ports.h"

namespace kelvane::host::daemon {

// What the daemon needs of a running host's operations controller: the
// tunnel's handler plus the summary of its sessions' work.
class RunningHandler : public service::TunnelHandler {
 public:
  virtual boost::asio::awaitable<std::vector<core::StudioWork>> work() = 0;
};

// The controller's settings as the daemon fills them for one running host.
struct ControllerSettings {
  // Where the controller runs its strand.
  boost::asio::any_io_executor executor;
  std::string controlToken;
  std::string profileId;
  std::shared_ptr<studio::StudioPort> studio;
  bool launch = true;
  std::int64_t readyTimeoutMs = 180000;
  std::string placesDir;
  std::shared_ptr<studio::ViewPort> view;  // null: no live view
  std::shared_ptr<studio::SignInPort> signIn;
  std::string inputsDir;
  std::function<std::int64_t()> now;
  // Called whenever the controller's work summary changes; never waits.
  std::function<void()> onWork;
  // Called when an editor that a hello counted busy runs none of the
  // controller's calls any more; never waits.
  std::function<void()> onEditorFreed;
  // Called with the deadline of a signed request that missed its deadline
  // window; never waits.
  std::function<void(std::int64_t)> onDeadlineMissed;
};

// The built-in Studio side of one daemon. Each daemon gets its own; the
// daemon calls each make* at most once.
class StudioWiring {
 public:
  virtual ~StudioWiring() = default;

  // The Studio port over an MCP client this object owns, for options that
  // name no port. The client reports itself as `version` and logs to `log`.
  virtual std::shared_ptr<studio::StudioPort> makeStudio(
      std::string version, std::shared_ptr<foundation::HostLog> log) = 0;
  // Closes that MCP client for good (its server ends, later calls fail and
  // never start it again). Nothing when no client was made.
  virtual boost::asio::awaitable<void> closeStudio() = 0;

  // The capture program's path, when one is installed.
  virtual std::optional<std::string> locateView() = 0;
  // The live-view port driving the capture program at `command`, which
  // keeps its recordings in the host's own temporary folder.
  virtual std::shared_ptr<studio::ViewPort> makeView(std::string command,
                                                     std::string temporaryFolder) = 0;
  // Ends the capture program the port from makeView started, if any, and
  // returns once it has ended (or has outlived its stop grace).
  virtual boost::asio::awaitable<void> shutdownView() = 0;

  // The sign-in reader over Studio's log folder.
  virtual std::shared_ptr<studio::SignInPort> makeSignIn(std::string logFolder) = 0;

  // What is installed: Studio's MCP server command, and the Studio app.
  virtual bool mcpCommandExists() = 0;
  virtual bool studioAppExists() = 0;
  // Whether the user's Studio settings turn the MCP server off.
  virtual bool mcpSettingOff(const std::string& robloxUserId) = 0;

  // This computer's name as the service and the status show it.
  virtual std::string computerName() = 0;
};

// Builds one running host's controller; throws when it cannot (for example
// a control token shorter than 32 bytes).
using ControllerFactory =
    std::function<std::shared_ptr<RunningHandler>(ControllerSettings settings)>;

// The production wiring of this build.
std::shared_ptr<StudioWiring> builtInStudioWiring(boost::asio::any_io_executor executor);
ControllerFactory builtInControllerFactory();

}  // namespace kelvane::host::daemon
