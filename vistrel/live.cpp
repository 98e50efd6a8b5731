#include "live.h"

#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "../core/private_folder.h"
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
// How long a recording's picture waits for the window to be read.
constexpr milliseconds kRecordAsk{20};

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

std::string cleanFolder(const std::string& path) {
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      pw.pw_dir != nullptr) {
    return pw.pw_dir;
  }
  return "";
}

std::string privateTempFolder() {
  const uid_t uid = ::getuid();
  if (auto folder = core::privateTemporaryVariable(std::getenv("TMPDIR"),
                                                   std::getenv("XDG_RUNTIME_DIR"), uid, true)) {
    return cleanFolder(*folder);
  }
  std::string cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c != nullptr && *c == '/') {
    cache = c;
  } else if (const std::string home = homeFolder(); !home.empty()) {
    cache = home + "/.cache";
  } else {
    return "";
  }
  cache = cleanFolder(cache);
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return "";
  const std::string own = cache + "/vistrel";
  return core::makePrivateFolder(own, uid).kind == core::FolderState::Kind::private_ ? own : "";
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
    if (cap_ && users_ == 0 && peers_.empty() && pending_ == 0 &&
        options_.now() - lastUse_ > options_.idleLimit) {
      idle = std::move(cap_);
    }
    if (!idle) continue;
    // Closing waits for the capture task: never under the lock.
    lock.unlock();
    idle->close();
    idle.reset();
    // Going idle: what the pictures, viewers and requests freed goes back
    // to the system instead of staying with the program.
    ::malloc_trim(0);
    logLine("capture: stopped after " + durationText(options_.idleLimit) + " unused");
    lock.lock();
  }
}

void Live::askKeyframe() {
  key_.store(true);
  std::shared_ptr<Capturer> cap;
  {
    std::lock_guard lock(mu_);
    cap = cap_;
  }
  // The stream loop may be waiting for a newer picture: it answers now.
  // Stills and recordings wait on for theirs.
  if (cap) cap->poke();
}

void Live::closePeer(const std::string& id) {
  std::shared_ptr<Viewer> v;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    v = it->second;
  }
  // Ending calls back into peerEnded, which takes the lock.
  v->end("host");
}

std::vector<std::shared_ptr<Viewer>> Live::peerList() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Viewer>> out;
  out.reserve(peers_.size());
  for (const auto& [id, v] : peers_) out.push_back(v);
  return out;
}

void Live::peerEnded(const std::string& id, const std::string& reason) {
  std::shared_ptr<Viewer> gone;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(id);
    if (it != peers_.end()) {
      gone = std::move(it->second);
      peers_.erase(it);
    } else if (pending_ > 0) {
      // Its offer is still being answered: it must not be entered later.
      endedEarly_.insert(id);
    }
    lastUse_ = options_.now();
  }
  logLine("peer " + id + ": ended (" + reason + ")");
  if (reason != "host" && reason != "shutdown" && options_.send) {
    JsonObject e;
    e.set("event", "peer_closed");
    e.set("peer", id);
    e.set("reason", reason);
    options_.send(e);
  }
}

