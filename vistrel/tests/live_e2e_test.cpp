// The real program streaming the fake Studio window to receive-only peers,
// under a private Xvfb in a loopback-only namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "browser.h"
#include "fake_window_manager.h"
#include "http_fixture.h"
#include "json_line.h"
#include "media_check.h"
#include "private_network.h"
#include "receiver.h"
#include "selftest.h"
#include "studio_fixture.h"
#include "wait_scale.h"

namespace kelvane::vistrel {
namespace {

using namespace std::chrono_literals;
using webrtc::Receiver;

std::string jsonText(const std::string& s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// The text member `key` of a reply line, unescaped; empty when absent.
std::string member(const std::string& line, const std::string& key) {
  const auto reply = nlohmann::json::parse(line, nullptr, false);
  if (!reply.is_object() || !reply.contains(key) || !reply[key].is_string()) return "";
  return reply[key].get<std::string>();
}

class LiveProgramTest : public StudioFixture {
 protected:
  explicit LiveProgramTest(const std::string& screen = "2560x1600x24") : StudioFixture(screen) {}
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    fake_ = studio({"--title", "Place1 - Roblox Studio", "--size", "2000x1200"});
    testing::Subprocess::Options o;
    o.argv = {VISTREL_PATH};
    o.env["DISPLAY"] = xvfb_.display();
    o.env["HOME"] = home_.string();
    // The host hands the program a private folder of its own.
    o.env["TMPDIR"] = (root_ / "tmp").string();
    std::filesystem::create_directories(root_ / "tmp");
    std::filesystem::permissions(root_ / "tmp", std::filesystem::perms::owner_all);
    program_ = std::make_unique<testing::Subprocess>(o);
  }
  void TearDown() override {
    if (HasFailure() && program_) std::cerr << "program log:\n" << program_->stderrText();
    for (auto& r : receivers_) r->close();
    if (program_) program_->stop();
  }

  // Sends one request and returns its reply; other lines are kept as events.
  std::string ask(int64_t id, const std::string& body) {
    program_->write("{\"id\":" + std::to_string(id) + "," + body + "}\n");
    const std::string tag = "\"id\":" + std::to_string(id);
    auto until = std::chrono::steady_clock::now() + testing::scaled(20s);
    while (std::chrono::steady_clock::now() < until) {
      auto line = program_->readLine(200ms);
      drainLog();
      if (!line) continue;
      auto at = line->find(tag);
      if (at != std::string::npos &&
          (line->size() == at + tag.size() || (*line)[at + tag.size()] == ',' ||
           (*line)[at + tag.size()] == '}')) {
        return *line;
      }
      events_.push_back(*line);
    }
    return "<no reply>";
  }
  // Collects the event lines that arrive within `limit` (scaled).
  void collect(std::chrono::milliseconds limit) {
    collectUntil([] { return false; }, limit);
  }
  // Collects event lines until `enough` holds, for at most `limit` (as this
  // build scales waits on programs); whether it holds in the end.
  template <typename F>
  bool collectUntil(F enough, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + testing::scaled(limit);
    while (!enough() && std::chrono::steady_clock::now() < until) {
      if (auto line = program_->readLine(50ms)) events_.push_back(*line);
      drainLog();
    }
    return enough();
  }
  void drainLog() { log_ = program_->stderrText(); }

  // A receiver that offered, was answered and is connected.
  Receiver& watch(int64_t id, int fps, bool hd, Receiver::Options options = {}) {
    std::string error;
    auto rx = Receiver::create(std::move(options), error);
    EXPECT_TRUE(rx) << error;
    const std::string reply =
        ask(id, "\"op\":\"offer\",\"sdp\":" + jsonText(rx->offer()) +
                    ",\"fps\":" + std::to_string(fps) + ",\"quality\":\"" +
                    (hd ? "hd" : "standard") + "\",\"playout\":\"immediate\",\"ice_servers\":[]");
    const std::string answer = member(reply, "answer");
    EXPECT_FALSE(answer.empty()) << reply;
    EXPECT_TRUE(rx->accept(answer, error)) << error;
    peers_.push_back(member(reply, "peer"));
    receivers_.push_back(std::move(rx));
    return *receivers_.back();
  }
  // Whether `more` frames arrive within `limit`. How fast pictures come is
  // up to the machine (a busy one captures and encodes few a second), so
  // the limit is long: a working stream meets it soon enough.
  bool framesArrive(Receiver& rx, uint64_t more, std::chrono::milliseconds limit = 30s) {
    const uint64_t from = rx.stats().frames;
    const bool arrived =
        rx.waitFor([&] { return rx.stats().frames >= from + more; }, testing::scaled(limit));
    drainLog();  // as of now, for the failure's message
    return arrived;
  }
  // The presentation times (RTP, 90 kHz) of the next `n` pictures `rx`
  // gets, or of fewer when they do not come within `limit`. They are the
  // program's own, so the spacing it gave its pictures shows however late
  // a busy machine delivers them.
  std::vector<uint32_t> nextStamps(Receiver& rx, size_t n, std::chrono::milliseconds limit = 30s) {
    rx.takeAccessUnits();
    std::vector<uint32_t> out;
    rx.waitFor(
        [&] {
          for (const auto& unit : rx.takeAccessUnits()) out.push_back(unit.timestamp);
          return out.size() >= n;
        },
        testing::scaled(limit));
    drainLog();
    return out;
  }
  // The gaps between those pictures, in 90 kHz ticks, leaving out the first
  // picture, which may still be one from before a change.
  static std::vector<uint32_t> gapsAfterFirst(const std::vector<uint32_t>& stamps) {
    std::vector<uint32_t> out;
    for (size_t i = 2; i < stamps.size(); ++i) out.push_back(stamps[i] - stamps[i - 1]);
    return out;
  }
  // The encoder openings the program logged so far.
  std::vector<std::string> openings() {
    drainLog();
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = log_.find("live: x264", at)) != std::string::npos) {
      size_t end = log_.find('\n', at);
      out.push_back(log_.substr(at, end - at));
      at = end;
    }
    return out;
  }

