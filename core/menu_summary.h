#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/daemon_status.h"
#include "core/studio_work.h"

namespace kelvane::core {

// Why no host answers on the control socket.
enum class HostAvailability { startable, outsideApplications, notBundled };

// The app's view of the host.
struct Link {
  // No host answers on the control socket.
  struct NoHost {
    HostAvailability availability = HostAvailability::startable;
    friend bool operator==(const NoHost&, const NoHost&) = default;
  };
  // The host answers; its latest status.
  struct Connected {
    DaemonStatus status;
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  // Still trying to reach the host.
  struct Looking {
    friend bool operator==(const Looking&, const Looking&) = default;
  };
  // The host's background service is turned off and waits for the user to
  // turn it on.
  struct NeedsApproval {
    friend bool operator==(const NeedsApproval&, const NeedsApproval&) = default;
  };
  using Value = std::variant<NoHost, Connected, Looking, NeedsApproval>;

  Value value;

  static Link noHost(HostAvailability availability) { return {NoHost{availability}}; }
  static Link connected(DaemonStatus status) { return {Connected{std::move(status)}}; }
  static Link looking() { return {Looking{}}; }
  static Link needsApproval() { return {NeedsApproval{}}; }

  template <typename T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const Link&, const Link&) = default;
};

enum class Tone { good, busy, attention, quiet };

struct MenuAction {
  enum class Kind {
    openApproval,
    showSetupSteps,
    connect,
    cancel,
    startHost,
    openLoginItems,  // turns the host's service back on (see AppModel)
    openStudio,
    getStudio,
  };

  Kind kind = Kind::connect;
  std::string url;  // only for openApproval and showSetupSteps

  static MenuAction openApproval(std::string url) { return {Kind::openApproval, std::move(url)}; }
  static MenuAction showSetupSteps(std::string url) {
    return {Kind::showSetupSteps, std::move(url)};
  }
  static MenuAction connect() { return {Kind::connect, {}}; }
  static MenuAction cancel() { return {Kind::cancel, {}}; }
  static MenuAction startHost() { return {Kind::startHost, {}}; }
  static MenuAction openLoginItems() { return {Kind::openLoginItems, {}}; }
  static MenuAction openStudio() { return {Kind::openStudio, {}}; }
  static MenuAction getStudio() { return {Kind::getStudio, {}}; }

  bool operator==(const MenuAction&) const = default;
};

struct MenuItem {
  std::string label;
  MenuAction action;
  bool operator==(const MenuItem&) const = default;
};

// The one decision the menu shows about the host.
struct MenuSummary {
  std::string title;
  std::string detail;
  Tone tone = Tone::quiet;
  std::optional<MenuItem> primary = std::nullopt;
  std::optional<std::string> code = std::nullopt;
  bool canDisconnect = false;
  bool canCancel = false;
  std::vector<WorkLine> work = {};
  std::optional<std::string> hint = std::nullopt;
  std::optional<std::string> setupSteps = std::nullopt;

  bool operator==(const MenuSummary&) const = default;
};

inline constexpr std::string_view whatItDoes =
    "Kelvane lets your agent open and work in Roblox Studio on this computer.";
inline constexpr std::string_view pairingDetail =
    "Check that the page in your browser shows this code, then approve.";
inline constexpr std::string_view studioDownload = "https://create.roblox.com/landing";
inline constexpr std::string_view mcpOffTitle = "Turn on Studio\u2019s MCP server";
inline constexpr std::string_view mcpSteps =
    "Open a place in Studio, then click MCP Off in the toolbar to turn it on.";
inline constexpr std::string_view mcpElsewhere =
    "No MCP button? Open Assistant, choose \u2026 then Manage MCP Servers, and turn on Enable "
    "Studio as MCP server.";

MenuSummary summarize(const Link& link, std::chrono::system_clock::time_point now);

// The icon's animation for the link: only an online host's work moves it.
Motion motion(const Link& link, std::chrono::system_clock::time_point now);

// Address of the service's setup-steps page for this computer, or none when
// the server is no http(s) address with a host or the host id is empty.
std::optional<std::string> setupStepsURL(std::string_view server, std::string_view hostId);

}  // namespace kelvane::core