JsonObject Live::offer(const Request& r) {
  if (r.sdp.empty()) throw CodeError(code::kBadRequest);
  if (platformFailure_()) throw CodeError(code::kEncoderUnavailable);
  if (!locate_().current().found) throw CodeError(code::kNotFound);
  {
    std::lock_guard lock(mu_);
    if (int(peers_.size()) + pending_ >= LiveOptions::kViewerLimit)
      throw CodeError(code::kViewerLimit);
    ++pending_;
  }
  struct Settle {
    Live* l;
    ~Settle() {
      std::lock_guard lock(l->mu_);
      --l->pending_;
      if (l->pending_ == 0) l->endedEarly_.clear();
    }
  } settle{this};
  if (!options_.viewers) {
    logLine("offer: live viewers are not available");
    throw CodeError(code::kNegotiationFailed);
  }
  NewViewer made = options_.viewers(
      r, [this] { askKeyframe(); },
      [this](const std::string& id, const std::string& reason) { peerEnded(id, reason); });
  if (!made.viewer) {
    logLine("offer: " + made.error);
    throw CodeError(code::kNegotiationFailed);
  }
  const Viewer& v = *made.viewer;
  bool startLoop = false;
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    if (endedEarly_.erase(v.id()) == 0 && !shutDown_) peers_[v.id()] = made.viewer;
    lastUse_ = options_.now();
    if (!cap_ && options_.capture != nullptr) {
      startCapturerLocked();
      logLine("capture: started");
    }
    if (!looping_ && !shutDown_ && !peers_.empty()) {
      looping_ = true;
      startLoop = true;
      previous = std::move(loop_);
    }
  }
  if (startLoop) {
    // The loop before this one has cleared `looping_`; all it still does is
    // close its encoder.
    if (previous.joinable()) previous.join();
    std::lock_guard lock(mu_);
    // A shutdown in between has ended the viewers and joined what it found.
    if (shutDown_) {
      looping_ = false;
    } else {
      loop_ = std::thread([this] { loop(); });
    }
  }
  logLine("peer " + v.id() + ": answered (" + r.quality + ", " + v.profile() + ", " +
          std::to_string(v.fps()) + " fps, " + std::to_string(v.minBps() / 1000) + "-" +
          std::to_string(v.maxBps() / 1000) + " kbps)");
  JsonObject o;
  o.set("answer", made.answer);
  o.set("peer", v.id());
  o.set("profile", v.profile());
  o.set("fps", int64_t(v.fps()));
  o.set("min_kbps", v.minBps() / 1000);
  o.set("max_kbps", v.maxBps() / 1000);
  return o;
}

namespace {

// One frame time after `due`; a picture that came more than a frame time
// late starts the count again from its own time, so no burst makes up for it.
SteadyTime nextDue(SteadyTime due, SteadyTime taken, std::chrono::nanoseconds period) {
  SteadyTime next = due + period;
  return next <= taken ? taken + period : next;
}

int profileRank(const std::string& p) {
  if (p == "high") return 2;
  if (p == "main") return 1;
  return 0;
}

}  // namespace

StreamSettings streamSettings(const std::vector<std::shared_ptr<Viewer>>& viewers) {
  StreamSettings s;
  int64_t lowest = 0;
  bool first = true;
  for (const auto& v : viewers) {
    s.fps = std::max(s.fps, v->fps());
    s.hd = s.hd || v->hd();
    if (first || profileRank(v->profile()) < profileRank(s.profile)) s.profile = v->profile();
    first = false;
    if (v->connected()) {
      int64_t b = v->bitrate();
      if (b > 0 && (lowest == 0 || b < lowest)) lowest = b;
    }
  }
  s.bitrate = lowest == 0 ? 1000000 : std::max<int64_t>(lowest, 150000);
  return s;
}