  std::unique_ptr<testing::FakeStudio> fake_;
  std::unique_ptr<testing::Subprocess> program_;
  std::vector<std::unique_ptr<Receiver>> receivers_;
  std::vector<std::string> peers_;
  std::vector<std::string> events_;
  std::string log_;
};

TEST_F(LiveProgramTest, TwoViewersShareAThirtyFpsHdStreamAndAStillScreenSendsOnePictureASecond) {
  Receiver& slow = watch(1, 15, false);
  Receiver& fast = watch(2, 30, true);
  ASSERT_TRUE(framesArrive(slow, 10)) << log_;
  ASSERT_TRUE(framesArrive(fast, 10)) << log_;
  auto opened = openings();
  ASSERT_FALSE(opened.empty()) << log_;
  // The viewport of a 2000x1200 window is 1740x976: within hd, above standard.
  EXPECT_NE(opened.back().find(", 1740x976 main 30 fps"), std::string::npos) << opened.back();
  EXPECT_GT(slow.stats().keyframes, 0u);
  EXPECT_EQ(slow.stats().malformed, 0u);

  ASSERT_EQ(fake_->command("still"), "ok");
  std::this_thread::sleep_for(1500ms);
  const auto still = gapsAfterFirst(nextStamps(fast, 5));
  ASSERT_EQ(still.size(), 3u) << "pictures go on while nothing moves\n" << log_;
  for (uint32_t gap : still) EXPECT_GE(gap, 72000u) << "one picture a second while nothing moves";
  ASSERT_EQ(fake_->command("move"), "ok");
  const auto moving = gapsAfterFirst(nextStamps(fast, 6));
  ASSERT_EQ(moving.size(), 4u) << log_;
  EXPECT_LT(*std::min_element(moving.begin(), moving.end()), 45000u)
      << "pictures as they are drawn, faster than a still screen's";
}

