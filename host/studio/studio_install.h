#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "host/foundation/host_log.h"
#include "host/studio/child.h"

namespace kelvane::host::studio {

// Where Studio is looked for. What tests move: the system-wide Applications
// folder, and the lookup by bundle identifier, which finds nothing here.
struct StudioLocations {
  std::string systemApplications = "/Applications";
  std::function<std::optional<std::string>()> byBundleId;
};

// How Studio is started apart from the host.
struct StudioStart {
  // Where the way each Studio was started is told; none: nowhere.
  std::shared_ptr<foundation::HostLog> log;
  // How long systemd-run may take to hand over to Studio's file in a scope
  // before it is ended and Studio is started without one.
  std::chrono::milliseconds scopeWait = std::chrono::seconds(10);
};

// Where Roblox Studio and its MCP server are installed, Studio's version, and
// the two ways of opening work in it. Stateless: every call looks afresh.
//
// The layout is Studio's own ("RobloxStudio.app/Contents/MacOS/..." in
// "/Applications" or the home folder's "Applications"). Studio is launched
// by starting the located app's executable detached, in a session of its
// own; a place given by address reaches it as its protocol argument.
//
// A Studio the host starts is not part of the host. When the host runs in a
// unit of a user service manager (the environment names the unit's run in
// INVOCATION_ID), stopping or restarting that unit ends every process in
// its control group, however detached: Studio then starts in a transient
// scope of its own through systemd-run, found on the environment's PATH.
// That counts as Studio's start once systemd-run hands over to Studio's
// file (however that file then runs Studio) or ends with status 0. Where
// systemd-run is missing, fails or never hands over, Studio starts
// detached as above; the log says which.
struct StudioInstall {
  using Environment = std::map<std::string, std::string, std::less<>>;
  using Locations = StudioLocations;

  class LaunchError : public core::Error {
   public:
    enum class Kind { notInstalled, invalidPlace };

    explicit LaunchError(Kind kind);
    Kind kind() const noexcept { return kind_; }

    friend bool operator==(const LaunchError& a, const LaunchError& b) {
      return a.kind_ == b.kind_;
    }

   private:
    Kind kind_;
  };

  static constexpr std::string_view bundleName = "RobloxStudio.app";
  static constexpr std::string_view executablePath = "Contents/MacOS/RobloxStudio";
  static constexpr std::string_view mcpPath = "Contents/MacOS/StudioMCP";
  static constexpr std::string_view bundleIdentifier = "com.Roblox.RobloxStudio";
  // Names the MCP server to run instead of the one inside the app.
  static constexpr std::string_view mcpVariable = "KELVANE_STUDIO_MCP";

  // This process's environment.
  static Environment processEnvironment();

  // The app bundle's path, or none.
  static std::optional<std::string> app(const Environment& environment,
                                        const Locations& locations = {});
  // The MCP server's command (no arguments), or none.
  static std::optional<ProcessCommand> mcp(const Environment& environment,
                                           const Locations& locations = {});
  // Studio's short version from its Info.plist, or none.
  static std::optional<std::string> version(const Environment& environment = processEnvironment(),
                                            const Locations& locations = {});
  // Opens a place file in a new background Studio, done once Studio runs.
  // Throws LaunchError (notInstalled) or ChildLaunchError.
  static boost::asio::awaitable<void> openFile(std::string path,
                                               Environment environment = processEnvironment(),
                                               Locations locations = {}, StudioStart start = {});
  // Opens a cloud place through Studio's address scheme and returns at once.
  // Throws LaunchError (invalidPlace) for a malformed id; whether anything
  // opened the place is not known.
  static void openPlace(const std::string& placeId, const std::string& universeId,
                        const Environment& environment = processEnvironment(),
                        const Locations& locations = {}, const StudioStart& start = {});
  // The address that opens a cloud place for editing.
  static std::string placeAddress(const std::string& placeId, const std::string& universeId);
};

// One to twenty ASCII digits: a well-formed Roblox id.
bool isStudioId(std::string_view text) noexcept;

// What this machine is called: the configured pretty name, else the host
// name without ".local", else "Computer"; at most 64 characters.
std::string computerName();
// The same rule over given names, for tests.
std::string computerNameFrom(const std::optional<std::string>& configured,
                             const std::string& hostName);
// PRETTY_HOSTNAME of a machine-info file's text, unquoted; none without one.
std::optional<std::string> prettyHostname(std::string_view machineInfo);

}  // namespace kelvane::host::studio
