#include "capturer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "duration_text.h"
#include "log.h"

namespace kelvane::vistrel {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kIdlePoll{100};
constexpr milliseconds kRetryPoll{50};
constexpr int kWaitMs = 200;
constexpr int kMinSide = 16;
constexpr milliseconds kRecheck{50};

milliseconds backOff(int failures) {
  milliseconds d = milliseconds(250) * (1 << std::min(failures, 5));
  return std::min(d, milliseconds(5000));
}

}  // namespace

std::pair<Bgra, bool> Snapshot::viewImage() const {
  if (view.empty()) return {Bgra{}, false};
  return {img.sub(view), true};
}

Capturer::Capturer(std::function<Target()> target, native::CaptureSource& source,
                   CapturerOptions options)
    : target_(std::move(target)), source_(source), options_(std::move(options)) {}

Capturer::~Capturer() { close(); }

std::shared_ptr<Capturer> startCapturer(std::function<Target()> target,
                                        native::CaptureSource& source, CapturerOptions options) {
  auto c = std::make_shared<Capturer>(std::move(target), source, std::move(options));
  c->start();
  return c;
}

void Capturer::start() {
  std::lock_guard lock(closeMu_);
  if (!task_.joinable() && !stop_) task_ = std::thread([this] { run(); });
}

void Capturer::close() {
  std::lock_guard closing(closeMu_);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  tick_.notify_all();
  if (task_.joinable()) task_.join();
  SnapshotRef last;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;  // also when the task never ran
    last = std::move(latest_);
  }
  tick_.notify_all();
}

SnapshotRef Capturer::acquire() {
  std::lock_guard lock(mu_);
  return latest_;
}

SnapshotRef Capturer::await(uint64_t after, milliseconds timeout,
                            const std::function<bool(const Snapshot&)>& accept, bool orCurrent,
                            bool wakeable) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  const uint64_t pokes = pokes_;
  // A wake-up meant for one reader must not look like "nothing came" to another.
  auto poked = [&] { return wakeable && pokes_ != pokes; };
  const Waiter self{after, accept ? &accept : nullptr};
  bool counted = false;
  struct Leave {
    bool& counted;
    std::vector<const Waiter*>& waiting;
    const Waiter* self;
    ~Leave() {
      if (counted) std::erase(waiting, self);
    }
  } leave{counted, waiting_, &self};
  for (;;) {
    if (latest_ && (!accept || accept(*latest_)) &&
        (latest_->seq > after || (orCurrent && currentLocked(*latest_)))) {
      return latest_;
    }
    if (stopped_ || poked()) return nullptr;
    if (!counted) {
      // The capture task reads the window while someone waits.
      waiting_.push_back(&self);
      counted = true;
      tick_.notify_all();
    }
    const uint64_t seen = seq_;
    // The window's state is asked again now and then: it can become
    // current without a publication.
    auto until =
        orCurrent ? std::min(deadline, std::chrono::steady_clock::now() + kRecheck) : deadline;
    bool woken = tick_.wait_until(lock, until, [&] { return seq_ != seen || stopped_ || poked(); });
    if (!woken && until >= deadline) {
      if (orCurrent && latest_ && (!accept || accept(*latest_)) && currentLocked(*latest_)) {
        return latest_;
      }
      return nullptr;
    }
  }
}

bool Capturer::wantedLocked() const {
  return std::any_of(waiting_.begin(), waiting_.end(), [this](const Waiter* w) {
    return !(latest_ && latest_->seq > w->after &&
             (w->accept == nullptr || (*w->accept)(*latest_)));
  });
}

bool Capturer::current(const Snapshot& s) {
  std::lock_guard lock(mu_);
  return currentLocked(s);
}

bool Capturer::currentLocked(const Snapshot& s) {
  return latest_.get() == &s && stream_ != nullptr && stream_->unchangedSince(latestFrame_);
}

void Capturer::poke() {
  {
    std::lock_guard lock(mu_);
    ++pokes_;
  }
  tick_.notify_all();
}

std::string Capturer::failure() {
  std::lock_guard lock(mu_);
  return failure_;
}

bool Capturer::stopAsked() {
  std::lock_guard lock(mu_);
  return stop_;
}

void Capturer::sleepOr(milliseconds d) {
  if (options_.pause) {
    if (!stopAsked()) options_.pause(d);
    return;
  }
  std::unique_lock lock(mu_);
  tick_.wait_for(lock, d, [this] { return stop_; });
}