// A 16-bit and a 10-bit desktop (depth 30): viewers get pictures of the
// window as on a 24-bit one.
class DeepLiveProgramTest : public LiveProgramTest, public ::testing::WithParamInterface<int> {
 protected:
  DeepLiveProgramTest() : LiveProgramTest("2560x1600x" + std::to_string(GetParam())) {}
};

TEST_P(DeepLiveProgramTest, AViewerGetsPicturesOfTheWindow) {
  Receiver& rx = watch(1, 30, false);
  ASSERT_TRUE(framesArrive(rx, 10)) << log_;
  EXPECT_GT(rx.stats().keyframes, 0u);
  EXPECT_EQ(rx.stats().malformed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Depths, DeepLiveProgramTest, ::testing::Values(16, 30),
                         [](const auto& depth) { return "Depth" + std::to_string(depth.param); });

TEST_F(LiveProgramTest, ABaselineViewerReopensTheStreamAndAResizeThatHoldsReopensItAgain) {
  Receiver& main = watch(1, 30, false);
  ASSERT_TRUE(framesArrive(main, 10)) << log_;
  ASSERT_EQ(openings().size(), 1u) << log_;
  EXPECT_NE(openings()[0].find(" main 30 fps"), std::string::npos) << openings()[0];

  Receiver::Options baselineOnly;
  baselineOnly.formats = {{108, "42e01f"}};
  Receiver& baseline = watch(2, 30, false, baselineOnly);
  ASSERT_TRUE(framesArrive(baseline, 10)) << log_;
  ASSERT_TRUE(framesArrive(main, 10)) << "the first viewer goes on with the new stream";
  ASSERT_EQ(openings().size(), 2u) << log_;
  EXPECT_NE(openings()[1].find(" baseline 30 fps"), std::string::npos) << openings()[1];
  EXPECT_GT(baseline.stats().keyframes, 0u);
  EXPECT_EQ(baseline.stats().payloadType, 108);

  ASSERT_EQ(fake_->command("resize 0 1000x600"), "ok");
  // The window and its viewport change one after the other: on a busy
  // machine a size between them may hold long enough for an opening of its
  // own. What counts is that the stream ends up at the held size.
  ASSERT_TRUE(main.waitFor(
      [&] {
        const auto opened = openings();
        return opened.size() >= 3 && opened.back().find(", 996x592 baseline") != std::string::npos;
      },
      testing::scaled(10s)))
      << log_;
  EXPECT_TRUE(framesArrive(main, 10));
  EXPECT_TRUE(framesArrive(baseline, 10));
}

TEST_F(LiveProgramTest, AFifthViewerIsRefusedAndTheEndOfInputEndsTheRestQuietly) {
  for (int i = 1; i <= 4; ++i) watch(i, 30, false);
  const std::string refused =
      ask(5, R"("op":"offer","sdp":"v=0\r\n","fps":30,"quality":"standard")");
  EXPECT_EQ(refused, R"({"id":5,"error":"viewport_viewer_limit"})");
  for (auto& rx : receivers_) ASSERT_TRUE(framesArrive(*rx, 5)) << log_;

  program_->closeStdin();
  ASSERT_EQ(program_->wait(testing::scaled(10s)), 0);
  // Ended: whatever it wrote is there to read, to the end.
  while (auto line = program_->readLine(testing::scaled(5s))) events_.push_back(*line);
  EXPECT_TRUE(events_.empty()) << events_.front();
  drainLog();
  EXPECT_NE(log_.find("ended (shutdown)"), std::string::npos) << log_;
  EXPECT_NE(log_.find("stdin closed; exiting"), std::string::npos);
}

TEST_F(LiveProgramTest, MinimizingStudioEndsEveryViewerWithAnEvent) {
  Receiver& a = watch(1, 30, false);
  watch(2, 10, false);
  ASSERT_TRUE(framesArrive(a, 5)) << log_;
  ASSERT_EQ(fake_->command("minimize 0"), "ok");
  std::vector<std::string> closed;
  const auto closings = [&] {
    closed.clear();
    for (const auto& e : events_) {
      if (e.find("\"event\":\"peer_closed\"") != std::string::npos) closed.push_back(e);
    }
    return closed.size();
  };
  collectUntil([&] { return closings() >= 2; }, 10s);
  // And no more than one event a viewer.
  collect(500ms);
  ASSERT_EQ(closings(), 2u) << log_;
  for (const auto& peer : peers_) {
    EXPECT_NE(std::find(closed.begin(), closed.end(),
                        R"({"event":"peer_closed","peer":")" + peer +
                            R"(","reason":"viewport_unavailable"})"),
              closed.end())
        << peer;
  }
}

