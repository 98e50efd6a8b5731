/*
 * Checks a signed update feed, decides what to do with a newer build and installs it, as a small
 * state machine: idle, checking, then reminding, offering or installing, and back to idle through
 * finish, which reschedules the next automatic check. Fetches and installation run on the
 * UpdateWorker and their results are posted to the main scheduler; every callback holds only a
 * weak pointer to self_, so none touches the component once it is destroyed. The person's choices
 * and the time of the last check live in Defaults under the keys below, and onCanCheck_ learns
 * when a manual check is allowed.
 */
#include "app/linux/feed_update_component.h"

#include <filesystem>
#include <random>

#include "app/linux/bundle_update.h"

namespace kelvane::app::linux {

namespace {

// lastCheckedKey holds milliseconds since the epoch as decimal text; skippedKey holds the feed
// build the person chose to skip.
constexpr std::string_view checksKey = "updatesCheckAutomatically";
constexpr std::string_view installsKey = "updatesInstallAutomatically";
constexpr std::string_view lastCheckedKey = "updatesLastChecked";
constexpr std::string_view skippedKey = "updatesSkippedBuild";

}  // namespace

// self_ points back at this object and dies with it; callbacks keep only weak copies, so their
// lock fails after destruction.
FeedUpdateComponent::FeedUpdateComponent(FeedUpdateConfig config, model::MainScheduler& main,
                                         UpdateWorker& worker, model::Defaults& defaults,
                                         UpdatePrompt& prompt, model::WallClock now,
                                         model::Log& log)
    : config_(std::move(config)),
      main_(main),
      worker_(worker),
      defaults_(defaults),
      prompt_(prompt),
      now_(std::move(now)),
      log_(log),
      self_(std::make_shared<FeedUpdateComponent*>(this)) {}

FeedUpdateComponent::~FeedUpdateComponent() {
  // Cancels the pending automatic check; callbacks already posted are stopped by self_ going away.
  if (timer_) timer_->cancel();
}

void FeedUpdateComponent::start(model::UpdateDelegate& delegate,
                                std::function<void(bool)> onCanCheck) {
  // delegate_ and onCanCheck_ are set only here; the starting value true is reported
  // unconditionally, then the first automatic check is scheduled.
  delegate_ = &delegate;
  onCanCheck_ = std::move(onCanCheck);
  canCheck_ = true;
  onCanCheck_(true);
  schedule();
}

std::optional<std::chrono::system_clock::time_point> FeedUpdateComponent::lastChecked() {
  const auto text = defaults_.string(lastCheckedKey);
  if (!text) return std::nullopt;
  // Text that stoll cannot parse, or whose value is out of range, reads as never checked.
  try {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(std::stoll(*text)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool FeedUpdateComponent::checksAutomatically() {
  // Automatic checks default to on.
  return defaults_.boolean(checksKey).value_or(true);
}

void FeedUpdateComponent::setChecksAutomatically(bool on) {
  defaults_.setBoolean(checksKey, on);
  schedule();
}

// Automatic installs default to off.
bool FeedUpdateComponent::installsAutomatically() {
  return defaults_.boolean(installsKey).value_or(false);
}

void FeedUpdateComponent::setInstallsAutomatically(bool on) {
  defaults_.setBoolean(installsKey, on);
}

void FeedUpdateComponent::checkInBackground() { begin(false); }

void FeedUpdateComponent::checkForUpdates() { begin(true); }

std::string FeedUpdateComponent::downloadPath() const {
  const std::filesystem::path bundle(config_.bundle.location);
  // A fresh random number names each download, e.g. a bundle at /opt/x/Kelvane gives
  // /opt/x/.Kelvane-update-123.download.
  std::random_device device;
  return (bundle.parent_path() / (".Kelvane-update-" + std::to_string(device()) + ".download"))
      .string();
}

void FeedUpdateComponent::setCanCheck(bool value) {
  // Only changes reach onCanCheck_.
  if (value == canCheck_) return;
  canCheck_ = value;
  if (onCanCheck_) onCanCheck_(value);
}

void FeedUpdateComponent::schedule() {
  // At most one timer is pending; with automatic checks off none is left.
  if (timer_) timer_->cancel();
  timer_.reset();
  if (!checksAutomatically()) return;
  auto delay = config_.firstCheck;
  if (const auto last = lastChecked()) {
    // A check stamped later than now was made while the clock stood ahead;
    // waiting for that stamp could stop the checks for as long, across
    // restarts. It counts as due now.
    const auto now = now_();
    // With interval 24 h, a check 20 h ago gives 4 h; a check 30 h ago gives -6 h, clamped to 0.
    // With no check stored, firstCheck (1 min by default) is used.
    delay =
        *last > now
            ? std::chrono::milliseconds(0)
            : std::chrono::duration_cast<std::chrono::milliseconds>(*last + config_.interval - now);
    if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  }
  std::weak_ptr<FeedUpdateComponent*> weak = self_;
  timer_ = main_.after(delay, [weak] {
    if (auto self = weak.lock()) (*self)->begin(false);
  });
}

void FeedUpdateComponent::begin(bool userInitiated) {
  // While reminding, automatic checks do nothing; a manual check shows the waiting version instead
  // of fetching again.
  if (state_ == State::reminding) {
    // The app showed the waiting version; the person now turns to it.
    if (!userInitiated || !pending_) return;
    if (delegate_) delegate_->userGaveAttention();
    offer(*pending_, true);
    return;
  }
  // Checking, offering and installing ignore new requests.
  if (state_ != State::idle) return;
  state_ = State::checking;
  setCanCheck(false);
  std::weak_ptr<FeedUpdateComponent*> weak = self_;
  model::MainScheduler& main = main_;
  // The worker's callback may run off the main thread, so it only posts; main is captured by
  // reference and must outlive the fetch.
  worker_.fetch(config_.feedUrl, static_cast<std::int64_t>(maxFeedBytes), std::nullopt,
                [weak, &main, userInitiated](UpdateWorker::Outcome outcome) {
                  main.post([weak, userInitiated, outcome = std::move(outcome)] {
                    if (auto self = weak.lock()) (*self)->onFeed(outcome, userInitiated);
                  });
                });
}

void FeedUpdateComponent::onFeed(const UpdateWorker::Outcome& outcome, bool userInitiated) {
  const auto checkedAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch());
  // Stamped before the outcome is looked at, so a failed check also waits a full interval before
  // the next automatic one.
  defaults_.setString(lastCheckedKey, std::to_string(checkedAt.count()));
  std::optional<UpdateFeed> feed;
  std::string problem = outcome.error;
  if (outcome.ok) {
    try {
      feed = parseUpdateFeed(outcome.body);
    } catch (const UpdateError& error) {
      problem = error.what();
    }
  }
  if (!feed) {
    log_.error("Update check failed: " + problem);
    if (userInitiated) prompt_.failed("Kelvane could not check for updates. " + problem);
    finish(false);
    return;
  }
  // A bundle without a build compares against the empty string.
  const std::string current = config_.bundle.build.value_or("");
  if (!isNewerBuild(feed->build, current)) {
    if (userInitiated) prompt_.upToDate();
    finish(false);
    return;
  }
  // A skipped build only silences background checks; a manual check still offers it.
  if (!userInitiated && defaults_.string(skippedKey) == feed->build) {
    finish(false);
    return;
  }
  // Automatic installs are quiet, with no failure window, and skip the offer, so install sees told
  // as false.
  if (!userInitiated && installsAutomatically()) {
    install(*feed, true);
    return;
  }
  const model::UpdateItem item{feed->version};
  // A background find is shown only when the delegate wants it given the app's focus; otherwise it
  // waits as a reminder, with checks allowed again.
  if (userInitiated || (delegate_ && delegate_->showsScheduledUpdate(prompt_.appHasFocus()))) {
    if (delegate_) delegate_->willShowUpdate(true, item, {.userInitiated = userInitiated});
    offer(*feed, userInitiated);
    return;
  }
  // Left to the app as a reminder until the person turns to it.
  if (delegate_) delegate_->willShowUpdate(false, item, {.userInitiated = false});
  pending_ = feed;
  state_ = State::reminding;
  setCanCheck(true);
}

void FeedUpdateComponent::offer(const UpdateFeed& feed, bool) {
  state_ = State::offering;
  pending_ = feed;
  setCanCheck(false);
  std::weak_ptr<FeedUpdateComponent*> weak = self_;
  prompt_.offer({feed.version}, [weak, feed](UpdatePrompt::Choice choice) {
    auto self = weak.lock();
    if (!self) return;
    FeedUpdateComponent& component = **self;
    // An answer arriving after the component left offering is dropped.
    if (component.state_ != State::offering) return;
    switch (choice) {
      case UpdatePrompt::Choice::install:
        component.install(feed, false);
        return;
      case UpdatePrompt::Choice::skip:
        // Remembered so later background checks skip this build; skip and later both end in
        // finish(true), since the delegate was told of the offer.
        component.defaults_.setString(skippedKey, feed.build);
        break;
      case UpdatePrompt::Choice::later:
        break;
    }
    component.finish(true);
  });
}

void FeedUpdateComponent::install(const UpdateFeed& feed, bool quietly) {
  // Records whether an offer was on screen, so finish tells the delegate the update ended only in
  // that case.
  const bool told = state_ == State::offering;
  state_ = State::installing;
  setCanCheck(false);
  // Refused before anything is downloaded.
  if (!canReplaceBundle(config_.bundle.location)) {
    // Said before downloading anything: a shared install is updated by its
    // owner (the package manager), never by one user's app.
    log_.error("Update " + feed.version + " not installed: the bundle is not the user's own");
    if (!quietly) prompt_.failed("This copy of Kelvane cannot update itself.");
    finish(told);
    return;
  }
  const std::string archive = downloadPath();
  std::weak_ptr<FeedUpdateComponent*> weak = self_;
  model::MainScheduler& main = main_;
  // Copies for the worker thread, so the callback reads none of the component's members there.
  const std::string key = config_.publicKey;
  const std::string bundle = config_.bundle.location;
  worker_.fetch(
      feed.url, feed.length, archive,
      [weak, &main, feed, archive, key, bundle, quietly, told](UpdateWorker::Outcome outcome) {
        // Still on the worker: the checks and the unpacking read and write
        // the whole archive.
        std::optional<std::string> problem;
        if (!outcome.ok) {
          problem = outcome.error;
        } else {
          try {
            installUpdate(archive, feed, key, bundle);
          } catch (const std::exception& error) {
            problem = error.what();
          }
        }
        // Back on the main thread: logs, reports unless quiet, and on success updates
        // config_.bundle so later checks compare against the installed build.
        main.post([weak, feed, problem, quietly, told] {
          auto self = weak.lock();
          if (!self) return;
          FeedUpdateComponent& component = **self;
          if (problem) {
            component.log_.error("Update " + feed.version + " not installed: " + *problem);
            if (!quietly) component.prompt_.failed(*problem);
          } else {
            component.log_.info("Installed " + feed.version);
            // Later checks compare against what is installed now, not the
            // build this process started from.
            component.config_.bundle.build = feed.build;
            component.config_.bundle.shortVersion = feed.version;
            component.prompt_.installed({feed.version}, component.config_.relaunch);
          }
          component.finish(told);
        });
      });
}

void FeedUpdateComponent::finish(bool toldDelegate) {
  // Resets to idle, drops the pending feed, allows checks again and schedules the next automatic
  // check from the stamp just stored.
  state_ = State::idle;
  pending_.reset();
  if (toldDelegate && delegate_) delegate_->willFinishUpdate();
  setCanCheck(true);
  schedule();
}

}  // namespace kelvane::app::linux
