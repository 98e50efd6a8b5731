// The live session's viewers and its stream loop, with scripted viewers, a
// scripted capture source and the real encoder (or, on the session's own
// clock, a scripted one).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_capture_source.h"
#include "fake_encoder.h"
#include "fake_window_access.h"
#include "live.h"
#include "log.h"
#include "protocol.h"
#include "wait_scale.h"

namespace kelvane::vistrel {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class FakeViewer : public Viewer {
 public:
  struct Write {
    bool key = false;
    int64_t pts = 0;
    SteadyClock::time_point at;
  };

  FakeViewer(std::string id, int fps, bool hd, std::string profile)
      : id_(std::move(id)), fps_(fps), hd_(hd), profile_(std::move(profile)) {}

  const std::string& id() const override { return id_; }
  int fps() const override { return fps_; }
  bool hd() const override { return hd_; }
  const std::string& profile() const override { return profile_; }
  int64_t minBps() const override { return 150000; }
  int64_t maxBps() const override { return hd_ ? 8000000 : 2500000; }
  int64_t bitrate() const override { return bitrate_.load(); }
  bool connected() const override { return connected_.load(); }
  std::optional<std::string> write(StreamUnit& u) override {
    std::lock_guard lock(mu_);
    EXPECT_FALSE(u.au.empty());
    writes_.push_back({u.keyframe, u.ptsUs, SteadyClock::now()});
    return std::nullopt;
  }
  void end(const std::string& reason) override {
    std::call_once(once_, [&] {
      {
        std::lock_guard lock(mu_);
        reason_ = reason;
        endedOn_ = std::this_thread::get_id();
      }
      if (onEnd) onEnd(id_, reason);
    });
  }

  std::vector<Write> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string reason() {
    std::lock_guard lock(mu_);
    return reason_;
  }
  // The thread that ended the viewer.
  std::thread::id endedOn() {
    std::lock_guard lock(mu_);
    return endedOn_;
  }

  std::function<void()> onKeyframe;
  std::function<void(const std::string&, const std::string&)> onEnd;
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> bitrate_{0};

 private:
  std::string id_;
  int fps_;
  bool hd_;
  std::string profile_;
  std::mutex mu_;
  std::vector<Write> writes_;
  std::string reason_;
  std::thread::id endedOn_;
  std::once_flag once_;
};

// The stream's pace is the machine's: a loaded one encodes a few pictures a
// second. The limit only keeps a broken stream from hanging the test.
const auto kHang = kelvane::testing::scaled(30s);

template <class F>
bool waitFor(F condition, std::chrono::milliseconds limit = kHang) {
  auto until = SteadyClock::now() + limit;
  while (!condition()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Offers carry the scripted viewer's profile in "sdp": "fail" fails the
// negotiation, "hold" waits until the test lets it go.
class StreamTest : public ::testing::Test {
 protected:
  // `scripted`: the session runs on clock_, which moves only when the test
  // moves it, and encodes with encoders_. `moving`: the window draws a new
  // picture every 15 ms; otherwise only when the test pushes one.
  explicit StreamTest(bool scripted = false, bool moving = true)
      : source_(scripted ? &clock_ : nullptr), moving_(moving) {
    setLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line.substr(line.find(' ', 8) + 1));
    });
    windows_.windows = {studio(42, "Place1 - Roblox Studio")};
    setView(640, 400);
    LocatorOptions lo;
    lo.refreshEvery = std::chrono::hours(1);
    locator_ = std::make_unique<Locator>(windows_, lo);
    locator_->start();
    LiveOptions o;
    o.capture = &source_;
    o.janitorTick = 20ms;
    o.pictureWait = kHang;
    o.send = [this](const JsonObject& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e.serialize());
    };
    o.viewers = [this](const Request& r, std::function<void()> onKeyframe,
                       std::function<void(const std::string&, const std::string&)> onEnd) {
      NewViewer out;
      if (r.sdp == "fail") {
        out.error = "the browser takes none of these H.264 profiles";
        return out;
      }
      if (r.sdp == "hold") {
        std::unique_lock lock(mu_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      }
      auto v = std::make_shared<FakeViewer>("v" + std::to_string(r.id), int(r.fps),
                                            r.quality == "hd", r.sdp == "hold" ? "high" : r.sdp);
      v->onKeyframe = std::move(onKeyframe);
      v->onEnd = std::move(onEnd);
      {
        std::lock_guard lock(mu_);
        viewers_.push_back(v);
      }
      out.viewer = v;
      out.answer = "v=0 answer";
      return out;
    };
    o.openEncoder = [this](int w, int h, int fps, int bitrate, const std::string& profile) {
      if (encoderBroken_.load()) {
        std::lock_guard lock(mu_);
        failedOpenOn_ = std::this_thread::get_id();
        throw Failure("x264: no encoder for this size");
      }
      return newEncoder(w, h, fps, bitrate, profile, 1);
    };
    if (scripted) {
      o.now = [this] { return clock_.now(); };
      o.openEncoder = [this](int w, int h, int fps, int bitrate, const std::string& profile) {
        return encoders_.open(w, h, fps, bitrate, profile);
      };
    }
    o.stream.stillRepeat = 200ms;
    o.stream.sizeSettle = 300ms;
    o.stream.staleAfter = 400ms;
    live_ = std::make_unique<Live>([this]() -> Locator& { return *locator_; },
                                   [] { return std::optional<std::string>(); }, o);
    live_->start();
    pusher_ = std::thread([this] {
      while (!quit_.load()) {
        if (moving_.load()) {
          if (auto s = source_.waitStarts(0)) s->push(1600, 1000, {0, 0, 1600, 1000});
        }
        std::this_thread::sleep_for(15ms);
      }
    });
  }
  ~StreamTest() override {
    release();
    live_.reset();
    quit_ = true;
    pusher_.join();
    locator_.reset();
    setLogSink({});
  }