// The fake window's clock as it draws it: wall-clock milliseconds, cut to 32 bits.
uint32_t fakeClockMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// When the picture of an unscaled still of the fake window was drawn: the
// milliseconds its viewport (at (8, 68)) shows as 32 blocks 12 px wide
// from (8, 24).
uint32_t drawnAt(const std::string& jpeg) {
  const DecodedJpeg d = decodeJpeg(unbase64(jpeg));
  uint32_t v = 0;
  for (int bit = 0; bit < 32; ++bit) {
    const int x = 8 + 8 + bit * 12 + 6, y = 68 + 24 + 6;
    v = (v << 1) | (d.ok && x < d.w && y < d.h && ((d.at(x, y) >> 8) & 0xFF) > 128 ? 1u : 0u);
  }
  return v;
}

// Under a window manager, Studio on another workspace is off screen, not
// minimized, however the manager takes it there (by unmapping the window,
// or only the frame it put the window in): its viewers stay and get the
// window as it draws when the user comes back, and a still meanwhile fails
// for want of a picture. A real minimize still ends them.
TEST_F(LiveProgramTest, AnotherWorkspaceKeepsTheViewersAndAMinimizeEndsThem) {
  using Shown = FakeWindowManager::Shown;
  const uint32_t window = fake_->windows()[0];
  int64_t id = 0;
  auto still = [&] { return ask(++id, R"("op":"frame")"); };
  for (const OffScreenWay& way : kOffScreenWays) {
    SCOPED_TRACE(way.what);
    FakeWindowManager wm(xvfb_.display(), way.manager);
    wm.show(window, Shown::kNormal);
    const std::string target = ask(++id, R"("op":"target")");
    ASSERT_NE(target.find(R"("minimized":false)"), std::string::npos) << target;
    events_.clear();
    Receiver& rx = watch(++id, 30, false);
    ASSERT_TRUE(framesArrive(rx, 10)) << log_;

    wm.show(window, Shown::kElsewhere);
    // Past the stills' freshness limit, so the last picture before the
    // switch is not taken.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(member(still(), "error"), "viewport_no_frame");
    const uint32_t back = fakeClockMs();
    wm.show(window, Shown::kNormal);
    EXPECT_TRUE(framesArrive(rx, 10)) << log_;
    // Stills of the window as it draws again, not a picture frozen at the
    // switch (the first ones may come before it draws).
    const auto until = std::chrono::steady_clock::now() + testing::scaled(10s);
    uint32_t drawn = 0;
    do {
      const std::string jpeg =
          member(ask(++id, R"("op":"frame","area":"window","quality":"hd")"), "jpeg");
      ASSERT_FALSE(jpeg.empty()) << log_;
      drawn = drawnAt(jpeg);
    } while (drawn - back > 60000 && std::chrono::steady_clock::now() < until);
    EXPECT_LE(drawn - back, 60000u) << "no still drawn after the switch back";
    EXPECT_TRUE(events_.empty()) << events_.front();

    wm.show(window, Shown::kMinimized);
    EXPECT_TRUE(collectUntil([&] { return !events_.empty(); }, 10s)) << log_;
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], R"({"event":"peer_closed","peer":")" + peers_.back() +
                              R"(","reason":"viewport_unavailable"})");
    EXPECT_EQ(member(still(), "error"), "viewport_minimized");
    wm.show(window, Shown::kNormal);
  }
}

