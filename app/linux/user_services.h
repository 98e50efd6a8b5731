#pragma once

// The host as a systemd user service and the app as an XDG autostart entry:
// the desktop's stand-ins for a background agent and a login item.

#include <string>
#include <vector>

#include "app/linux/command_runner.h"
#include "app/model/ports.h"
#include "core/host_paths.h"

namespace kelvane::app::linux {

// The host's user service, written under $XDG_CONFIG_HOME/systemd/user and
// bound to the graphical session. Enabled means the unit runs this bundle's
// executable and its graphical-session.target.wants link exists; the link is
// made here, so the answer never waits for systemctl. Our unit without its
// link was disabled by the user (`systemctl --user disable`) and waits for
// their approval instead of being enabled behind their back. Starting and
// restarting go through the runner, not awaited; every start also keeps the
// hidden autostart entry that starts the service at login where the session's
// target never is.
class SystemdUserAgent final : public model::HostAgent {
 public:
  // `sessionVariables`: the display variables of the app's session, as
  // "NAME" entries, handed to the service manager before every start so the
  // host (and the live-view program it starts) reach the same display.
  SystemdUserAgent(std::string configHome, std::string executable, CommandRunner& runner,
                   std::vector<std::string> sessionVariables = {});

  Status status() override;
  void registerAgent() override;
  void turnOn() override;
  void kickstart() override;
  void restart() override;

  std::string unitPath() const;
  std::string wantsLink() const;

 private:
  std::string starterPath() const;
  void importSession();
  void keepStarter();

  std::string configHome_;
  std::string executable_;
  CommandRunner& runner_;
  std::vector<std::string> sessionVariables_;
};

// The names among DISPLAY and XAUTHORITY that are set in `environment`.
std::vector<std::string> displayVariables(const core::Environment& environment);

// The app's entry in $XDG_CONFIG_HOME/autostart. On when the file exists and
// is not hidden or switched off.
class XdgAutostartLoginItem final : public model::LoginItem {
 public:
  XdgAutostartLoginItem(std::string configHome, std::string executable);

  bool enabled() override;
  void setEnabled(bool on) override;

  std::string entryPath() const;

 private:
  std::string configHome_;
  std::string executable_;
};

}  // namespace kelvane::app::linux
