#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/linux/update_feed.h"
#include "app/linux/update_worker.h"
#include "app/model/ports.h"
#include "app/model/updater.h"

namespace kelvane::app::linux {

// The component's own windows: the offer of an update and its outcome.
class UpdatePrompt {
 public:
  enum class Choice { install, later, skip };

  virtual ~UpdatePrompt() = default;
  virtual bool appHasFocus() = 0;
  // Shows the update; `answer` runs once on the main thread.
  virtual void offer(const model::UpdateItem& item, std::function<void(Choice)> answer) = 0;
  virtual void upToDate() = 0;
  virtual void failed(const std::string& message) = 0;
  // The new bundle is in place and runs from the next start; `relaunch`,
  // when given, starts it now in place of the running app.
  virtual void installed(const model::UpdateItem& item, std::function<void()> relaunch) = 0;
};

struct FeedUpdateConfig {
  std::string feedUrl;
  std::string publicKey;  // base64url Ed25519
  model::BundleInfo bundle;
  std::chrono::milliseconds interval = std::chrono::hours(24);
  // When automatic checks are on but there never was a check.
  std::chrono::milliseconds firstCheck = std::chrono::minutes(1);
  // Ends the app and starts the bundle's new build; none: no offer to relaunch.
  std::function<void()> relaunch = nullptr;
};

// The update component over a signed JSON feed. It checks on its own
// schedule while automatic checks are on, offers what it finds (or leaves a
// gentle reminder to the app), and installs by swapping the bundle in place
// once the archive's length and signature check out. Main thread only.
class FeedUpdateComponent final : public model::UpdateComponent {
 public:
  FeedUpdateComponent(FeedUpdateConfig config, model::MainScheduler& main, UpdateWorker& worker,
                      model::Defaults& defaults, UpdatePrompt& prompt, model::WallClock now,
                      model::Log& log);
  ~FeedUpdateComponent() override;

  void start(model::UpdateDelegate& delegate, std::function<void(bool)> onCanCheck) override;
  std::optional<std::chrono::system_clock::time_point> lastChecked() override;
  bool checksAutomatically() override;
  void setChecksAutomatically(bool on) override;
  bool installsAutomatically() override;
  void setInstallsAutomatically(bool on) override;
  void checkInBackground() override;
  void checkForUpdates() override;

  // Where a download waits before it is verified: beside the bundle, so the
  // swap never crosses file systems.
  std::string downloadPath() const;

 private:
  enum class State { idle, checking, reminding, offering, installing };

  void begin(bool userInitiated);
  void onFeed(const UpdateWorker::Outcome& outcome, bool userInitiated);
  void offer(const UpdateFeed& feed, bool userInitiated);
  void install(const UpdateFeed& feed, bool quietly);
  void finish(bool toldDelegate);
  void setCanCheck(bool value);
  void schedule();

  FeedUpdateConfig config_;
  model::MainScheduler& main_;
  UpdateWorker& worker_;
  model::Defaults& defaults_;
  UpdatePrompt& prompt_;
  model::WallClock now_;
  model::Log& log_;
  std::shared_ptr<FeedUpdateComponent*> self_;
  model::UpdateDelegate* delegate_ = nullptr;
  std::function<void(bool)> onCanCheck_;
  bool canCheck_ = false;
  State state_ = State::idle;
  std::optional<UpdateFeed> pending_;
  std::shared_ptr<model::Scheduled> timer_;
};

}  // namespace kelvane::app::linux