// Pictures may be long in coming (here Studio is off screen from the
// start; a busy machine can be as slow): the viewer's browser reports all
// the while, so the viewer is never taken for lost.
TEST_F(LiveProgramTest, AViewerStaysConnectedWhileItsPicturesAreLongInComing) {
  FakeWindowManager wm(xvfb_.display());
  const uint32_t window = fake_->windows()[0];
  wm.show(window, FakeWindowManager::Shown::kElsewhere);
  Receiver& rx = watch(1, 30, false);
  ASSERT_TRUE(rx.waitFor([&] { return rx.state() == webrtc::ConnectionState::Connected; },
                         testing::scaled(10s)));
  // Longer than the silence after which a connection counts as lost.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(rx.stats().frames, 0u);
  wm.show(window, FakeWindowManager::Shown::kNormal);
  EXPECT_TRUE(framesArrive(rx, 10)) << log_;
  EXPECT_EQ(log_.find(": disconnected"), std::string::npos) << log_;
  EXPECT_TRUE(events_.empty()) << events_.front();
}

TEST_F(LiveProgramTest, AStillWindowKeepsGivingPicturesLongerThanEveryFreshnessLimit) {
  Receiver& first = watch(1, 30, false);
  ASSERT_TRUE(framesArrive(first, 10)) << log_;
  ASSERT_EQ(fake_->command("still"), "ok");
  // Longer than the stream's 5 s limit on old pictures and the stills' 500 ms.
  std::this_thread::sleep_for(6s);

  const auto still = gapsAfterFirst(nextStamps(first, 4));
  ASSERT_EQ(still.size(), 2u) << "one picture a second goes on while nothing moves\n" << log_;
  for (uint32_t gap : still) EXPECT_GE(gap, 72000u);

  int64_t id = 10;
  for (const char* area : {"view", "window"}) {
    SCOPED_TRACE(area);
    const std::string reply = ask(++id, std::string(R"("op":"frame","area":")") + area + "\"");
    EXPECT_FALSE(member(reply, "jpeg").empty()) << reply;
  }
  const std::string recorded = ask(++id, R"("op":"record","seconds":1)");
  const std::string path = member(recorded, "path");
  ASSERT_FALSE(path.empty()) << recorded;
  EXPECT_EQ(probe(path)["nb_read_frames"], "30");

  // A viewer that joins now gets its first picture, a keyframe, and its
  // keyframe requests are met by the last picture again.
  Receiver& late = watch(++id, 30, false);
  EXPECT_TRUE(late.waitFor([&] { return late.stats().keyframes >= 1; }, testing::scaled(10s)))
      << log_;
  // Past the viewer's own throttle of keyframe requests.
  std::this_thread::sleep_for(400ms);
  const uint64_t keys = late.stats().keyframes;
  late.sendPictureLoss();
  EXPECT_TRUE(late.waitFor([&] { return late.stats().keyframes > keys; }, testing::scaled(2s)))
      << log_;
  EXPECT_EQ(late.stats().malformed, 0u);
}