  void setView(int w, int h) {
    windows_.ax[42] = native::ZrAxResult{1, 0, {{10, 70, double(w), double(h)}}};
    if (locator_) locator_->setTitle(std::nullopt);
  }
  void minimize() {
    windows_.ax[42] = native::ZrAxResult{1, 1, {}};
    locator_->setTitle(std::nullopt);
  }
  JsonObject offer(int64_t id, const std::string& profile, int fps = 30, bool hd = false) {
    Request r;
    r.id = id;
    r.op = "offer";
    r.sdp = profile;
    r.fps = fps;
    r.quality = hd ? "hd" : "standard";
    return live_->offer(r);
  }
  std::string offerCode(int64_t id, const std::string& sdp) {
    try {
      offer(id, sdp);
      return "answered";
    } catch (const CodeError& e) {
      return e.what();
    }
  }
  std::shared_ptr<FakeViewer> viewer(size_t i) {
    std::lock_guard lock(mu_);
    return i < viewers_.size() ? viewers_[i] : nullptr;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The encoder openings logged so far.
  std::vector<std::string> openings() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : log_) {
      if (l.rfind("live: ", 0) == 0 && l.find(" kbps") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : log_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Scripted sessions: waits for `n` more pictures to be encoded. Once a
  // change is made, the later of them show it (the locator takes a new view
  // at once).
  void picturesPass(size_t n) {
    const size_t from = encoders_.pictures();
    ASSERT_TRUE(waitFor([&] { return encoders_.pictures() >= from + n; }));
  }

  FakeClock clock_;
  FakeEncoders encoders_;
  FakeWindowAccess windows_;
  FakeCaptureSource source_;
  std::unique_ptr<Locator> locator_;
  std::unique_ptr<Live> live_;
  std::atomic<bool> moving_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> encoderBroken_{false};
  std::thread::id failedOpenOn_;  // the thread of the last failed opening
  std::thread pusher_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  std::vector<std::string> log_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<FakeViewer>> viewers_;
};

TEST(StreamSettingsTest, CommonSettingsOfTheViewers) {
  auto v = [](int fps, bool hd, const std::string& profile, bool connected, int64_t bitrate) {
    auto f = std::make_shared<FakeViewer>("x", fps, hd, profile);
    f->connected_ = connected;
    f->bitrate_ = bitrate;
    return std::shared_ptr<Viewer>(f);
  };
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Viewer>> viewers;
    StreamSettings want;
  };
  const Case cases[] = {
      {"nobody", {}, {1, false, 1000000, "high"}},
      {"highest rate, any hd",
       {v(15, false, "high", false, 0), v(30, true, "high", false, 0)},
       {30, true, 1000000, "high"}},
      {"lowest profile",
       {v(10, false, "high", false, 0), v(10, false, "baseline", false, 0),
        v(10, false, "main", false, 0)},
       {10, false, 1000000, "baseline"}},
      {"lowest estimate of the connected",
       {v(30, false, "main", true, 900000), v(30, false, "main", true, 400000),
        v(30, false, "main", false, 200000)},
       {30, false, 400000, "main"}},
      {"an estimate of 0 counts as none",
       {v(30, false, "main", true, 0)},
       {30, false, 1000000, "main"}},
      {"floored", {v(30, false, "main", true, 100000)}, {30, false, 150000, "main"}},
  };
  for (const auto& c : cases) EXPECT_EQ(streamSettings(c.viewers), c.want) << c.name;
}

TEST_F(StreamTest, AdmissionChecksComeInOrderAndLeaveNoTrace) {
  EXPECT_EQ(offerCode(1, ""), "viewport_bad_request");
  windows_.windows.clear();
  locator_->resolve();
  EXPECT_EQ(offerCode(2, "high"), "viewport_not_found");
  windows_.windows = {studio(42, "Place1 - Roblox Studio")};
  locator_->resolve();
  EXPECT_EQ(offerCode(3, "fail"), "viewport_negotiation_failed");
  EXPECT_TRUE(logged("offer: the browser takes none of these H.264 profiles"));

  // Three admitted and one still negotiating: the next is refused early.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(offerCode(10 + i, "high"), "answered");
  auto held = std::async(std::launch::async, [&] { return offerCode(13, "hold"); });
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kHang, [this] { return held_ == 1; }));
  }
  EXPECT_EQ(offerCode(14, "high"), "viewport_viewer_limit");
  release();
  EXPECT_EQ(held.get(), "answered");
  EXPECT_EQ(offerCode(15, "high"), "viewport_viewer_limit") << "four viewers";

  // The failed offers counted nowhere: one gone makes room for exactly one.
  live_->closePeer("v10");
  EXPECT_EQ(offerCode(16, "high"), "answered");
  EXPECT_EQ(offerCode(17, "high"), "viewport_viewer_limit");
  EXPECT_TRUE(events().empty()) << "closing by the host sends no event";
}

