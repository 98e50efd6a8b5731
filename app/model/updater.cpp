/*
 * Ties the app to an update component and mirrors the component's state in fields; observers are
 * told only when those fields change. startUpdater gives the component this object as its
 * delegate, along with a can-check callback, and hooks wakes to background checks. Those
 * callbacks, and the posted notification work, hold weak copies of self_, so they do nothing once
 * the Updater is destroyed.
 */
#include "app/model/updater.h"

#include <utility>

namespace kelvane::app::model {

// Missing either field gives nullptr before any component is made. A factory that returns no
// component still yields an Updater, whose checks and settings calls then return early.
std::unique_ptr<Updater> Updater::makeIfConfigured(const BundleInfo& bundle, UpdaterPorts ports) {
  if (!bundle.updateFeed || !bundle.updateKey) return nullptr;
  auto updater = std::make_unique<Updater>(std::move(ports));
  updater->startUpdater(bundle);
  return updater;
}

// self_ is the only owner of the pointer to this object, so destroying it expires every weak copy
// handed out.
Updater::Updater(UpdaterPorts ports)
    : ports_(std::move(ports)), self_(std::make_shared<Updater*>(this)) {}

Updater::~Updater() = default;

void Updater::observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

void Updater::notify() {
  // Iterates a copy, so an observer that registers another during the loop does not disturb it;
  // the new observer first runs on the next notify().
  const auto observers = observers_;
  for (const auto& observer : observers) observer();
}

void Updater::startUpdater(const BundleInfo& bundle) {
  controller_ = ports_.makeComponent(bundle);
  if (!controller_) return;
  std::weak_ptr<Updater*> weak = self_;
  // The component reports its can-check value at once, so the mirrored fields are filled before
  // makeIfConfigured returns.
  controller_->start(*this, [weak](bool canCheck) {
    if (auto self = weak.lock()) (*self)->refresh(canCheck);
  });
  ports_.wake.onWake([weak] {
    if (auto self = weak.lock()) (*self)->checkInBackground("woke");
  });
}

void Updater::refresh(bool canCheck) {
  if (!controller_) return;
  bool changed = false;
  // Sets a field only when the value differs, so a refresh that finds nothing new tells no one,
  // and several changes give a single notify().
  auto assign = [&changed](auto& field, auto value) {
    if (field == value) return;
    field = std::move(value);
    changed = true;
  };
  assign(canCheck_, canCheck);
  assign(lastChecked_, controller_->lastChecked());
  assign(checksAutomatically_, controller_->checksAutomatically());
  assign(installsAutomatically_, controller_->installsAutomatically());
  if (changed) notify();
}

void Updater::checkInBackground(std::string_view reason) {
  if (!controller_) return;
  // A host that reports the service's newer protocol overrides the user's
  // choice against automatic checks: without an update the app stops working.
  if (!controller_->checksAutomatically() && reason != "outdated") return;
  // The setting is read live from the component, while can-check comes from the mirror; a
  // component that cannot check blocks even the outdated case.
  if (!canCheck_) return;
  ports_.log.info("Checking for updates in the background (" + std::string(reason) + ")");
  controller_->checkInBackground();
}

void Updater::checkNow() {
  ports_.log.info("Checking for updates at the person's request");
  if (controller_) controller_->checkForUpdates();
}

void Updater::setChecksAutomatically(bool on) {
  if (!controller_) return;
  controller_->setChecksAutomatically(on);
  // Re-reads the component instead of assuming the change took, so a component that refuses it
  // leaves the mirror unchanged.
  refresh(canCheck_);
}

void Updater::setInstallsAutomatically(bool on) {
  if (!controller_) return;
  controller_->setInstallsAutomatically(on);
  refresh(canCheck_);
}

void Updater::setWaiting(std::optional<std::string> version) {
  if (version == waiting_) return;
  waiting_ = std::move(version);
  notify();
}

void Updater::willShowUpdate(bool shownByComponent, const UpdateItem& item,
                             const UpdateState& state) {
  ports_.log.info("Found " + item.displayVersion);
  // An update the component shows itself switches the app to regular. Otherwise the update becomes
  // the waiting version, and a notification follows only when the user did not start the check.
  if (shownByComponent) {
    ports_.activation.setRegular();
  } else {
    setWaiting(item.displayVersion);
    if (!state.userInitiated) notifyUpdateReady(item.displayVersion);
  }
  refresh(canCheck_);
}

void Updater::userGaveAttention() {
  setWaiting(std::nullopt);
  ports_.activation.setRegular();
}

void Updater::willFinishUpdate() {
  setWaiting(std::nullopt);
  ports_.activation.setAccessory();
  refresh(canCheck_);
}

void Updater::notifyUpdateReady(const std::string& version) {
  std::weak_ptr<Updater*> weak = self_;
  // Posted to the main thread rather than run here. The weak pointer covers an Updater destroyed
  // before the work runs, and notifier errors are logged rather than escaping. If authorization is
  // denied, nothing is posted and nothing is logged.
  ports_.main.post([weak, version] {
    auto self = weak.lock();
    if (!self) return;
    Updater& updater = **self;
    try {
      if (updater.ports_.notifier.authorize(Notifier::Authorization::alertAndProvisional)) {
        updater.ports_.notifier.add("update-" + version, "Kelvane " + version + " is ready",
                                    "Choose Update in the Kelvane menu to install it.");
      }
    } catch (const std::exception& failure) {
      updater.ports_.log.error(std::string("Could not post the update notification: ") +
                               failure.what());
    }
  });
}

}  // namespace kelvane::app::model
