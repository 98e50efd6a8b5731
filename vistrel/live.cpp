#include "live.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "duration_text.h"
#include "image.h"
#include "log.h"
#include "mp4_writer.h"
#include "peer_id.h"
#include "protocol.h"
#include "stills.h"

namespace kelvane::vistrel {

namespace {

using std::chrono::milliseconds;

constexpr int kRecordFps = 30;
constexpr int64_t kRecordFrameNs = 33333333;
constexpr milliseconds kFreshFor{500};

// "" or "view": false; "window": true; anything else is refused.
bool windowArea(const std::string& area) {
  if (area == "" || area == "view") return false;
  if (area == "window") return true;
  throw CodeError(code::kBadRequest);
}

// Counts a reader that needs the whole window for as long as it lives.
class WantWindow {
 public:
  WantWindow(Capturer& c, bool want) : c_(want ? &c : nullptr) {
    if (c_ != nullptr) c_->wantWindow += 1;
  }
  ~WantWindow() {
    if (c_ != nullptr) c_->wantWindow -= 1;
  }
  WantWindow(const WantWindow&) = delete;
  WantWindow& operator=(const WantWindow&) = delete;

 private:
  Capturer* c_;
};

// A folder of ours that no one else may enter.
bool privateFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::string cleanFolder(const std::string& path) {
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string privateTempFolder() {
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return cleanFolder(v);
  }
  std::string own = "/tmp/kelvane-" + std::to_string(::getuid());
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return privateFolder(own) ? own : "";
}

Live::Live(std::function<Locator&()> locate,
           std::function<std::optional<std::string>()> platformFailure, LiveOptions options)
    : locate_(std::move(locate)),
      platformFailure_(std::move(platformFailure)),
      options_(std::move(options)) {
  if (!options_.recordingFolder) options_.recordingFolder = privateTempFolder;
}

Live::~Live() { shutdown(); }

void Live::start() {
  std::lock_guard lock(mu_);
  if (janitor_.joinable() || stop_) return;
  janitor_ = std::thread([this] { janitor(); });
}

std::shared_ptr<Capturer> Live::startCapturerLocked() {
  if (options_.capture == nullptr) throw Failure("window capture is not available");
  CapturerOptions o;
  o.now = options_.now;
  cap_ = startCapturer([this] { return locate_().current(); }, *options_.capture, o);
  return cap_;
}

std::shared_ptr<Capturer> Live::begin() {
  std::lock_guard lock(mu_);
  if (!cap_) {
    startCapturerLocked();
    logLine("capture: started");
  }
  ++users_;
  lastUse_ = options_.now();
  return cap_;
}

void Live::end() {
  std::lock_guard lock(mu_);
  --users_;
  lastUse_ = options_.now();
}

void Live::warm() {
  begin();
  end();
}

std::shared_ptr<Capturer> Live::capturerNow() {
  std::lock_guard lock(mu_);
  lastUse_ = options_.now();
  if (!cap_) startCapturerLocked();
  return cap_;
}

void Live::janitor() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    stopCv_.wait_for(lock, options_.janitorTick, [this] { return stop_; });
    if (stop_) break;
    std::shared_ptr<Capturer> idle;
    if (cap_ && users_ == 0 && options_.now() - lastUse_ > options_.idleLimit) {
      idle = std::move(cap_);
    }
    if (!idle) continue;
    // Closing waits for the capture task: never under the lock.
    lock.unlock();
    idle->close();
    logLine("capture: stopped after " + durationText(options_.idleLimit) + " unused");
    lock.lock();
  }
}

// No viewer can exist yet, so every id is unknown and closing it does nothing.
void Live::closePeer(const std::string&) {}

JsonObject Live::offer(const Request& r) {
  if (r.sdp.empty()) throw CodeError(code::kBadRequest);
  if (platformFailure_()) throw CodeError(code::kEncoderUnavailable);
  if (!locate_().current().found) throw CodeError(code::kNotFound);
  throw Failure("live viewers are not available in this build");
}

std::pair<SnapshotRef, Bgra> Live::picture(Capturer& c, bool window) {
  Target first = locate_().current();
  if (!first.found) throw CodeError(code::kNotFound);
  WantWindow want(c, window);
  auto accept = [window](const Snapshot& s) { return window ? s.full : !s.view.empty(); };
  SnapshotRef s = c.acquire();
  if (!(s && accept(*s) && options_.now() - s->at < kFreshFor && !c.minimized.load())) {
    uint64_t after = s ? s->seq : 0;
    s.reset();
    s = c.await(after, options_.pictureWait, accept);
  }
  Target second = locate_().current();
  if (s && (!second.found || second.root != first.root || second.minimized || c.minimized.load())) {
    s.reset();
  }
  if (s) {
    Bgra img = window ? s->img : s->viewImage().first;
    return {std::move(s), img};
  }
  if (!second.found) throw CodeError(code::kNotFound);
  if (second.minimized || c.minimized.load()) throw CodeError(code::kMinimized);
  if (!window && second.viewport == 0) throw CodeError(code::kRegionUndetected);
  throw CodeError(code::kNoFrame);
}