TEST_F(StreamTest, TheReplyAndLogTellTheViewersSettings) {
  JsonObject reply = offer(7, "main", 12, true);
  EXPECT_EQ(reply.serialize(),
            R"({"answer":"v=0 answer","fps":12,"max_kbps":8000,"min_kbps":150,"peer":"v7",)"
            R"("profile":"main"})");
  EXPECT_TRUE(logged("peer v7: answered (hd, main, 12 fps, 150-8000 kbps)"));
}

TEST_F(StreamTest, TwoViewersShareOneStreamAtTheHighestRateAndTheHdSize) {
  setView(1400, 900);  // larger than the standard limit, within hd
  offer(1, "high", 15, false);
  offer(2, "high", 30, true);
  ASSERT_TRUE(waitFor([&] { return viewer(1)->writes().size() >= 10; }));
  auto opened = openings();
  ASSERT_FALSE(opened.empty());
  EXPECT_NE(opened.back().find(", 1400x900 high 30 fps 1000 kbps"), std::string::npos)
      << opened.back();
  auto a = viewer(0)->writes();
  auto b = viewer(1)->writes();
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a.front().key) << "a stream starts with a keyframe";
  // The same pictures go to both, so their times match one for one.
  size_t n = std::min(a.size(), b.size());
  ASSERT_GE(n, 5u);
  for (size_t i = 1; i + 1 < n && i < 8; ++i) {
    auto ia = std::find_if(b.begin(), b.end(), [&](auto& w) { return w.pts == a[i].pts; });
    EXPECT_NE(ia, b.end()) << "picture " << i << " went to one viewer only";
  }
}

