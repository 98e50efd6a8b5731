#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image.h"
#include "locator.h"
#include "native/capture_stream.h"
#include "rect.h"

namespace kelvane::vistrel {

// Pixel buffers handed back by snapshots nobody holds any more, for the
// next snapshots to reuse; at most three are kept.
class BufferPool {
 public:
  // A buffer of n bytes, pooled when one is large enough.
  std::vector<uint8_t> buffer(size_t n);
  void recycle(std::vector<uint8_t> pix);

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
};

// One published picture: the viewport alone, or the whole window (`full`)
// with the viewport's place in it. Never changed after publication; its
// pixels go back to the pool when the last holder lets go of it.
struct Snapshot {
  Bgra img;
  Rect view;
  bool full = false;
  uint64_t seq = 0;
  SteadyTime at;

  Snapshot(std::vector<uint8_t> pixels, std::shared_ptr<BufferPool> pool);
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The viewport's part of `img` (sharing its pixels) when one is located.
  std::pair<Bgra, bool> viewImage() const;

 private:
  std::vector<uint8_t> pixels_;
  std::shared_ptr<BufferPool> pool_;
};

using SnapshotRef = std::shared_ptr<const Snapshot>;

struct CapturerOptions {
  Clock now = [] { return std::chrono::steady_clock::now(); };
  // Replaces the capture task's waits (idle, retry and back-off polling);
  // null: real waits that `close` cuts short.
  std::function<void(std::chrono::milliseconds)> pause;
  int fps = 30;
};

// Turns the target window into a steady supply of snapshots: one capture
// task keeps a native stream open on the window the locator follows.
class Capturer {
 public:
  Capturer(std::function<Target()> target, native::CaptureSource& source,
           CapturerOptions options = {});
  ~Capturer();
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // Starts the capture task.
  void start();
  // Stops the task, waits for it and drops the newest snapshot; harmless twice.
  void close();

  // The newest snapshot, or null.
  SnapshotRef acquire();
  // The newest snapshot once its seq is above `after` and `accept` (if any)
  // approves it; null when `timeout` passes or the task ends first.
  SnapshotRef await(uint64_t after, std::chrono::milliseconds timeout,
                    const std::function<bool(const Snapshot&)>& accept = {});

  // Readers that need the whole window count themselves in here.
  std::atomic<int> wantWindow{0};
  // The target window is minimized (set by the capture task every turn).
  std::atomic<bool> minimized{false};
  // Snapshots published so far.
  std::atomic<uint64_t> frames{0};

 private:
  void run();
  void sleepOr(std::chrono::milliseconds d);
  bool stopAsked();
  void readFrame(const native::ZrFrame& f, const Target& t, bool wholeWindow);
  void publish(std::vector<uint8_t> pixels, int w, int h, const Rect& view, bool full);

  std::function<Target()> target_;
  native::CaptureSource& source_;
  CapturerOptions options_;
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();

  std::mutex mu_;
  std::condition_variable tick_;
  SnapshotRef latest_;
  uint64_t seq_ = 0;
  bool stop_ = false;
  bool stopped_ = false;

  std::mutex closeMu_;
  std::thread task_;
};

// A capturer with its capture task running.
std::shared_ptr<Capturer> startCapturer(std::function<Target()> target,
                                        native::CaptureSource& source,
                                        CapturerOptions options = {});

}  // namespace kelvane::vistrel