void Live::loop() {
  const StreamTimings& t = options_.stream;
  std::unique_ptr<Encoder> enc;
  int encW = 0, encH = 0, encFps = 0;
  std::string encProfile;
  // A size differing from the encoder's, while it settles; 0x0 for none.
  std::pair<int, int> candidate{0, 0};
  SteadyTime candidateAt{};
  // A zero time stands for none.
  const SteadyTime none{};
  SteadyTime keyAt{};
  SteadyTime lastForced{};
  SteadyTime lastSent{};
  // The earliest time of the next picture: one frame time after the last
  // one's due time, so the pace does not drift with the time a picture
  // takes to come.
  SteadyTime due{};
  uint64_t lastSeq = 0;
  int failures = 0;
  bool notFoundLogged = false;
  // A keyframe request taken from key_ and not yet met: it holds until a
  // pass gets as far as encoding a picture.
  bool keyAsked = false;
  std::vector<uint8_t> nv12;
  std::vector<uint8_t> scratch;
  // Presentation times count on the session's clock too.
  const SteadyTime start = options_.now();
  struct CloseEncoder {
    std::unique_ptr<Encoder>& e;
    ~CloseEncoder() {
      if (e) e->close();
    }
  } closeAtEnd{enc};

  for (;;) {
    // Taken before the list of viewers the pass writes to: a viewer asks
    // only once it is listed, so the keyframe it asked for reaches it. One
    // taken after the list would be spent on the viewers listed before it.
    if (key_.exchange(false)) keyAsked = true;
    auto viewers = peerList();
    if (viewers.empty()) {
      std::lock_guard lock(mu_);
      if (peers_.empty()) {
        looping_ = false;
        return;
      }
      continue;
    }
    if (stopFlag_.load()) return;
    StreamSettings set = streamSettings(viewers);
    const auto period = std::chrono::nanoseconds(1000000000LL / set.fps);
    if (due != none) {
      auto now = options_.now();
      if (due > now) {
        std::unique_lock lock(mu_);
        stopCv_.wait_for(lock, due - now, [this] { return stop_; });
      }
      if (stopFlag_.load()) return;
    }

    Target target = locate_().current();
    if (!target.found || target.minimized) {
      for (auto& v : viewers) v->end("viewport_unavailable");
      continue;
    }

    std::shared_ptr<Capturer> cap = capturerNow();
    const bool keyWanted = keyAsked;
    // Due to send the last picture again (a still screen, a keyframe
    // request, a new stream): a current one will do. Otherwise wait for a
    // newer one, which is taken as soon as the window draws it.
    auto sinceSent = options_.now() - lastSent;
    const bool repeat = keyWanted || lastSent == none || sinceSent >= t.stillRepeat;
    auto wait = t.snapshotWait;
    if (!repeat) {
      wait = std::min(wait, std::chrono::ceil<milliseconds>(t.stillRepeat - sinceSent));
    }
    SnapshotRef snap = cap->await(
        lastSeq, wait, [](const Snapshot& s) { return !s.view.empty(); }, repeat, true);
    if (!snap) {
      if (!repeat) continue;
      snap = cap->acquire();
      if (!snap) continue;
      if (snap->view.empty()) {
        snap.reset();
        if (!notFoundLogged) {
          logLine("live: the viewport is not found in the captured window; waiting");
          notFoundLogged = true;
        }
        continue;
      }
    }
    // Old, unless the window is known to be unchanged since: a still window
    // is no stalled capture.
    if (cap->minimized.load() ||
        (options_.now() - snap->at > t.staleAfter && !cap->current(*snap))) {
      lastSeq = snap->seq;
      snap.reset();
      continue;
    }

    auto [view, usable] = snap->viewImage();
    if (!usable) {
      lastSeq = snap->seq;
      snap.reset();
      continue;
    }
    PictureSize limit = pictureSizes(false, set.hd);
    auto [w, h] = fitSize(view.w, view.h, limit.w, limit.h);
    const SteadyTime now = options_.now();

    bool reopen = !enc || set.profile != encProfile || set.fps != encFps;
    if (std::pair(w, h) != std::pair(encW, encH)) {
      if (candidate != std::pair(w, h)) {
        candidate = std::pair(w, h);
        candidateAt = now;
      }
      if (!enc || now - candidateAt >= t.sizeSettle) reopen = true;
    }
    if (keyWanted && keyAt == none) keyAt = now;
    const bool overdue = keyAt != none && now - keyAt > t.keyOverdue;

    if (reopen || overdue) {
      if (enc) enc->close();
      enc.reset();
      encW = w;
      encH = h;
      try {
        enc = options_.openEncoder(encW, encH, set.fps, int(set.bitrate), set.profile);
      } catch (const std::exception& e) {
        snap.reset();
        logLine(std::string("live: no encoder: ") + e.what());
        // Ended here: a thread of their own may be what cannot be had when
        // no encoder opens (the memory is short).
        for (auto& v : viewers) v->end("encoder_unavailable");
        keyAsked = false;
        key_.store(false);
        {
          std::unique_lock lock(mu_);
          stopCv_.wait_for(lock, t.encoderRetry, [this] { return stop_; });
        }
        notFoundLogged = false;
        continue;
      }
      logLine("live: " + enc->name + ", " + std::to_string(encW) + "x" + std::to_string(encH) +
              " " + set.profile + " " + std::to_string(set.fps) + " fps " +
              std::to_string(set.bitrate / 1000) + " kbps");
      encFps = set.fps;
      encProfile = set.profile;
      candidate = {0, 0};
      keyAt = none;
      lastForced = none;
    }

    Bgra fitted = fitInto(view, encW, encH, scratch);
    const size_t need = size_t(encW) * size_t(encH) * 3 / 2;
    if (nv12.size() != need) nv12.assign(need, 0);
    toNV12(fitted, nv12.data());
    lastSeq = snap->seq;
    snap.reset();

    bool force = std::exchange(keyAsked, false);
    if (force || lastForced == none || now - lastForced >= t.forcedKeyEvery) {
      force = true;
      lastForced = now;
    }
    enc->setBitrate(int(set.bitrate));
    // Stamped with the time the pace was kept by, not after the scaling and
    // conversion: on a busy machine those take their time, and the stamps
    // would then be spaced unlike the pictures.
    const int64_t pts =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() / 100;
    std::vector<EncodedUnit> units;
    try {
      units = enc->encode(nv12.data(), pts, force);
    } catch (const std::exception& e) {
      logLine(std::string("live: encode: ") + e.what());
      if (++failures >= 5) {
        enc->close();
        enc.reset();
        failures = 0;
      }
      lastSent = now;
      due = nextDue(due, now, period);
      notFoundLogged = false;
      continue;
    }
    for (const auto& u : units) {
      StreamUnit shared{u.au, u.pts / 10, u.keyframe, {}};
      for (auto& v : viewers) {
        if (auto err = v->write(shared)) logLine("peer " + v->id() + ": write: " + *err);
      }
      if (u.keyframe) keyAt = none;
    }
    failures = 0;
    lastSent = now;
    due = nextDue(due, now, period);
    notFoundLogged = false;
  }
}