TEST_F(StreamTest, ABaselineViewerReopensTheEncoderAndBothRestartOnAKeyframe) {
  offer(1, "high");
  ASSERT_TRUE(waitFor([&] { return viewer(0)->writes().size() >= 5; }));
  ASSERT_EQ(openings().size(), 1u);
  EXPECT_NE(openings()[0].find(" high 30 fps"), std::string::npos) << openings()[0];

  const size_t before = viewer(0)->writes().size();
  offer(2, "baseline");
  ASSERT_TRUE(waitFor([&] { return viewer(1)->writes().size() >= 3; }));
  ASSERT_EQ(openings().size(), 2u);
  EXPECT_NE(openings()[1].find(" baseline 30 fps"), std::string::npos) << openings()[1];
  EXPECT_TRUE(viewer(1)->writes().front().key);
  // The first viewer's first picture of the new stream is a keyframe too.
  auto a = viewer(0)->writes();
  auto firstOfB = viewer(1)->writes().front().pts;
  auto it =
      std::find_if(a.begin() + long(before), a.end(), [&](auto& w) { return w.pts == firstOfB; });
  ASSERT_NE(it, a.end());
  EXPECT_TRUE(it->key);

  // A viewer's keyframe request: the next picture is a keyframe, and only
  // that one is forced.
  const size_t now = viewer(0)->writes().size();
  viewer(0)->onKeyframe();
  ASSERT_TRUE(waitFor([&] { return viewer(0)->writes().size() >= now + 4; }));
  a = viewer(0)->writes();
  EXPECT_TRUE(a[now].key || a[now + 1].key);
  EXPECT_FALSE(a[now + 3].key);
}

// On the session's clock, with a window drawing at its own pace.
class ResizeTest : public StreamTest {
 protected:
  ResizeTest() : StreamTest(true) {}
};

TEST_F(ResizeTest, APersistingResizeReopensTheEncoderAndAFlickerDoesNot) {
  offer(1, "high");
  ASSERT_TRUE(waitFor([&] { return viewer(0)->writes().size() >= 3; }));
  ASSERT_EQ(openings().size(), 1u);
  EXPECT_NE(openings()[0].find(", 640x400 "), std::string::npos) << openings()[0];

  // Back within the settle time: nothing re-opens, however long after.
  setView(800, 500);
  picturesPass(3);
  clock_.advance(200ms);
  picturesPass(3);
  setView(640, 400);
  picturesPass(3);
  clock_.advance(600ms);
  picturesPass(3);
  EXPECT_EQ(openings().size(), 1u);

  // Held: re-opened at the new size once it lasted the settle time, with
  // pictures still flowing meanwhile. (Another size than the flicker's,
  // which stays the candidate it was.)
  setView(820, 510);
  picturesPass(3);
  clock_.advance(299ms);
  picturesPass(3);
  EXPECT_EQ(openings().size(), 1u) << "re-opened before the settle time";
  clock_.advance(1ms);
  ASSERT_TRUE(waitFor([&] { return openings().size() == 2; }));
  EXPECT_NE(openings()[1].find(", 820x510 "), std::string::npos) << openings()[1];
}

// On the session's clock, with a window that draws only when the test
// pushes a picture: the stream sends a picture again only when the time the
// test tells calls for it.
class StillTest : public StreamTest {
 protected:
  StillTest() : StreamTest(true, false) {}

  // One viewer; the window draws once and holds still. Returns once the
  // stream sent that picture.
  std::shared_ptr<FakeCaptureStream> stillWindow() {
    offer(1, "high");
    auto stream = source_.waitStarts(1);
    EXPECT_TRUE(stream);
    if (!stream) return nullptr;
    stream->unchanged = true;
    stream->push(1600, 1000, {0, 0, 1600, 1000});
    EXPECT_TRUE(waitFor([&] { return sent(0) == 1; }));
    return stream;
  }
  size_t sent(size_t viewerIndex) { return viewer(viewerIndex)->writes().size(); }
  // Real time for several turns of the loop: what it would wrongly send
  // comes meanwhile (on a slow machine this only checks less).
  static void turns() { std::this_thread::sleep_for(300ms); }
};

