/*
 * Builds and writes the per-user files the app installs. Folder helpers resolve the XDG base
 * folders from an environment map. Quoting helpers escape a string for a systemd setting or a
 * desktop entry's Exec key. The text builders use them for the host service unit, the launcher
 * entry, the login autostart entry and an entry that starts the service. writeFileAtomically then
 * puts such text in place through a temporary file and a rename.
 */
#include "app/linux/desktop_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/bundle_info.h"

namespace kelvane::app::linux {

namespace fs = std::filesystem;

namespace {

// A variable counts only when set to an absolute path; unset, empty or relative values give
// `fallback` joined to the home folder.
std::string xdgFolder(const core::Environment& environment, std::string_view variable,
                      std::string_view home, std::string_view fallback) {
  const auto found = environment.find(variable);
  if (found != environment.end() && !found->second.empty() && found->second.front() == '/') {
    return found->second;
  }
  return core::joinPath(home, fallback);
}

// Unit files and desktop entries are line-based key files, where a line break or NUL would end a
// value or begin a new key; such text is refused with an error, not escaped.
void refuseControlCharacters(std::string_view text) {
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == '\0') {
      throw core::Error("unsupported_path", "A path with a line break cannot be written here.");
    }
  }
}

}  // namespace

std::string configHome(const core::Environment& environment, std::string_view home) {
  return xdgFolder(environment, "XDG_CONFIG_HOME", home, ".config");
}

std::string dataHome(const core::Environment& environment, std::string_view home) {
  return xdgFolder(environment, "XDG_DATA_HOME", home, ".local/share");
}

std::string cacheHome(const core::Environment& environment, std::string_view home) {
  return xdgFolder(environment, "XDG_CACHE_HOME", home, ".cache");
}

// Prefers a "kelvane-icons" folder in the private temporary folder that core finds for this uid,
// and otherwise uses "kelvane/icons" under the cache home.
std::string trayIconFolder(const core::Environment& environment, std::string_view home, uid_t uid) {
  if (auto folder = core::privateTemporaryVariable(environment, uid, true)) {
    return core::joinPath(*folder, "kelvane-icons");
  }
  return core::joinPath(cacheHome(environment, home), "kelvane/icons");
}

// Reads the bundle's info file and copies its fields over; the file's version becomes
// shortVersion.
model::BundleInfo readBundleInfo(const std::string& folder) {
  auto info = core::readBundleInfoFile(core::joinPath(folder, core::bundleInfoName));
  return model::BundleInfo{.location = folder,
                           .identifier = std::move(info.identifier),
                           .shortVersion = std::move(info.version),
                           .build = std::move(info.build),
                           .updateFeed = std::move(info.updateFeed),
                           .updateKey = std::move(info.updateKey)};
}

// Falls back to "." when the running executable's folder cannot be found.
std::string runningBundleFolder() { return core::runningExecutableFolder().value_or("."); }