void Capturer::run() {
  std::unique_ptr<native::CaptureStream> stream;
  int64_t lastSeq = 0;
  int64_t taken = 0;  // the stream's number of the frame last taken
  int failures = 0;
  std::optional<SteadyTime> retryAt;
  uint32_t window = 0;
  bool onscreen = false;
  int lastWant = 0;
  int width = 0;
  int height = 0;
  auto stopStream = [&] {
    if (stream) {
      {
        std::lock_guard lock(mu_);
        stream_ = nullptr;
      }
      stream->stop();
      stream.reset();
    }
    lastSeq = 0;
    taken = 0;
  };
  // A failed or stopped stream is retried after a growing pause; the log
  // shows the first failure of a run and every 20th.
  auto fail = [&](const std::string& err) {
    stopStream();
    ++failures;
    milliseconds wait = backOff(failures);
    retryAt = options_.now() + wait;
    {
      std::lock_guard lock(mu_);
      failure_ = err;
    }
    if (failures == 1 || failures % 20 == 0) {
      logLine("capture: " + err + " (attempt " + std::to_string(failures) + ", again in " +
              durationText(wait) + ")");
    }
  };
  while (!stopAsked()) {
    Target t = target_();
    if (t.capture != window) {
      // Another window: a new stream at once, with no back-off.
      stopStream();
      failures = 0;
      retryAt.reset();
      window = t.capture;
      std::lock_guard lock(mu_);
      failure_.clear();
    } else if (t.onscreen && !onscreen && !stream) {
      // Back on screen (from another workspace, say): tried at once.
      failures = 0;
      retryAt.reset();
    }
    onscreen = t.onscreen;
    minimized.store(t.found && t.minimized);
    if (window == 0 || t.minimized) {
      sleepOr(kIdlePoll);
      continue;
    }
    int w = roundHalfAway(t.frame.width() * t.scale);
    int h = roundHalfAway(t.frame.height() * t.scale);
    if (stream) {
      if (w != width || h != height) {
        stream->resize(w, h);
        width = w;
        height = h;
      }
    } else {
      if (retryAt && options_.now() < *retryAt) {
        sleepOr(kRetryPoll);
        continue;
      }
      std::string err;
      stream = source_.start(window, w, h, options_.fps, err);
      if (!stream) {
        fail(err.empty() ? "window capture failed" : err);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        stream_ = stream.get();
      }
      width = w;
      height = h;
    }
    const int want = wantWindow.load();
    // The last frame is published again when the wanted form changed.
    const bool reform = want != lastWant && taken > 0;
    bool wanted;
    {
      std::lock_guard lock(mu_);
      wanted = wantedLocked();
    }
    // Waiting on the stream asks it for a frame: only when a reader waits.
    int64_t r = stream->wait(lastSeq, wanted && !reform ? kWaitMs : 0);
    if (r < 0) {
      fail("window capture stopped");
      continue;
    }
    if (r == 0 && !reform) {
      if (!wanted) {
        std::unique_lock lock(mu_);
        tick_.wait_for(lock, milliseconds(kWaitMs), [this] { return stop_ || wantedLocked(); });
      }
      continue;
    }
    lastWant = want;
    if (r > 0) lastSeq = r;
    native::ZrFrame f;
    if (stream->take(f) == 0) continue;
    taken = f.seq;
    lastSeq = std::max(lastSeq, f.seq);
    readFrame(f, t, want > 0);
    native::zr_frame_release(f);
    failures = 0;
    {
      std::lock_guard lock(mu_);
      failure_.clear();
    }
  }
  stopStream();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  tick_.notify_all();
}

void Capturer::readFrame(const native::ZrFrame& f, const Target& t, bool wholeWindow) {
  if (f.width <= 0 || f.height <= 0 || f.base == nullptr) return;
  // The content rectangle is truncated toward zero, unlike other rectangles.
  Rect crop =
      Rect{static_cast<int>(f.content.x), static_cast<int>(f.content.y),
           static_cast<int>(f.content.x + f.content.w), static_cast<int>(f.content.y + f.content.h)}
          .intersect(Rect{0, 0, f.width, f.height});
  if (crop.empty()) return;
  Rect vr;
  if (t.viewport != 0 && !t.view.empty()) {
    // One factor from the widths serves both axes: it absorbs a frame that
    // arrives at another size than the target expects.
    int expected = std::max(1, roundHalfAway(t.scale * t.frame.width()));
    double k = double(crop.width()) / expected;
    vr = Rect{crop.x0 + roundHalfAway(t.view.x0 * k), crop.y0 + roundHalfAway(t.view.y0 * k),
              crop.x0 + roundHalfAway(t.view.x1 * k), crop.y0 + roundHalfAway(t.view.y1 * k)}
             .intersect(crop);
  }
  bool full = wholeWindow || vr.empty();
  const Rect& r = full ? crop : vr;
  int w = r.width() & ~1;
  int h = r.height() & ~1;
  if (w < kMinSide || h < kMinSide) return;
  Rect view = full ? (vr.empty() ? Rect{} : vr.shifted(-r.x0, -r.y0).intersect(Rect{0, 0, w, h}))
                   : Rect{0, 0, w, h};
  // No copy: the snapshot holds the frame and points into it.
  auto s = std::make_shared<Snapshot>(f.buffer);
  s->img.pix = const_cast<uint8_t*>(f.base + ptrdiff_t(r.y0) * f.stride + ptrdiff_t(r.x0) * 4);
  s->img.w = w;
  s->img.h = h;
  s->img.stride = f.stride;
  s->view = view;
  s->full = full;
  // As old as the read of the window, however late it ended and in
  // whatever form the frame is published again.
  s->at = f.at;
  SnapshotRef previous;
  {
    std::lock_guard lock(mu_);
    s->seq = ++seq_;
    previous = std::move(latest_);
    latest_ = std::move(s);
    latestFrame_ = f.seq;
    frames.fetch_add(1);  // counted with the publication, so a woken reader sees it
  }
  tick_.notify_all();
  previous.reset();
}

}  // namespace kelvane::vistrel