TEST_F(StillTest, AStillScreenRepeatsItsLastPictureAtTheRepeatInterval) {
  ASSERT_TRUE(stillWindow());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const size_t before = sent(0);
    clock_.advance(100ms);
    turns();
    EXPECT_EQ(sent(0), before) << "half the repeat interval";
    clock_.advance(100ms);
    ASSERT_TRUE(waitFor([&] { return sent(0) > before; }));
    turns();
    EXPECT_EQ(sent(0), before + 1) << "one picture per repeat interval, not the frame rate";
  }
}

TEST_F(StillTest, AStillWindowOutlastsTheStaleLimitAndAStalledCaptureDoesNot) {
  auto stream = stillWindow();
  ASSERT_TRUE(stream);
  clock_.advance(600ms);  // beyond the stale limit
  ASSERT_TRUE(waitFor([&] { return sent(0) == 2; })) << "a still window is no stalled capture";
  for (size_t n = 3; n <= 5; ++n) {
    clock_.advance(200ms);
    ASSERT_TRUE(waitFor([&] { return sent(0) == n; }));
  }

  // A viewer joining now gets a keyframe of the last picture at once when
  // it asks (as a viewer does once connected, after its first pass).
  offer(2, "high");
  // A pass under way may have listed its viewers before this one came; the
  // pass after it lists it.
  for (int i = 0; i < 2 && sent(1) == 0; ++i) {
    const size_t before = sent(0);
    clock_.advance(200ms);
    ASSERT_TRUE(waitFor([&] { return sent(0) > before; }));
  }
  ASSERT_EQ(sent(1), 1u);
  viewer(1)->onKeyframe();
  ASSERT_TRUE(waitFor([&] { return sent(1) == 2; }));
  EXPECT_TRUE(viewer(1)->writes().back().key);

  // The stream can no longer tell the window is there: the last picture is
  // older than the limit, so nothing more is sent.
  turns();
  const size_t before = sent(0);
  stream->unchanged = false;
  for (int i = 0; i < 3; ++i) {
    clock_.advance(200ms);
    turns();
  }
  EXPECT_EQ(sent(0), before);
}

// A slow step between taking a picture and encoding it (here the
// encoder's opening; on a busy machine the scaling and conversion) leaves
// the pictures stamped as the stream paced them: a still screen's stamps
// are the repeat interval apart at least.
TEST_F(StillTest, PicturesAreStampedWithTheTimeTheStreamTookThem) {
  encoders_.duringNextOpen([this] { clock_.advance(500ms); });
  offer(1, "high");
  auto stream = source_.waitStarts(1);
  ASSERT_TRUE(stream);
  stream->unchanged = true;
  stream->push(1600, 1000, {0, 0, 1600, 1000});
  // The first picture, and at once the second: due again after the slow opening.
  ASSERT_TRUE(waitFor([&] { return sent(0) == 2; }));
  for (size_t n = 3; n <= 4; ++n) {
    clock_.advance(200ms);
    ASSERT_TRUE(waitFor([&] { return sent(0) == n; }));
  }
  const auto writes = viewer(0)->writes();
  for (size_t i = 1; i < writes.size(); ++i) {
    EXPECT_GE(writes[i].pts - writes[i - 1].pts, 200000) << "picture " << i;
  }
}

// A read of the window under way when a picture is asked for: the window
// counts as changed, so the picture is that read's frame, never the one
// before it, however still the window was until then.
TEST_F(StillTest, APictureAskedDuringAReadIsThatReadsFrame) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vistrel-still-" + std::to_string(::getpid()) + ".mp4"))
                               .string();
  auto ask = [&](const char* op, const char* area) {
    Request r;
    r.id = 1;
    r.op = op;
    r.area = area;
    return r;
  };
  struct Case {
    const char* name;
    std::function<JsonObject()> ask;
    int64_t before, after;  // the answer's width from the frame before and from the read's
  };
  const Case cases[] = {
      {"a still of the window", [&] { return live_->frame(ask("frame", "window")); }, 1280, 800},
      {"a still of the viewport", [&] { return live_->frame(ask("frame", "view")); }, 640, 320},
      {"a recording's first picture",
       [&] { return live_->recordTo(path, false, false, 2000000, 1); }, 640, 320},
  };
  auto stream = stillWindow();
  ASSERT_TRUE(stream);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream->push(1600, 1000, {0, 0, 1600, 1000});
    clock_.advance(1s);  // old, but the window is as it was then
    stream->readStarts();
    auto answer = std::async(std::launch::async, [&] { return c.ask(); });
    std::this_thread::sleep_for(100ms);        // it waits meanwhile
    stream->push(800, 500, {0, 0, 800, 500});  // the read's frame: the window shrank
    const JsonObject reply = answer.get();
    const JsonObject::Value* width = reply.get("width");
    ASSERT_TRUE(width);
    EXPECT_EQ(std::get<int64_t>(*width), c.after) << "the frame before the read gives " << c.before;
  }
  std::filesystem::remove(path);
}