// A viewer's keyframe requests wake the stream, not a still waiting for its
// picture: window stills of a still window all answer while a viewer keeps
// asking for keyframes.
TEST_F(LiveProgramTest, KeyframeRequestsFailNoStillOfTheWindow) {
  Receiver& rx = watch(1, 30, false);
  ASSERT_TRUE(framesArrive(rx, 10)) << log_;
  ASSERT_EQ(fake_->command("still"), "ok");
  std::atomic<bool> done{false};
  std::thread losses([&] {
    // Just past the viewer's own throttle, so each one reaches the stream.
    for (int i = 0; i < 100 && !done.load(); ++i) {
      rx.sendPictureLoss();
      std::this_thread::sleep_for(310ms);
    }
  });
  std::vector<std::string> failed;
  for (int64_t id = 10; id < 40; ++id) {
    const std::string reply = ask(id, R"("op":"frame","area":"window")");
    if (member(reply, "jpeg").empty()) failed.push_back(reply);
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  losses.join();
  EXPECT_TRUE(failed.empty()) << failed.size() << " of 30 failed, first: " << failed.front();
}

const std::string kPage =
    std::string(R"(<!doctype html><meta charset="utf-8"><title>view</title><script>)") +
    kelvane::testing::kReceiveOnlyPeerScript + R"(
const post = (path, body) => fetch(path, {method: 'POST', body});
(async () => {
  try {
    const pc = await receiveOnlyPeer();
    let result = {};
    const start = performance.now();
    while (performance.now() - start < 50000) {
      await new Promise(r => setTimeout(r, 100));
      const stats = await pc.getStats();
      let inbound;
      const byId = {};
      stats.forEach(s => {
        byId[s.id] = s;
        if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
      });
      const codec = inbound && byId[inbound.codecId] || {};
      result = {
        state: pc.connectionState,
        framesDecoded: inbound ? inbound.framesDecoded || 0 : 0,
        keyFramesDecoded: inbound ? inbound.keyFramesDecoded || 0 : 0,
        width: inbound ? inbound.frameWidth || 0 : 0,
        height: inbound ? inbound.frameHeight || 0 : 0,
        payloadType: codec.payloadType, mimeType: codec.mimeType, fmtp: codec.sdpFmtpLine,
      };
      if (result.framesDecoded >= 60 || pc.connectionState === 'failed') break;
    }
    await post('/result', JSON.stringify(result));
    pc.close();
  } catch (e) {
    await post('/result', JSON.stringify({error: String(e)}));
  }
})();
</script>)";

