#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/host_service.h"
#include "app/model/ports.h"
#include "core/control_client.h"
#include "core/daemon_status.h"
#include "core/host_paths.h"
#include "core/live_view_step.h"
#include "core/menu_summary.h"
#include "core/notes.h"

namespace kelvane::app::model {

// Everything the model reaches outside itself. Each port outlives the model.
struct AppPorts {
  MainScheduler& main;
  WallClock now;
  ControlClientFactory& clients;
  HostAgent& agent;
  LoginItem& loginItem;
  Defaults& defaults;
  Notifier& notifier;
  Opener& opener;
  Clipboard& clipboard;
  PermissionProbe& permissions;
  Log& log;
  BundleInfo bundle;
  std::string home;  // the user's home folder
  core::HostPaths paths;
  // What keeps a host from starting here (a folder in its way), said in one
  // sentence; none when nothing is seen. Asked whenever no host answers.
  std::function<std::optional<std::string>()> hostProblem = {};
};

// How long the model waits before reconnecting: short while the host is
// probably still coming up, longer once it keeps failing.
struct RetryDelays {
  std::chrono::milliseconds quick{600};
  std::chrono::milliseconds slow{3000};
};

// User texts of failed actions.
inline constexpr std::string_view hostNotRunningText = "The host is not running.";
inline constexpr std::string_view studioNotInstalledText = "Roblox Studio is not installed.";
inline constexpr std::string_view noLogYetText = "The host has not written a log yet.";

inline constexpr std::string_view studioBundleId = "com.Roblox.RobloxStudio";
inline constexpr std::string_view logViewerBundleId = "com.apple.Console";
inline constexpr std::string_view hostLogName = "studio-host.log";

// The system settings page where the user grants a permission by hand.
std::string privacySettingsAddress(core::Permission permission);

// The user text for a failed control request.
std::string errorMessage(const std::exception_ptr& error);

// The app's one model of the host: watches it over the control socket,
// reconnects whenever the connection ends, posts notifications, and carries
// out the user's actions. Main thread only.
class AppModel {
 public:
  explicit AppModel(AppPorts ports, RetryDelays delays = {});
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // The observed fields.
  enum class Field {
    link,
    actionError,
    opensAtLogin,
    client,
    generation,
    misses,
    retry,
    lastState,
    notes,
    onHostOutdated,
    openPageForNextCode,
    missing,
    asked,
  };
  // Observers run after every change of an observed field, told which one;
  // assigning an equal value notifies nobody.
  void observe(std::function<void(Field)> observer);

  void start();
  void connect();

  // Actions.
  void perform(const core::MenuAction& action);
  void pair();
  void send(std::string command, core::ControlFields fields = {});
  void openStudio();
  // Opens a web address from the menu or a status; anything that is not an
  // http(s) address with a host is dropped, since the text may come from the
  // network and another scheme could start a local program.
  void openPage(const std::string& address);
  void copyCode();
  void showLog();
  void setOpensAtLogin(bool on);
  std::vector<core::Permission> currentMissingPermissions();
  void requestPermission(core::Permission permission, bool prompt);
  void ask(core::Permission permission);
  void refreshPermissions();
  void postNote(const std::string& title, const std::string& body);

  // Observed fields.
  const core::Link& link() const { return link_; }
  const std::optional<std::string>& actionError() const { return actionError_; }
  void setActionError(std::optional<std::string> text);
  bool opensAtLogin() const { return opensAtLogin_; }
  bool openPageForNextCode() const { return openPageForNextCode_; }
  const std::vector<core::Permission>& missing() const { return missing_; }
  const std::set<core::Permission>& asked() const { return asked_; }
  std::int64_t generation() const { return generation_; }
  std::int64_t misses() const { return misses_; }
  bool hasClient() const { return client_ != nullptr; }
  bool hasRetry() const { return retry_ != nullptr; }
  const std::optional<core::DaemonState>& lastState() const { return lastState_; }
  void setOnHostOutdated(std::function<void()> hook);

  // Plain fields.
  const std::optional<std::string>& server() const { return server_; }
  const core::HostPaths& paths() const { return ports_.paths; }
  bool welcomed() const { return welcomed_; }
  core::HostAvailability availability() const;
  const BundleInfo& bundle() const { return ports_.bundle; }
  std::chrono::system_clock::time_point now() const { return ports_.now(); }

  // Derived.
  std::optional<core::HelloAccount> account() const;
  std::optional<std::string> serverHost() const;

 private:
  void handleEvent(const core::ControlClient::Event& event, std::int64_t generation);
  void applyStatus(const core::DaemonStatus& status);
  void scheduleRetry();
  // The retry's work: reads the registration again while it waits for the
  // user, then connects.
  void reconnect();
  void startHost();
  // The host's service was turned off by the user: turns it on and starts it.
  void approveHost();
  void welcomeIfFirstRun(const core::DaemonStatus& status);
  // Shows what keeps the host from starting, or takes back what was shown
  // once it is gone.
  void showHostProblem();
  void forgetHostProblem();

  void setLink(core::Link link);
  void setOpenPageForNextCode(bool value);
  void setMissing(std::vector<core::Permission> missing);
  void setLastState(std::optional<core::DaemonState> state);
  void setClient(std::shared_ptr<ControlConnection> client);
  void setRetry(std::shared_ptr<Scheduled> retry);
  void setMisses(std::int64_t misses);
  void notify(Field field);

  AppPorts ports_;
  RetryDelays delays_;
  // Work posted to the main thread holds this weakly and does nothing once
  // the model is gone.
  std::shared_ptr<AppModel*> self_;
  std::vector<std::function<void(Field)>> observers_;

  core::Link link_ = core::Link::looking();
  std::optional<std::string> actionError_;
  // The host problem last shown as the action error.
  std::optional<std::string> hostProblem_;
  bool opensAtLogin_ = false;
  std::optional<std::string> server_;
  std::shared_ptr<ControlConnection> client_;
  std::int64_t generation_ = 0;
  std::int64_t misses_ = 0;
  std::shared_ptr<Scheduled> retry_;
  std::optional<core::DaemonState> lastState_;
  core::Notes notes_;
  bool welcomed_ = false;
  std::function<void()> onHostOutdated_;
  bool openPageForNextCode_ = false;
  std::vector<core::Permission> missing_;
  std::set<core::Permission> asked_;
};

// The app's version text: "1.2.0 (120)", "1.2.0" without a build, "0.0.0"
// without a version.
std::string versionString(const BundleInfo& bundle);

}  // namespace kelvane::app::model
