#include "app/linux/user_services.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/linux/desktop_files.h"
#include "core/error.h"

namespace kelvane::app::linux {

namespace fs = std::filesystem;

namespace {

std::string systemdUserFolder(const std::string& configHome) {
  return core::joinPath(configHome, "systemd/user");
}

bool isLink(const std::string& path) {
  struct stat link {};
  return ::lstat(path.c_str(), &link) == 0;
}

// An autostart entry: absent when there is none (or none that reads as an
// entry), false when the user switched it off in the desktop's startup list.
std::optional<bool> autostartEntryOn(const std::string& path) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  auto flag = [&file](const char* key, bool otherwise) {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(file.get(), "Desktop Entry", key, &error);
    if (error) {
      g_error_free(error);
      return otherwise;
    }
    return value != FALSE;
  };
  return !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
}

}  // namespace

SystemdUserAgent::SystemdUserAgent(std::string configHome, std::string executable,
                                   CommandRunner& runner, std::vector<std::string> sessionVariables)
    : configHome_(std::move(configHome)),
      executable_(std::move(executable)),
      runner_(runner),
      sessionVariables_(std::move(sessionVariables)) {}

std::vector<std::string> displayVariables(const core::Environment& environment) {
  std::vector<std::string> names;
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
    const auto found = environment.find(name);
    if (found != environment.end() && !found->second.empty()) names.emplace_back(name);
  }
  return names;
}

std::string SystemdUserAgent::unitPath() const {
  return core::joinPath(systemdUserFolder(configHome_), hostUnitName);
}

std::string SystemdUserAgent::wantsLink() const {
  return core::joinPath(systemdUserFolder(configHome_),
                        std::string(hostUnitTarget) + ".wants/" + std::string(hostUnitName));
}

std::string SystemdUserAgent::starterPath() const {
  return core::joinPath(configHome_, "autostart/" + std::string(hostStarterEntryName));
}

std::string SystemdUserAgent::olderWantsLink() const {
  return core::joinPath(systemdUserFolder(configHome_),
                        "default.target.wants/" + std::string(hostUnitName));
}

model::HostAgent::Status SystemdUserAgent::status() {
  const auto unit = readFile(unitPath());
  // A unit left by a copy of the app elsewhere, or by an older build, is
  // rewritten for this one.
  if (!unit || *unit != hostUnitText(executable_)) return Status::notRegistered;
  // Turned off by the user: disabled (`systemctl --user disable`), or its
  // login entry switched off in the desktop's startup list.
  if (!isLink(wantsLink()) || autostartEntryOn(starterPath()) == false) {
    return Status::requiresApproval;
  }
  return Status::enabled;
}

void SystemdUserAgent::registerAgent() {
  std::error_code error;
  const bool unitExisted = fs::exists(fs::symlink_status(unitPath(), error));
  // Earlier builds enabled the host with the user's manager's own target.
  const bool wasEnabled = isLink(wantsLink()) || isLink(olderWantsLink());
  const bool firstTime = !unitExisted && autostartEntryOn(starterPath()) != false;
  writeFileAtomically(unitPath(), hostUnitText(executable_));
  // Only the first registration turns the service on; one that another copy
  // or build of the app registered keeps the user's choice.
  if (firstTime || wasEnabled) linkUnit();
  runner_.run({"systemctl", "--user", "daemon-reload"});
  if (!firstTime) {
    keepStarter();
    return;
  }
  try {
    writeStarter();
  } catch (const core::Error&) {
    // Without it the host still starts with the app and the session's target.
  }
}

void SystemdUserAgent::turnOn() {
  writeFileAtomically(unitPath(), hostUnitText(executable_));
  linkUnit();
  runner_.run({"systemctl", "--user", "daemon-reload"});
  try {
    writeStarter();
  } catch (const core::Error& failure) {
    throw core::Error("agent_register_failed",
                      std::string("Could not turn on the host's login entry: ") + failure.what());
  }
}

void SystemdUserAgent::linkUnit() {
  const fs::path link(wantsLink());
  std::error_code error;
  fs::remove(olderWantsLink(), error);
  fs::create_directories(link.parent_path(), error);
  fs::remove(link, error);
  fs::create_symlink(unitPath(), link, error);
  if (error) {
    throw core::Error("agent_register_failed",
                      "Could not enable the host's service: " + error.message());
  }
}

void SystemdUserAgent::writeStarter() {
  writeFileAtomically(starterPath(), hostStarterEntryText());
}

void SystemdUserAgent::importSession() {
  if (sessionVariables_.empty()) return;
  std::vector<std::string> argv = {"systemctl", "--user", "import-environment"};
  argv.insert(argv.end(), sessionVariables_.begin(), sessionVariables_.end());
  runner_.run(std::move(argv));
}

void SystemdUserAgent::keepStarter() {
  // Brought up to date only while it is there and on: the user may have
  // removed it or switched it off.
  if (autostartEntryOn(starterPath()) != true) return;
  if (readFile(starterPath()) == hostStarterEntryText()) return;
  try {
    writeStarter();
  } catch (const core::Error&) {
    // The older entry still starts the host at login.
  }
}

void SystemdUserAgent::kickstart() {
  keepStarter();
  importSession();
  runner_.run({"systemctl", "--user", "start", std::string(hostUnitName)});
}

void SystemdUserAgent::restart() {
  importSession();
  runner_.run({"systemctl", "--user", "restart", std::string(hostUnitName)});
}

XdgAutostartLoginItem::XdgAutostartLoginItem(std::string configHome, std::string executable)
    : configHome_(std::move(configHome)), executable_(std::move(executable)) {}

std::string XdgAutostartLoginItem::entryPath() const {
  return core::joinPath(configHome_, "autostart/" + std::string(desktopEntryName));
}

bool XdgAutostartLoginItem::enabled() { return autostartEntryOn(entryPath()).value_or(false); }

void XdgAutostartLoginItem::setEnabled(bool on) {
  try {
    if (on) {
      writeFileAtomically(entryPath(), autostartEntryText(executable_));
      return;
    }
    if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT) {
      throw core::Error("login_item_failed", std::strerror(errno));
    }
  } catch (const core::Error& failure) {
    throw core::Error("login_item_failed",
                      std::string(on ? "Kelvane could not be added to the programs started at "
                                       "login. "
                                     : "Kelvane could not be removed from the programs started "
                                       "at login. ") +
                          failure.what());
  }
}

}  // namespace kelvane::app::linux