JsonObject Live::frame(const Request& r) {
  bool window = windowArea(r.area);
  bool hd = r.quality == "hd";
  std::shared_ptr<Capturer> cap = begin();
  struct End {
    Live* l;
    ~End() { l->end(); }
  } end{this};
  auto [snap, img] = picture(*cap, window);
  PictureSize limit = pictureSizes(window, hd);
  Still still = stillJPEG(img, limit.w, limit.h);
  snap.reset();
  JsonObject o;
  o.set("jpeg", base64(still.jpeg));
  o.set("width", int64_t(still.w));
  o.set("height", int64_t(still.h));
  return o;
}

JsonObject Live::record(const Request& r) {
  bool window = windowArea(r.area);
  if (r.seconds < 1 || r.seconds > 30) throw CodeError(code::kBadRequest);
  if (platformFailure_()) throw CodeError(code::kEncoderUnavailable);
  bool hd = r.quality == "hd";
  int bitrate = hd ? 3500000 : 2000000;
  std::string folder = options_.recordingFolder();
  if (folder.empty()) {
    logLine("record: no private folder for recordings");
    throw CodeError(code::kRecordFailed);
  }
  std::string path = folder + "/vistrel-" + peerID() + ".mp4";
  JsonObject reply;
  try {
    reply = recordTo(path, window, hd, bitrate, int(r.seconds));
  } catch (...) {
    // A failed recording leaves nothing behind.
    ::unlink(path.c_str());
    throw;
  }
  reply.set("id", r.id);
  return reply;
}

JsonObject Live::recordTo(const std::string& path, bool window, bool hd, int bitrate, int seconds) {
  std::shared_ptr<Capturer> cap = begin();
  struct End {
    Live* l;
    ~End() { l->end(); }
  } end{this};
  WantWindow want(*cap, window);
  auto [snap, img] = picture(*cap, window);
  PictureSize limit = recordSizes(window, hd);
  auto [w, h] = fitSize(img.w, img.h, limit.w, limit.h);
  std::vector<uint8_t> nv12(size_t(w) * size_t(h) * 3 / 2);
  std::vector<uint8_t> scratch;
  toNV12(fitInto(img, w, h, scratch), nv12.data());
  uint64_t last = snap->seq;
  snap.reset();

  // Known before the file exists, so an end of the program at any point
  // of the recording removes it.
  {
    std::lock_guard lock(mu_);
    recording_.insert(path);
  }
  struct Forget {
    Live* l;
    const std::string& p;
    ~Forget() {
      std::lock_guard lock(l->mu_);
      l->recording_.erase(p);
    }
  } forget{this, path};
  std::unique_ptr<Mp4Writer> writer;
  try {
    writer = openMP4Writer(path, w, h, kRecordFps, bitrate);
  } catch (const Failure& f) {
    logLine(std::string("record: ") + f.what());
    throw CodeError(code::kRecordFailed);
  }
  {
    std::lock_guard lock(mu_);
    // The shutdown came while the file was being created.
    if (shutDown_) throw CodeError(code::kRecordFailed);
  }

  const auto start = std::chrono::steady_clock::now();
  const int total = seconds * kRecordFps;
  for (int i = 0; i < total; ++i) {
    // Timed from the start, so a slow picture does not shift the later ones.
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(int64_t(i) * kRecordFrameNs));
    if (SnapshotRef s = cap->acquire(); s && s->seq != last) {
      auto [src, usable] = window ? std::pair<Bgra, bool>(s->img, s->full) : s->viewImage();
      if (usable) {
        toNV12(fitInto(src, w, h, scratch), nv12.data());
        last = s->seq;
      }
    }
    try {
      writer->write(nv12.data(), i);
    } catch (const Failure& f) {
      writer->abandon();
      logLine(std::string("record: ") + f.what());
      throw CodeError(code::kRecordFailed);
    }
  }
  try {
    writer->finish();
  } catch (const Failure& f) {
    logLine(std::string("record: ") + f.what());
    throw CodeError(code::kRecordFailed);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw CodeError(code::kRecordFailed);
  auto took = std::chrono::round<milliseconds>(std::chrono::steady_clock::now() - start);
  logLine("record: " + std::to_string(seconds) + "s " + std::to_string(w) + "x" +
          std::to_string(h) + " " + std::to_string(st.st_size) + " bytes (software encoder) in " +
          durationText(took));
  JsonObject o;
  o.set("path", path);
  o.set("width", int64_t(w));
  o.set("height", int64_t(h));
  o.set("seconds", int64_t(seconds));
  o.set("bytes", int64_t(st.st_size));
  return o;
}

void Live::shutdown() {
  std::shared_ptr<Capturer> cap;
  std::set<std::string> cut;
  {
    std::lock_guard lock(mu_);
    if (shutDown_) return;
    shutDown_ = true;
    stop_ = true;
    cap = std::move(cap_);
    cut = recording_;
  }
  stopCv_.notify_all();
  if (janitor_.joinable()) janitor_.join();
  if (cap) cap->close();
  // A recording the program ends in the middle of would be a broken file.
  for (const auto& p : cut) ::unlink(p.c_str());
}

}  // namespace kelvane::vistrel