// Produces one double-quoted systemd argument: a quote or backslash takes a backslash, and '%' and
// '$' are doubled so no specifier or variable is expanded. For example, /opt/a b$/k becomes
// "/opt/a b$$/k", quotes included.
std::string systemdArgument(std::string_view text) {
  refuseControlCharacters(text);
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      case '$':
        quoted += "$$";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

// For settings that take a bare path, not a command line: nothing is quoted and only '%' is
// doubled, so /opt/100%/k becomes /opt/100%%/k.
std::string systemdPath(std::string_view path) {
  refuseControlCharacters(path);
  std::string value;
  for (const char c : path) {
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

// /home/u/Kelvane.app/kelvane has no reserved character and is written as it is; /home/u/My Apps/k
// gains quotes. An empty string is always quoted, so it stays one empty argument.
std::string desktopExecArgument(std::string_view text) {
  refuseControlCharacters(text);
  // Quoted only when it must be: xdg-open, outside a desktop it knows, runs
  // the entry's first word as it stands, quotes included.
  constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`%";
  if (!text.empty() && text.find_first_of(reserved) == std::string_view::npos) {
    return std::string(text);
  }
  // Inside the entry's quotes, ", `, $ and \ take a backslash; the key file
  // then doubles every backslash, and "%" is the field-code escape.
  std::string quoted = "\"";
  // A '$' is written as two backslashes and the '$': the key file reads that as \$, and the Exec
  // quoting then as a plain $. A backslash is written as four.
  for (const char c : text) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        quoted += "\\\\";
        quoted += c;
        break;
      case '\\':
        quoted += "\\\\\\\\";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

// ExecStart gets the quoted form and the condition gets the bare-path form, because the two
// settings are parsed differently.
std::string hostUnitText(std::string_view executable) {
  return "[Unit]\n"
         "Description=Kelvane host: keeps Roblox Studio within reach of your agent\n"
         "PartOf=graphical-session.target\n"
         "After=graphical-session.target\n"
         // Once the app is deleted, a start is skipped, not a failure that
         // Restart= repeats all session.
         "ConditionFileIsExecutable=" +
         systemdPath(executable) +
         "\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         systemdArgument(executable) +
         " host run --service\n"
         // An exit because a host already runs is status 0 and is not retried.
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "TimeoutStopSec=30\n"
         // The host's own children end with it; Studio runs in a scope of its own.
         "KillMode=control-group\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical-session.target\n";
}

std::string appIconPath(std::string_view dataHome) {
  return core::joinPath(dataHome,
                        "icons/hicolor/256x256/apps/" + std::string(appIconName) + ".png");
}

// The icon is a plain key value, not an Exec argument, so only key-file escaping applies: each
// backslash is doubled. The %u field code lets a kelvane: link reach the program as its argument.
std::string appDesktopEntryText(std::string_view executable, std::string_view icon) {
  refuseControlCharacters(icon);
  std::string iconValue;
  for (const char c : icon) {
    if (c == '\\') iconValue += '\\';
    iconValue += c;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kelvane\n"
         "Comment=Keeps Roblox Studio within reach of your Kelvane agent\n"
         "Icon=" +
         iconValue +
         "\n"
         "Exec=" +
         desktopExecArgument(executable) +
         " %u\n"
         "Terminal=false\n"
         "Categories=Development;\n"
         "MimeType=x-scheme-handler/kelvane;\n"
         "StartupNotify=false\n";
}

std::string autostartEntryText(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kelvane\n"
         "Comment=Keeps Roblox Studio within reach of your Kelvane agent\n"
         "Exec=" +
         desktopExecArgument(executable) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string hostStarterEntryText() {
  const std::string unit(hostUnitName);
  // A fixed command with no path in it, so it never needs rewriting when the
  // bundle moves; a service the user disabled stays off.
  const std::string script =
      "systemctl --user import-environment DISPLAY XAUTHORITY; "
      "systemctl --user is-enabled --quiet " +
      unit + " && exec systemctl --user start " + unit;
  // The script holds spaces, ';' and '&', so desktopExecArgument always quotes it and sh receives
  // it as a single argument.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kelvane host\n"
         "Comment=Starts Kelvane's background service with the desktop\n"
         "Exec=sh -c " +
         desktopExecArgument(script) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// The text goes to a sibling temporary named after this process, is fsync'd and then renamed over
// the target, so readers see either the old file or the whole new one. The shared folder keeps the
// rename on one filesystem. A folder that could not be made is not reported here; open then fails
// with its own errno. Short writes resume where they stopped.
void writeFileAtomically(const std::string& path, std::string_view text) {
  const fs::path target(path);
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  const std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto fail = [&path](int number) {
    throw core::Error("write_failed", "Could not write " + path + ": " + std::strerror(number));
  };
  if (fd < 0) fail(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int number = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      fail(number);
    }
    written += static_cast<std::size_t>(n);
  }
  // On any failure the temporary is unlinked, and write_failed is thrown with the path and the
  // strerror text.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int number = errno;
    ::unlink(temporary.c_str());
    fail(number);
  }
}

// A missing or unreadable file gives nullopt; otherwise the bytes come back unchanged, and an
// empty file gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace kelvane::app::linux
