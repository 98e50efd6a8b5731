#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "capturer.h"
#include "json_line.h"
#include "locator.h"
#include "native/capture_stream.h"
#include "request.h"

namespace kelvane::vistrel {

struct LiveOptions {
  native::CaptureSource* capture = nullptr;
  Clock now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds janitorTick{2000};
  // The capturer is closed once nobody used it for longer than this.
  std::chrono::milliseconds idleLimit{20000};
  // How long a still or recording waits for a fresh picture.
  std::chrono::milliseconds pictureWait{3000};
  // Where recordings are written; an empty text when no private folder can be had.
  std::function<std::string()> recordingFolder;
};

// The per-user private folder for recordings: $TMPDIR, else
// $XDG_RUNTIME_DIR, else /tmp/kelvane-<uid> (made 0700 and checked to be
// ours and private). Empty when none qualifies.
std::string privateTempFolder();

// The process-wide live session: the capturer it lends to stills,
// recordings and warm-ups, and closes after a while without use. Live
// viewers are not part of this build: offers are refused once checked.
class Live {
 public:
  // `platformFailure` is the platform start's failure text, if any.
  Live(std::function<Locator&()> locate,
       std::function<std::optional<std::string>()> platformFailure, LiveOptions options = {});
  ~Live();
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // Starts the janitor (once).
  void start();
  void warm();
  // Holds the capturer (starting one when none runs); pair with `end`.
  std::shared_ptr<Capturer> begin();
  void end();
  // The capturer, started when none runs; counts as a use.
  std::shared_ptr<Capturer> capturerNow();

  void closePeer(const std::string& id);
  JsonObject offer(const Request& r);
  JsonObject frame(const Request& r);
  JsonObject record(const Request& r);
  // A fresh picture of the viewport or the whole window: the snapshot and
  // its image (valid while the snapshot is held), or a CodeError.
  std::pair<SnapshotRef, Bgra> picture(Capturer& c, bool window);
  // Writes the recording; the reply without "id", or a CodeError.
  JsonObject recordTo(const std::string& path, bool window, bool hd, int bitrate, int seconds);
  void shutdown();

 private:
  std::shared_ptr<Capturer> startCapturerLocked();
  void janitor();

  std::function<Locator&()> locate_;
  std::function<std::optional<std::string>()> platformFailure_;
  LiveOptions options_;

  std::mutex mu_;
  std::shared_ptr<Capturer> cap_;
  SteadyTime lastUse_{};
  int users_ = 0;
  bool stop_ = false;
  bool shutDown_ = false;
  std::set<std::string> recording_;  // files being written, removed if the program ends first
  std::condition_variable stopCv_;
  std::thread janitor_;
};

}  // namespace kelvane::vistrel
