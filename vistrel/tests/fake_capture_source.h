#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "locator.h"
#include "native/capture_stream.h"

namespace kelvane::vistrel {

// A clock that only moves when told to; the capturer's pauses move it.
class FakeClock {
 public:
  SteadyTime now() const { return SteadyTime(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{int64_t(1) << 40};
};

// A stream fed by the test: each pushed frame raises the count by one and
// replaces the newest frame. Frames are stamped on `clock`, else on the
// steady clock.
class FakeCaptureStream : public native::CaptureStream {
 public:
  explicit FakeCaptureStream(FakeClock* clock = nullptr) : clock_(clock) {}

  // A read of the window starts, as the real stream's do when asked; the
  // next push is its frame, read at this moment. A push without one is a
  // read that starts and ends at once.
  void readStarts() {
    std::lock_guard lock(mu_);
    marks_.readStarts();
    readAt_ = now();
  }
  // A solid picture of w x h whose pixel at (x, y) holds x, y in its blue
  // and green bytes (modulo 256); the content rectangle covers `content`.
  // Pictures of one size share their (never changed) pixels: a test pushing
  // at the frame rate would otherwise spend most of its time drawing them.
  void push(int w, int h, native::ZrRect content) {
    auto pix = pixels(w, h);
    std::lock_guard lock(mu_);
    if (!readAt_) {
      marks_.readStarts();
      readAt_ = now();
    }
    native::ZrFrame f;
    f.base = pix->data();
    f.buffer = pix;
    f.stride = w * 4;
    f.width = w;
    f.height = h;
    f.content = content;
    f.at = *readAt_;
    readAt_.reset();
    latest_ = f;
    ++seq_;
    marks_.readEnds(true);
    cv_.notify_all();
  }
  void stopByItself() {
    std::lock_guard lock(mu_);
    stoppedByItself_ = true;
    cv_.notify_all();
  }
  bool stopped() const { return stopped_.load(); }
  std::vector<std::pair<int, int>> resized() {
    std::lock_guard lock(mu_);
    return resized_;
  }

  int resize(int w, int h) override {
    std::lock_guard lock(mu_);
    resized_.emplace_back(w, h);
    return 1;
  }
  int64_t wait(int64_t after, int timeoutMs) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                 [&] { return stoppedByItself_ || seq_ > after; });
    if (stoppedByItself_) return -1;
    return seq_ > after ? seq_ : 0;
  }
  int take(native::ZrFrame& f) override {
    std::lock_guard lock(mu_);
    if (!latest_) return 0;
    f = *latest_;
    f.seq = seq_;
    return 1;
  }
  void stop() override { stopped_ = true; }
  bool unchangedSince(int64_t seq) override {
    std::lock_guard lock(mu_);
    return unchanged.load() && !marks_.changed() && !stoppedByItself_ && seq_ == seq;
  }

  // Whether the stream tells that its newest frame still shows the window
  // (while no read is under way).
  std::atomic<bool> unchanged{false};

 private:
  SteadyTime now() const { return clock_ ? clock_->now() : std::chrono::steady_clock::now(); }

  std::shared_ptr<const std::vector<uint8_t>> pixels(int w, int h) {
    std::lock_guard lock(mu_);
    if (drawn_ && drawnSize_ == std::pair(w, h)) return drawn_;
    auto pix = std::make_shared<std::vector<uint8_t>>(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = pix->data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
        p[0] = uint8_t(x);
        p[1] = uint8_t(y);
        p[2] = 7;
        p[3] = 255;
      }
    }
    drawn_ = pix;
    drawnSize_ = {w, h};
    return drawn_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<native::ZrFrame> latest_;
  int64_t seq_ = 0;
  bool stoppedByItself_ = false;
  std::vector<std::pair<int, int>> resized_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<const std::vector<uint8_t>> drawn_;
  std::pair<int, int> drawnSize_{0, 0};
  FakeClock* clock_;
  native::WindowMarks marks_;
  std::optional<SteadyTime> readAt_;  // the read under way started then
};

// Opens fake streams, or fails with `failWith` while it is set; records
// every start with the fake clock's time, and the streams stamp their
// frames on it.
class FakeCaptureSource : public native::CaptureSource {
 public:
  struct Start {
    uint32_t window;
    int w;
    int h;
    SteadyTime at;
  };
  explicit FakeCaptureSource(FakeClock* clock = nullptr) : clock_(clock) {}

  std::unique_ptr<native::CaptureStream> start(uint32_t window, int w, int h, int,
                                               std::string& err) override {
    std::lock_guard lock(mu_);
    starts_.push_back(Start{window, w, h, clock_ ? clock_->now() : SteadyTime{}});
    cv_.notify_all();
    if (failWith_) {
      err = *failWith_;
      return nullptr;
    }
    auto s = std::make_unique<Wrapper>();
    s->inner = std::make_shared<FakeCaptureStream>(clock_);
    streams_.push_back(s->inner);
    return s;
  }

  std::vector<Start> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  // Waits (real time) until `n` starts happened; the newest stream.
  std::shared_ptr<FakeCaptureStream> waitStarts(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return starts_.size() >= n; });
    return streams_.empty() ? nullptr : streams_.back();
  }

  // Every later start fails with this text (empty: without one) while set.
  void failWith(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(text);
  }

 private:
  // Lets the test keep its stream after the capturer gave its own up.
  struct Wrapper : native::CaptureStream {
    std::shared_ptr<FakeCaptureStream> inner;
    int resize(int w, int h) override { return inner->resize(w, h); }
    int64_t wait(int64_t after, int ms) override { return inner->wait(after, ms); }
    int take(native::ZrFrame& f) override { return inner->take(f); }
    void stop() override { inner->stop(); }
    bool unchangedSince(int64_t seq) override { return inner->unchangedSince(seq); }
  };

  FakeClock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Start> starts_;
  std::vector<std::shared_ptr<FakeCaptureStream>> streams_;
  std::optional<std::string> failWith_;
};

}  // namespace kelvane::vistrel