TEST_F(StillTest, TheStreamRepeatsNoOldPictureWhileAReadIsUnderWay) {
  auto stream = stillWindow();
  ASSERT_TRUE(stream);
  clock_.advance(600ms);  // beyond the stale limit, and the window is as it was
  ASSERT_TRUE(waitFor([&] { return sent(0) == 2; }));
  stream->readStarts();
  for (int i = 0; i < 3; ++i) {
    clock_.advance(200ms);
    turns();
  }
  EXPECT_EQ(sent(0), 2u) << "the old picture was sent again while the window was being read";
  stream->push(1600, 1000, {0, 0, 1600, 1000});
  ASSERT_TRUE(waitFor([&] { return sent(0) > 2; })) << "the read's frame";
}

// A viewer's keyframe request wakes the stream loop only: a still or a
// recording waiting for a fresh picture goes on waiting for it.
TEST_F(StreamTest, AKeyframeRequestLeavesAWaitForAFreshPictureAlone) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vistrel-stream-" + std::to_string(::getpid()) + ".mp4"))
                               .string();
  struct Case {
    const char* name;
    std::function<JsonObject()> ask;
    const char* member;  // in the answer
  };
  const Case cases[] = {
      {"a keyframe request during a still's wait still answers the still",
       [&] {
         Request r;
         r.id = 1;
         r.op = "frame";
         return live_->frame(r);
       },
       "jpeg"},
      {"a keyframe request during a recording's first wait still records",
       [&] { return live_->recordTo(path, false, false, 2000000, 1); }, "path"},
  };
  offer(1, "high");
  ASSERT_TRUE(waitFor([&] { return viewer(0)->writes().size() >= 3; }));
  auto stream = source_.waitStarts(0);
  moving_ = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(600ms);  // the newest picture is no longer fresh
    auto answer = std::async(std::launch::async, [&] {
      try {
        return c.ask().get(c.member) != nullptr ? std::string("answered")
                                                : std::string("no ") + c.member;
      } catch (const CodeError& e) {
        return std::string(e.what());
      }
    });
    // Requests come while it waits, as a viewer's loss reports do; then the
    // window draws.
    for (int i = 0; i < 10; ++i) {
      viewer(0)->onKeyframe();
      std::this_thread::sleep_for(30ms);
    }
    stream->push(1600, 1000, {0, 0, 1600, 1000});
    EXPECT_EQ(answer.get(), "answered");
  }
  std::filesystem::remove(path);
}

TEST_F(StreamTest, AMinimizedStudioEndsEveryViewerWithAnEvent) {
  offer(1, "high");
  offer(2, "main");
  ASSERT_TRUE(waitFor([&] { return viewer(1)->writes().size() >= 2; }));
  minimize();
  ASSERT_TRUE(waitFor([&] { return events().size() == 2; }));
  EXPECT_EQ(viewer(0)->reason(), "viewport_unavailable");
  auto e = events();
  std::sort(e.begin(), e.end());
  EXPECT_EQ(e[0], R"({"event":"peer_closed","peer":"v1","reason":"viewport_unavailable"})");
  EXPECT_EQ(e[1], R"({"event":"peer_closed","peer":"v2","reason":"viewport_unavailable"})");
  EXPECT_TRUE(live_->peerList().empty());

  // An offer admitted while minimized is ended by the loop's first pass.
  offer(3, "high");
  ASSERT_TRUE(waitFor([&] { return events().size() == 3; }));
  EXPECT_EQ(viewer(2)->reason(), "viewport_unavailable");
}

