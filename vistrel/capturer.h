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

// One published picture: the viewport alone, or the whole window (`full`)
// with the viewport's place in it. Its pixels are the native frame's own,
// rows `img.stride` bytes apart, held for as long as the snapshot is; their
// alpha bytes are whatever the window left there. Never changed after
// publication.
struct Snapshot {
  Bgra img;
  Rect view;
  bool full = false;
  uint64_t seq = 0;
  // When the read of the window it shows started; a republished frame
  // keeps it.
  SteadyTime at;

  explicit Snapshot(std::shared_ptr<const void> pixels) : pixels_(std::move(pixels)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The viewport's part of `img` (sharing its pixels) when one is located.
  std::pair<Bgra, bool> viewImage() const;

 private:
  std::shared_ptr<const void> pixels_;
};

using SnapshotRef = std::shared_ptr<const Snapshot>;

struct CapturerOptions {
  // The clock of retries. Snapshot times are the stream's own stamps, which
  // it takes on this clock too.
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
  // The newest snapshot once its seq is above `after` (or, with
  // `orCurrent`, once it shows the window as it is now) and `accept` (if
  // any) approves it; null when `timeout` passes, the task ends first or,
  // for a `wakeable` wait, `poke` is called. A reader waiting here is what
  // makes the window be read.
  SnapshotRef await(uint64_t after, std::chrono::milliseconds timeout,
                    const std::function<bool(const Snapshot&)>& accept = {}, bool orCurrent = false,
                    bool wakeable = false);
  // Whether `s` is the newest snapshot and the window has not changed since
  // its frame was taken: "alive, nothing new" is as good as fresh.
  bool current(const Snapshot& s);
  // Ends every wakeable wait in `await` now; the others wait on.
  void poke();
  // Why the window cannot be captured: the text of the last failure to open
  // or keep its stream, while no frame was read since; empty otherwise.
  std::string failure();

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
  bool currentLocked(const Snapshot& s);
  // A reader waits for a snapshot that is not there yet (under mu_).
  bool wantedLocked() const;

  std::function<Target()> target_;
  native::CaptureSource& source_;
  CapturerOptions options_;

  std::mutex mu_;
  std::condition_variable tick_;
  SnapshotRef latest_;
  int64_t latestFrame_ = 0;                  // the stream's number of the frame `latest_` shows
  native::CaptureStream* stream_ = nullptr;  // the task's open stream, asked by `current`
  uint64_t seq_ = 0;
  // Readers in `await`: what they wait to pass and what they take.
  struct Waiter {
    uint64_t after;
    const std::function<bool(const Snapshot&)>* accept;
  };
  std::vector<const Waiter*> waiting_;
  uint64_t pokes_ = 0;
  std::string failure_;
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
