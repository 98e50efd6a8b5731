#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/ports.h"

namespace kelvane::app::model {

// A version the update component found.
struct UpdateItem {
  std::string displayVersion;
};

// How the check that found it began.
struct UpdateState {
  bool userInitiated = false;
};

// What the update component asks of the app while it handles an update.
class UpdateDelegate {
 public:
  virtual ~UpdateDelegate() = default;
  virtual bool supportsGentleReminders() = 0;
  // Whether the component shows an update found on its schedule itself.
  virtual bool showsScheduledUpdate(bool immediateFocus) = 0;
  virtual void willShowUpdate(bool shownByComponent, const UpdateItem& item,
                              const UpdateState& state) = 0;
  virtual void userGaveAttention() = 0;
  virtual void willFinishUpdate() = 0;
};

// The component that checks the signed feed, downloads, installs and shows
// its own windows. Main thread only.
class UpdateComponent {
 public:
  virtual ~UpdateComponent() = default;
  // Starts the component's own schedule. `onCanCheck` runs at once with the
  // current value and after every change, on the main thread.
  virtual void start(UpdateDelegate& delegate, std::function<void(bool)> onCanCheck) = 0;
  virtual std::optional<std::chrono::system_clock::time_point> lastChecked() = 0;
  virtual bool checksAutomatically() = 0;
  virtual void setChecksAutomatically(bool on) = 0;
  virtual bool installsAutomatically() = 0;
  virtual void setInstallsAutomatically(bool on) = 0;
  // A check that shows nothing unless an update is found.
  virtual void checkInBackground() = 0;
  // A check the user asked for; the component shows its windows.
  virtual void checkForUpdates() = 0;
};

// Whether the app shows in the task bar while an update needs the user.
class ActivationPolicy {
 public:
  virtual ~ActivationPolicy() = default;
  virtual void setRegular() = 0;
  virtual void setAccessory() = 0;
};

// Tells when the computer woke from sleep, on the main thread.
class WakeSource {
 public:
  virtual ~WakeSource() = default;
  virtual void onWake(std::function<void()> callback) = 0;
};

struct UpdaterPorts {
  MainScheduler& main;
  Notifier& notifier;
  ActivationPolicy& activation;
  WakeSource& wake;
  Log& log;
  // Makes the component for the bundle's feed and key.
  std::function<std::unique_ptr<UpdateComponent>(const BundleInfo&)> makeComponent;
};

// Connects the app to the update component and turns updates found in the
// background into a gentle reminder: a waiting version and one notification.
class Updater final : public UpdateDelegate {
 public:
  // None unless the bundle names both an update feed and a signing key.
  static std::unique_ptr<Updater> makeIfConfigured(const BundleInfo& bundle, UpdaterPorts ports);

  explicit Updater(UpdaterPorts ports);
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void observe(std::function<void()> observer);

  void refresh(bool canCheck);
  void checkInBackground(std::string_view reason);
  void checkNow();

  // For Settings: change the component's settings, then mirror them.
  void setChecksAutomatically(bool on);
  void setInstallsAutomatically(bool on);

  const std::optional<std::string>& waiting() const { return waiting_; }
  bool canCheck() const { return canCheck_; }
  const std::optional<std::chrono::system_clock::time_point>& lastChecked() const {
    return lastChecked_;
  }
  bool checksAutomatically() const { return checksAutomatically_; }
  bool installsAutomatically() const { return installsAutomatically_; }

  // UpdateDelegate
  bool supportsGentleReminders() override { return true; }
  bool showsScheduledUpdate(bool immediateFocus) override { return immediateFocus; }
  void willShowUpdate(bool shownByComponent, const UpdateItem& item,
                      const UpdateState& state) override;
  void userGaveAttention() override;
  void willFinishUpdate() override;

 private:
  void startUpdater(const BundleInfo& bundle);
  void notifyUpdateReady(const std::string& version);
  void setWaiting(std::optional<std::string> version);
  void notify();

  UpdaterPorts ports_;
  std::shared_ptr<Updater*> self_;
  std::vector<std::function<void()>> observers_;
  std::unique_ptr<UpdateComponent> controller_;
  std::optional<std::string> waiting_;
  bool canCheck_ = false;
  std::optional<std::chrono::system_clock::time_point> lastChecked_;
  bool checksAutomatically_ = false;
  bool installsAutomatically_ = false;
};

}  // namespace kelvane::app::model