// With no encoder the viewers end from the stream's own thread: a thread
// of their own may be what cannot be had then (memory is short).
TEST_F(StreamTest, NoEncoderEndsTheViewersAndShutdownEndsThemQuietly) {
  encoderBroken_ = true;
  offer(1, "high");
  ASSERT_TRUE(waitFor([&] { return events().size() == 1; }));
  EXPECT_EQ(events()[0], R"({"event":"peer_closed","peer":"v1","reason":"encoder_unavailable"})");
  EXPECT_TRUE(logged("live: no encoder: x264: no encoder for this size"));
  std::thread::id opening;
  {
    std::lock_guard lock(mu_);
    opening = failedOpenOn_;
  }
  EXPECT_EQ(viewer(0)->endedOn(), opening) << "ended on a thread of its own";

  encoderBroken_ = false;
  offer(2, "high");
  offer(3, "high");
  ASSERT_TRUE(waitFor([&] { return viewer(2)->writes().size() >= 2; }));
  live_->shutdown();
  EXPECT_EQ(viewer(1)->reason(), "shutdown");
  EXPECT_EQ(viewer(2)->reason(), "shutdown");
  EXPECT_EQ(events().size(), 1u) << "no event for a shutdown";
}

class KeyRequestTest : public StreamTest {
 protected:
  KeyRequestTest() : StreamTest(true) {}

  // Raises a viewer's keyframe request during an encode, so the loop's next
  // pass notes its time, and waits until the loop encoded the forced picture
  // that answers it, and two pictures after it.
  void askKeyframe() {
    const size_t encoder = encoders_.opened() - 1;
    auto forced = [&] {
      auto f = encoders_.forces(encoder);
      return size_t(std::count(f.begin(), f.end(), true));
    };
    const size_t before = forced();
    auto v = viewer(0);
    encoders_.duringNextEncode([v] { v->onKeyframe(); });
    ASSERT_TRUE(waitFor([&] { return forced() > before; }));
    picturesPass(2);
  }
};

TEST_F(KeyRequestTest, AKeyframeRequestNotMetWithinItsLimitReopensTheEncoder) {
  offer(1, "high");
  ASSERT_TRUE(waitFor([&] { return viewer(0)->writes().size() >= 3; }));
  ASSERT_EQ(encoders_.opened(), 1u);
  ASSERT_TRUE(viewer(0)->writes().front().key);

  // Met at once: however long afterwards, nothing is overdue.
  askKeyframe();
  clock_.advance(700ms);
  picturesPass(3);
  EXPECT_EQ(encoders_.opened(), 1u) << "a met request re-opened the encoder";

  // Not met: the encoder is kept up to the limit and replaced just after it.
  encoders_.ignoreForce = true;
  askKeyframe();
  clock_.advance(600ms);
  picturesPass(3);
  EXPECT_EQ(encoders_.opened(), 1u) << "re-opened before the limit";
  clock_.advance(1ms);
  ASSERT_TRUE(waitFor([&] { return encoders_.opened() == 2; }));
  ASSERT_TRUE(waitFor([&] { return !encoders_.forces(1).empty(); }));
  EXPECT_TRUE(encoders_.forces(1).front()) << "the new encoder starts with a keyframe";
  ASSERT_EQ(openings().size(), 2u);
  EXPECT_NE(openings()[1].find("live: fake, 640x400 high 30 fps"), std::string::npos)
      << openings()[1];

  // The opening settled the request: no further re-opening while the new
  // encoder's keyframes fail to come too.
  clock_.advance(700ms);
  picturesPass(3);
  EXPECT_EQ(encoders_.opened(), 2u);
}

// A viewer that joins and asks for its keyframe while a pass of the loop is
// under way, before that pass encodes its picture, gets a keyframe: the pass
// does not take the request for the viewers it had listed before.
TEST_F(KeyRequestTest, AViewerJoiningDuringAPassGetsTheKeyframeItAskedFor) {
  encoders_.duringNextOpen([this] {
    offer(2, "high");
    viewer(1)->onKeyframe();
  });
  offer(1, "high");
  ASSERT_TRUE(waitFor([&] { return viewer(1) && viewer(1)->writes().size() >= 3; }));
  const auto late = viewer(1)->writes();
  EXPECT_TRUE(late.front().key) << "the joining viewer's first picture";
}

}  // namespace
}  // namespace kelvane::vistrel
