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

model::HostAgent::Status SystemdUserAgent::status() {
  const auto unit = readFile(unitPath());
  // A unit left by a copy of the app elsewhere, or by an older build, is
  // rewritten for this one.
  if (!unit || *unit != hostUnitText(executable_)) return Status::notRegistered;
  struct stat link {};
  if (::lstat(wantsLink().c_str(), &link) != 0) return Status::requiresApproval;
  return Status::enabled;
}

void SystemdUserAgent::registerAgent() {
  writeFileAtomically(unitPath(), hostUnitText(executable_));
  const fs::path link(wantsLink());
  std::error_code error;
  // Earlier builds started the host with the user's manager, before the
  // session had a display.
  fs::remove(core::joinPath(systemdUserFolder(configHome_),
                            "default.target.wants/" + std::string(hostUnitName)),
             error);
  fs::create_directories(link.parent_path(), error);
  fs::remove(link, error);
  fs::create_symlink(unitPath(), link, error);
  if (error) {
    throw core::Error("agent_register_failed",
                      "Could not enable the host's service: " + error.message());
  }
  runner_.run({"systemctl", "--user", "daemon-reload"});
}

void SystemdUserAgent::turnOn() { registerAgent(); }

void SystemdUserAgent::importSession() {
  if (sessionVariables_.empty()) return;
  std::vector<std::string> argv = {"systemctl", "--user", "import-environment"};
  argv.insert(argv.end(), sessionVariables_.begin(), sessionVariables_.end());
  runner_.run(std::move(argv));
}

void SystemdUserAgent::keepStarter() {
  try {
    if (readFile(starterPath()) != hostStarterEntryText()) {
      writeFileAtomically(starterPath(), hostStarterEntryText());
    }
  } catch (const core::Error&) {
    // Without it the host still starts with the app and the session's target.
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

bool XdgAutostartLoginItem::enabled() {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_file(file.get(), entryPath().c_str(), G_KEY_FILE_NONE, nullptr)) {
    return false;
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
