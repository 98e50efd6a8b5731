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
// bound to the graphical session, with a hidden autostart entry that starts
// it at login where the session's target never is. Enabled means the unit
// runs this bundle's executable, its graphical-session.target.wants link
// exists and that entry is not switched off; the link is made here, so the
// answer never waits for systemctl. Otherwise the user turned the service off
// (`systemctl --user disable`, or the desktop's startup list), and it waits
// for their approval: registering a unit that another copy or build of the
// app wrote keeps it off, and only the first registration and turnOn enable
// it and write the entry. Starting and restarting go through the runner, not
// awaited; a start brings the entry up to date only while it is there and on.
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
  std::string olderWantsLink() const;
  void linkUnit();
  void writeStarter();
  void keepStarter();
  void importSession();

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
