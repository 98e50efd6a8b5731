#pragma once

// The host as a systemd user service and the app as an XDG autostart entry:
// the desktop's stand-ins for a background agent and a login item.

#include <functional>
#include <string>

#include "app/linux/command_runner.h"
#include "app/model/ports.h"

namespace kelvane::app::linux {

// The host's user service, written under $XDG_CONFIG_HOME/systemd/user.
// Enabled means the default.target.wants link exists and the unit runs this
// bundle's executable; the link is made here, so the answer never waits for
// systemctl. Starting and restarting go through the runner, not awaited.
class SystemdUserAgent final : public model::HostAgent {
 public:
  SystemdUserAgent(std::string configHome, std::string executable, CommandRunner& runner);

  Status status() override;
  void registerAgent() override;
  void kickstart() override;
  void restart() override;

  std::string unitPath() const;
  std::string wantsLink() const;

 private:
  std::string configHome_;
  std::string executable_;
  CommandRunner& runner_;
};

// The app's entry in $XDG_CONFIG_HOME/autostart. On when the file exists and
// is not hidden or switched off.
class XdgAutostartLoginItem final : public model::LoginItem {
 public:
  XdgAutostartLoginItem(std::string configHome, std::string executable,
                        std::function<void(const std::string& folder)> showFolder);

  bool enabled() override;
  void setEnabled(bool on) override;
  void openSystemSettings() override;

  std::string entryPath() const;

 private:
  std::string configHome_;
  std::string executable_;
  std::function<void(const std::string&)> showFolder_;
};

}  // namespace kelvane::app::linux
