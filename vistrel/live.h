#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capturer.h"
#include "encoder.h"
#include "h264.h"
#include "json_line.h"
#include "locator.h"
#include "native/capture_stream.h"
#include "request.h"

namespace kelvane::vistrel {

// One access unit as the stream loop hands it to each viewer in turn. Work
// that is the same for every viewer is done once: the first viewer that
// packetises the unit for RTP leaves the payloads in `rtp` for the others.
struct StreamUnit {
  std::span<const uint8_t> au;  // Annex B
  int64_t ptsUs = 0;
  bool keyframe = false;
  webrtc::SharedPayloads rtp;
};

// One admitted viewer as the live session and its stream loop see it.
class Viewer {
 public:
  virtual ~Viewer() = default;
  virtual const std::string& id() const = 0;
  virtual int fps() const = 0;
  virtual bool hd() const = 0;
  virtual const std::string& profile() const = 0;
  virtual int64_t minBps() const = 0;
  virtual int64_t maxBps() const = 0;
  // The viewer's bandwidth estimate in bit/s; 0 while it has none.
  virtual int64_t bitrate() const = 0;
  virtual bool connected() const = 0;
  // Sends one access unit; the failure text, if any.
  virtual std::optional<std::string> write(StreamUnit& unit) = 0;
  // Ends the viewer once; later calls do nothing.
  virtual void end(const std::string& reason) = 0;
};

struct NewViewer {
  std::shared_ptr<Viewer> viewer;
  std::string answer;
  std::string error;  // set when negotiation failed
};

// Negotiates one viewer for an offer request. `onKeyframe` asks the stream
// for a keyframe; `onEnd` (viewer id, reason) runs once when the viewer ends.
using ViewerFactory = std::function<NewViewer(
    const Request&, std::function<void()> onKeyframe,
    std::function<void(const std::string& id, const std::string& reason)> onEnd)>;

// The WebRTC viewers of the real program.
ViewerFactory webrtcViewers();

// The common settings of one stream pass.
struct StreamSettings {
  int fps = 1;
  bool hd = false;
  int64_t bitrate = 1000000;
  std::string profile = "high";
  bool operator==(const StreamSettings&) const = default;
};
StreamSettings streamSettings(const std::vector<std::shared_ptr<Viewer>>& viewers);

// The stream loop's time limits.
struct StreamTimings {
  std::chrono::milliseconds snapshotWait{100};
  // A still screen repeats its last picture this often.
  std::chrono::milliseconds stillRepeat{1000};
  // Snapshots older than this are not sent.
  std::chrono::milliseconds staleAfter{5000};
  // A new picture size re-opens the encoder once it lasted this long.
  std::chrono::milliseconds sizeSettle{250};
  // A keyframe request not met this long re-opens the encoder.
  std::chrono::milliseconds keyOverdue{600};
  std::chrono::milliseconds forcedKeyEvery{10000};
  std::chrono::milliseconds encoderRetry{1000};
};

struct LiveOptions {
  native::CaptureSource* capture = nullptr;
  // The session's clock: snapshot times (as `capture` stamps them), the
  // janitor's idle limit and the stream loop's times and presentation times
  // count on it; waits stay real.
  Clock now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds janitorTick{2000};
  // The capturer is closed once nobody used it for longer than this.
  std::chrono::milliseconds idleLimit{20000};
  // How long a still or recording waits for a fresh picture.
  std::chrono::milliseconds pictureWait{3000};
  // Where recordings are written; an empty text when no private folder can be had.
  std::function<std::string()> recordingFolder;
  // Where "peer_closed" events go.
  std::function<void(const JsonObject&)> send;
  // Null: offers are refused after their checks.
  ViewerFactory viewers;
  // Opens the stream's encoder; throws when none opens.
  std::function<std::unique_ptr<Encoder>(int w, int h, int fps, int bitrate,
                                         const std::string& profile)>
      openEncoder = [](int w, int h, int fps, int bitrate, const std::string& profile) {
        return newEncoder(w, h, fps, bitrate, profile);
      };
  StreamTimings stream;
  static constexpr int kViewerLimit = 4;
};

// The user's home folder: $HOME, else the password database; empty when unknown.
std::string homeFolder();

// The user's private folder for recordings and the self test's files: the
// first of $TMPDIR and $XDG_RUNTIME_DIR that is a private folder of the user
// (the host hands its own as TMPDIR), else "vistrel" in the user's cache
// folder ($XDG_CACHE_HOME, else ~/.cache), made 0700. Never a shared folder
// such as /tmp, where another user could take a name first or read what is
// written. Empty when none qualifies.
std::string privateTempFolder();

// The process-wide live session: the capturer it lends to stills,
// recordings and warm-ups and closes after a while without use, and the
// viewers it admits and feeds from one stream loop.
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

  // A viewer's keyframe request: the next picture is a keyframe.
  void askKeyframe();
  void closePeer(const std::string& id);
  // The end callback of every viewer.
  void peerEnded(const std::string& id, const std::string& reason);
  std::vector<std::shared_ptr<Viewer>> peerList();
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
  void loop();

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
  std::map<std::string, std::shared_ptr<Viewer>> peers_;
  int pending_ = 0;
  bool looping_ = false;
  // Viewers that ended while their offer was still being answered.
  std::set<std::string> endedEarly_;
  std::atomic<bool> key_{false};
  std::atomic<bool> stopFlag_{false};
  std::condition_variable stopCv_;
  std::thread janitor_;
  std::thread loop_;
};

}  // namespace kelvane::vistrel