TEST_F(LiveProgramTest, ChromiumDecodesTheLiveViewOfTheProgram) {
  if (access(kelvane::testing::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  std::mutex mu;
  std::condition_variable cv;
  std::string result, reply;
  webrtc::testing::HttpFixture http(
      [&](const std::string& method, const std::string& path,
          const std::string& body) -> webrtc::testing::HttpFixture::Response {
        if (method == "GET") return {"text/html", kPage};
        if (path == "/offer") {
          std::string r = ask(1, "\"op\":\"offer\",\"sdp\":" + jsonText(body) +
                                     ",\"fps\":30,\"quality\":\"hd\",\"playout\":\"immediate\","
                                     "\"ice_servers\":[]");
          std::lock_guard lock(mu);
          reply = r;
          return {"application/sdp", member(r, "answer")};
        }
        std::lock_guard lock(mu);
        result = body;
        cv.notify_all();
        return {"text/plain", "ok"};
      });
  std::string browserLog;
  {
    kelvane::testing::Browser browser("http://127.0.0.1:" + std::to_string(http.port()) + "/");
    std::unique_lock lock(mu);
    cv.wait_for(lock, testing::scaled(90s), [&] { return !result.empty(); });
    browserLog = browser.logTail();
  }
  std::lock_guard lock(mu);
  auto r = nlohmann::json::parse(result, nullptr, false);
  ASSERT_TRUE(r.is_object()) << "no result from the page; browser log:\n" << browserLog;
  ASSERT_FALSE(r.contains("error")) << r.dump() << log_;
  EXPECT_GE(r.value("framesDecoded", 0), 60) << r.dump();
  EXPECT_GE(r.value("keyFramesDecoded", 0), 1) << r.dump();
  EXPECT_EQ(r.value("width", 0), 1740) << r.dump();
  EXPECT_EQ(r.value("height", 0), 976) << r.dump();
  EXPECT_EQ(r.value("mimeType", ""), "video/H264") << r.dump();
  // The browser decodes under the payload type the program answered with.
  const std::string answer = member(reply, "answer");
  const std::string pt = std::to_string(r.value("payloadType", -1));
  EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF " + pt + "\r\n"), std::string::npos) << answer;
  EXPECT_NE(reply.find("\"profile\":\"main\""), std::string::npos) << reply;
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SelftestTest : public StudioFixture {};

// Run as README says, from a session whose TMPDIR is a folder every user
// may write, as /tmp is. Another user has planted a link to one of this
// user's files at one of the test's names and left a file anyone may write
// at another. The pictures of the user's window go to a private folder of
// the user instead, each a new file only the user can read.
TEST_F(SelftestTest, PassesAgainstTheFakeStudioAndWritesPlayableFiles) {
  REQUIRE_PRIVATE_NETWORK();
  namespace fs = std::filesystem;
  auto fake = studio({"--title", "Baseplate-probe - Roblox Studio"});
  // Without the sticky bit of /tmp, so the kernel itself follows the link.
  const fs::path shared = scratch("shared");
  fs::permissions(shared, fs::perms::all);
  const fs::path mine = home_ / "notes.txt";
  std::ofstream(mine) << "mine";
  fs::create_symlink(mine, shared / "view-test.jpg");
  std::ofstream(shared / "view-window-test.jpg") << "theirs";
  fs::permissions(shared / "view-window-test.jpg", static_cast<fs::perms>(0666));
  if (::geteuid() == 0) {
    const uid_t other = 3000000;  // a uid with no account
    ASSERT_EQ(::lchown((shared / "view-test.jpg").c_str(), other, -1), 0);
    ASSERT_EQ(::chown((shared / "view-window-test.jpg").c_str(), other, -1), 0);
  }
  const std::string out = (home_ / ".cache/vistrel").string();
  testing::Subprocess::Options o;
  o.argv = {VISTREL_PATH, "-selftest", "-title", "Baseplate-probe"};
  o.env["DISPLAY"] = xvfb_.display();
  o.env["HOME"] = home_.string();
  o.env["TMPDIR"] = shared.string();
  o.env["XDG_RUNTIME_DIR"] = std::nullopt;
  o.env["XDG_CACHE_HOME"] = std::nullopt;
  testing::Subprocess run(o);
  std::vector<std::string> lines;
  auto until = std::chrono::steady_clock::now() + testing::scaled(100s);
  while (std::chrono::steady_clock::now() < until) {
    auto line = run.readLine(1s);
    if (line) lines.push_back(*line);
    if (run.wait(0ms)) break;
  }
  for (auto line = run.readLine(100ms); line; line = run.readLine(100ms)) lines.push_back(*line);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(run.wait(testing::scaled(10s)), 0) << all << run.stderrText();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "all checks passed") << all;
  EXPECT_EQ(lines.size(), 11u) << "target, 3 stills, 2 encodes, 2 recordings, e2e, cpu, end:\n"
                               << all;
  EXPECT_NE(all.find("ok   encode hardware: x264 chose software"), std::string::npos) << all;
  EXPECT_NE(all.find("first NALs [7 8 5"), std::string::npos) << all;

  auto stream = probe(out + "/view-test-software.h264");
  EXPECT_EQ(stream["codec_name"], "h264");
  EXPECT_EQ(stream["profile"], "High");
  for (const char* file : {"/view-test.mp4", "/view-window-test.mp4"}) {
    auto mp4 = probe(out + file);
    EXPECT_EQ(mp4["codec_name"], "h264") << file;
    EXPECT_EQ(mp4["r_frame_rate"], "30/1") << file;
  }
  EXPECT_EQ(probe(out + "/view-test.mp4")["nb_read_frames"], "90");
  EXPECT_TRUE(decodeJpeg(readBytes(out + "/view-test.jpg")).ok);

  // Nothing went into the shared folder, or through the link in it.
  auto text = [](const fs::path& p) {
    const auto bytes = readBytes(p.string());
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(text(mine), "mine");
  EXPECT_EQ(text(shared / "view-window-test.jpg"), "theirs");
  EXPECT_TRUE(fs::is_symlink(shared / "view-test.jpg"));
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 2);
  // Only this user can read what it wrote.
  struct stat info {};
  ASSERT_EQ(::lstat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    written.push_back(name);
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"view-test-software.h264", "view-test-standard.jpg",
                                               "view-test.jpg", "view-test.mp4",
                                               "view-window-test.jpg", "view-window-test.mp4"}))
      << "a recording or a half-written file was left behind";
}

}  // namespace
}  // namespace kelvane::vistrel
