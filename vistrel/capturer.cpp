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
constexpr size_t kPoolMax = 3;
constexpr int kMinSide = 16;

milliseconds backOff(int failures) {
  milliseconds d = milliseconds(250) * (1 << std::min(failures, 5));
  return std::min(d, milliseconds(5000));
}

}  // namespace

std::vector<uint8_t> BufferPool::buffer(size_t n) {
  {
    std::lock_guard lock(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->capacity() >= n) {
        std::vector<uint8_t> v = std::move(*it);
        free_.erase(it);
        v.resize(n);
        return v;
      }
    }
  }
  return std::vector<uint8_t>(n);
}

void BufferPool::recycle(std::vector<uint8_t> pix) {
  std::lock_guard lock(mu_);
  if (free_.size() < kPoolMax) free_.push_back(std::move(pix));
}

Snapshot::Snapshot(std::vector<uint8_t> pixels, std::shared_ptr<BufferPool> pool)
    : pixels_(std::move(pixels)), pool_(std::move(pool)) {
  img.pix = pixels_.data();
}

Snapshot::~Snapshot() {
  if (pool_) pool_->recycle(std::move(pixels_));
}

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
                            const std::function<bool(const Snapshot&)>& accept) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (latest_ && latest_->seq > after && (!accept || accept(*latest_))) return latest_;
    if (stopped_) return nullptr;
    uint64_t seen = seq_;
    if (!tick_.wait_until(lock, deadline, [&] { return seq_ != seen || stopped_; })) {
      return nullptr;
    }
  }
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
  int failures = 0;
  std::optional<SteadyTime> retryAt;
  uint32_t window = 0;
  int lastWant = 0;
  int width = 0;
  int height = 0;
  auto stopStream = [&] {
    if (stream) {
      stream->stop();
      stream.reset();
    }
    lastSeq = 0;
  };
  // A failed or stopped stream is retried after a growing pause; the log
  // shows the first failure of a run and every 20th.
  auto fail = [&](const std::string& err) {
    stopStream();
    ++failures;
    milliseconds wait = backOff(failures);
    retryAt = options_.now() + wait;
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
    }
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
      width = w;
      height = h;
    }
    int64_t r = stream->wait(lastSeq, kWaitMs);
    if (r < 0) {
      fail("window capture stopped");
      continue;
    }
    int want = wantWindow.load();
    // Without a new frame the last one is published again only when the
    // wanted form changed.
    if (r == 0 && want == lastWant) continue;
    lastWant = want;
    if (r > 0) lastSeq = r;
    native::ZrFrame f;
    if (stream->take(f) == 0) continue;
    readFrame(f, t, want > 0);
    native::zr_frame_release(f);
    failures = 0;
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
  std::vector<uint8_t> pixels = pool_->buffer(size_t(w) * size_t(h) * 4);
  // Windows without an alpha channel leave its byte undefined: made opaque
  // in the same pass as the copy.
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = f.base + ptrdiff_t(r.y0 + y) * f.stride + ptrdiff_t(r.x0) * 4;
    uint8_t* dst = pixels.data() + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x) {
      uint32_t v;
      std::memcpy(&v, src + 4 * x, 4);
      v |= 0xFF000000u;
      std::memcpy(dst + 4 * x, &v, 4);
    }
  }
  Rect view = full ? (vr.empty() ? Rect{} : vr.shifted(-r.x0, -r.y0).intersect(Rect{0, 0, w, h}))
                   : Rect{0, 0, w, h};
  publish(std::move(pixels), w, h, view, full);
}

void Capturer::publish(std::vector<uint8_t> pixels, int w, int h, const Rect& view, bool full) {
  auto s = std::make_shared<Snapshot>(std::move(pixels), pool_);
  s->img.w = w;
  s->img.h = h;
  s->img.stride = 4 * w;
  s->view = view;
  s->full = full;
  s->at = options_.now();
  SnapshotRef previous;
  {
    std::lock_guard lock(mu_);
    s->seq = ++seq_;
    previous = std::move(latest_);
    latest_ = std::move(s);
    frames.fetch_add(1);  // counted with the publication, so a woken reader sees it
  }
  tick_.notify_all();
  previous.reset();
}

}  // namespace kelvane::vistrel