std::pair<SnapshotRef, Bgra> Live::picture(Capturer& c, bool window) {
  Target first = locate_().current();
  if (!first.found) throw CodeError(code::kNotFound);
  WantWindow want(c, window);
  auto accept = [window](const Snapshot& s) { return window ? s.full : !s.view.empty(); };
  // Fresh: read lately, or showing the window as it is now. The last frame
  // published again in another form is neither when it was read long ago,
  // nor is the newest frame while a read of the window is under way.
  auto fresh = [&](const Snapshot& x) { return options_.now() - x.at < kFreshFor || c.current(x); };
  SnapshotRef s = c.acquire();
  if (!(s && accept(*s) && fresh(*s) && !c.minimized.load())) {
    const auto until = std::chrono::steady_clock::now() + options_.pictureWait;
    do {
      uint64_t after = s ? s->seq : 0;
      s.reset();
      auto left = std::chrono::ceil<milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= milliseconds(0)) break;
      s = c.await(after, left, accept, true);
    } while (s && !fresh(*s));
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
  // The still leaves the program as an opaque picture; the frame is given
  // back before the slow part.
  Bgra opaque = opaqueCopy(img);
  snap.reset();
  PictureSize limit = pictureSizes(window, hd);
  Still still = stillJPEG(opaque, limit.w, limit.h);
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
  auto accept = [window](const Snapshot& s) { return window ? s.full : !s.view.empty(); };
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
    // Asking is what makes the window be read; a still one answers at once.
    if (SnapshotRef s = cap->await(last, kRecordAsk, accept, true); s && s->seq != last) {
      toNV12(fitInto(window ? s->img : s->viewImage().first, w, h, scratch), nv12.data());
      last = s->seq;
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
  std::vector<std::shared_ptr<Viewer>> viewers;
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    if (shutDown_) return;
    shutDown_ = true;
    stop_ = true;
    stopFlag_.store(true);
    for (const auto& [id, v] : peers_) viewers.push_back(v);
  }
  stopCv_.notify_all();
  for (auto& v : viewers) v->end("shutdown");
  {
    std::lock_guard lock(mu_);
    cap = std::move(cap_);
    cut = recording_;
    loop = std::move(loop_);
  }
  if (janitor_.joinable()) janitor_.join();
  if (loop.joinable()) loop.join();
  if (cap) cap->close();
  // A recording the program ends in the middle of would be a broken file.
  for (const auto& p : cut) ::unlink(p.c_str());
}

}  // namespace kelvane::vistrel
