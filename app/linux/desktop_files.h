#pragma once

// Where the app keeps its files on a freedesktop system, and the text of the
// entries it writes there.

#include <optional>
#include <string>
#include <string_view>

#include "app/model/ports.h"
#include "core/error.h"
#include "core/host_paths.h"

namespace kelvane::app::linux {

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::string configHome(const core::Environment& environment, std::string_view home);
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::string dataHome(const core::Environment& environment, std::string_view home);
// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
std::string cacheHome(const core::Environment& environment, std::string_view home);

// Where the tray's icon pictures are written for the panel to read:
// "kelvane-icons" in the user's private temporary folder of the environment
// (made when missing), else "kelvane/icons" in the cache home; never in a
// shared folder, where another user could take the name first.
std::string trayIconFolder(const core::Environment& environment, std::string_view home, uid_t uid);

// The installed bundle: one folder holding Kelvane, vistrel and Info.json.
inline constexpr std::string_view appExecutableName = "Kelvane";
inline constexpr std::string_view captureExecutableName = "vistrel";

// Reads <folder>/Info.json ("version", "build", "updateFeed", "updateKey");
// a missing or unreadable file leaves every value absent.
model::BundleInfo readBundleInfo(const std::string& folder);
// The folder of the running executable.
std::string runningBundleFolder();

// The name the host's user service and the app's desktop entries share.
inline constexpr std::string_view hostUnitName = "app.kelvane.mac.host.service";
inline constexpr std::string_view desktopEntryName = "app.kelvane.mac.desktop";
// The host runs with the graphical session, so it has the session's display.
inline constexpr std::string_view hostUnitTarget = "graphical-session.target";

// One argument of a service's ExecStart=, quoted so that blanks, quotes,
// backslashes and the "%" and "$" expansions read as plain text. Throws
// core::Error for text a unit file cannot hold (line breaks, NUL).
std::string systemdArgument(std::string_view text);
// A path as the value of a unit's path setting (ConditionFileIsExecutable=):
// taken as it stands, blanks and quotes included, so only the "%" specifiers
// are escaped. Same refusals.
std::string systemdPath(std::string_view path);
// One argument of a desktop entry's Exec= key, as it stands when it holds
// none of the entry format's reserved characters (blanks, quotes, backslash,
// "$", "%", shell punctuation), else quoted and escaped for the entry format
// and the key file beneath it. Same refusals.
std::string desktopExecArgument(std::string_view text);

// The user service that runs the host in its background mode.
std::string hostUnitText(std::string_view executable);
// The app's entry: its name and icon (a themed name or an absolute path),
// the "kelvane" URL scheme, and how to start it.
std::string appDesktopEntryText(std::string_view executable, std::string_view icon);
// The icon's themed name, and where the app puts its picture under a data
// folder ($XDG_DATA_HOME) for launchers to find it by that name.
inline constexpr std::string_view appIconName = "app.kelvane.mac";
std::string appIconPath(std::string_view dataHome);
// The entry started at login.
std::string autostartEntryText(std::string_view executable);
// A hidden entry started at login that hands the session's display to the
// user's service manager and starts the host's service when it is enabled:
// several X11 desktops and window managers never start the graphical
// session's target, but every one of them runs the autostart entries.
inline constexpr std::string_view hostStarterEntryName = "app.kelvane.mac.host.desktop";
std::string hostStarterEntryText();

// Replaces `path` with `text` through a temporary file and a rename, creating
// missing folders. Throws core::Error naming the path.
void writeFileAtomically(const std::string& path, std::string_view text);
// The file's contents, or absent when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

}  // namespace kelvane::app::linux
