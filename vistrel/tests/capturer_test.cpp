/*
 * Tests Capturer against a FakeCaptureSource. A TargetBox stands in for the locator so a test can
 * change the window while capture runs. Each test starts the capturer, waits for the fake stream
 * to open, pushes frames and awaits the snapshots published from them. Injected `now` and `pause`
 * hooks run a FakeClock, so the gaps between retry attempts can be compared exactly. LogLines
 * swaps in its own log sink to collect the capture messages. The last test checks durationText,
 * whose format appears in those log lines.
 */
#include "capturer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "duration_text.h"
#include "fake_capture_source.h"
#include "log.h"

namespace kelvane::vistrel {
namespace {

using namespace std::chrono_literals;

// The locator's answer as the test sets it.
class TargetBox {
 public:
  // Locked because the capturer's thread reads the target while the test thread replaces it.
  Target get() {
    std::lock_guard lock(mu_);
    return t_;
  }
  void set(const Target& t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }

 private:
  std::mutex mu_;
  Target t_;
};

// The frame sits at (20, 20). A viewport id is set only when a view is given. width and height
// come from the view, so both are zero without one.
Target windowTarget(uint32_t id, int w, int h, Rect view = {}) {
  Target t;
  t.found = true;
  t.root = id;
  t.capture = id;
  t.viewport = view.empty() ? 0 : id;
  t.view = view;
  t.frame = Rect{20, 20, 20 + w, 20 + h};
  t.scale = 1;
  t.width = view.width();
  t.height = view.height();
  return t;
}

class LogLines {
 public:
  LogLines() {
    setLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      // Drops everything up to the first space found at or after index 8, so tests compare only
      // the message text.
      lines_.push_back(line.substr(line.find(' ', 8) + 1));
    });
  }
  // Clears the sink so the lambda holding `this` is not called after the object is gone.
  ~LogLines() { setLogSink({}); }
  std::vector<std::string> matching(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // rfind with position 0 is a starts-with test.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// With the view (10, 72)-(1350, 848) the viewport is 1340x776. A half-size frame halves both the
// view and its origin, giving 670x388 from pixel (5, 36). A content top of 10.9 becomes row 10. A
// view only 86 - 72 = 14 rows high yields no snapshot.
TEST(Capturer, SnapshotFormFollowsTheViewportAndTheWantedArea) {
  const Rect view{10, 72, 1350, 848};
  struct Case {
    const char* name;
    Target target;
    int frameW, frameH;
    native::ZrRect content;
    int want;
    bool published;
    int w, h;
    bool full;
    Rect view;
    int firstX, firstY;  // the frame pixel that lands at (0, 0)
  } cases[] = {
      {"odd sizes lose their last column and row",
       windowTarget(1, 1281, 801),
       1281,
       801,
       {0, 0, 1281, 801},
       0,
       true,
       1280,
       800,
       true,
       Rect{},
       0,
       0},
      {"viewport alone",
       windowTarget(1, 1600, 1000, view),
       1600,
       1000,
       {0, 0, 1600, 1000},
       0,
       true,
       1340,
       776,
       false,
       Rect{0, 0, 1340, 776},
       10,
       72},
      {"whole window wanted",
       windowTarget(1, 1600, 1000, view),
       1600,
       1000,
       {0, 0, 1600, 1000},
       1,
       true,
       1600,
       1000,
       true,
       view,
       0,
       0},
      {"frame at half the expected size",
       windowTarget(1, 1600, 1000, view),
       800,
       500,
       {0, 0, 800, 500},
       0,
       true,
       670,
       388,
       false,
       Rect{0, 0, 670, 388},
       5,
       36},
      {"content rectangle truncated toward zero",
       windowTarget(1, 1600, 1000),
       1600,
       1012,
       {0.7, 10.9, 1600, 1000},
       0,
       true,
       1600,
       1000,
       true,
       Rect{},
       0,
       10},
      {"a viewport 14 pixels high is not published",
       windowTarget(1, 1600, 1000, Rect{10, 72, 1350, 86}),
       1600,
       1000,
       {0, 0, 1600, 1000},
       0,
       false,
       0,
       0,
       false,
       Rect{},
       0,
       0},
  };
  // Each case gets a fresh target, source and capturer, so no state carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetBox target;
    target.set(c.target);
    FakeCaptureSource source;
    Capturer cap([&] { return target.get(); }, source);
    cap.wantWindow = c.want;
    cap.start();
    auto stream = source.waitStarts(1);
    ASSERT_TRUE(stream);
    // The stream is opened at the target frame's width, whatever size the pushed frame has.
    EXPECT_EQ(source.starts()[0].w, c.target.frame.width());
    stream->push(c.frameW, c.frameH, c.content);
    // A case expecting nothing waits only 400ms, which is enough time to show that no snapshot
    // arrives.
    SnapshotRef s = cap.await(0, c.published ? 5000ms : 400ms);
    if (!c.published) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seq, 1u);
    EXPECT_EQ(s->img.w, c.w);
    EXPECT_EQ(s->img.h, c.h);
    // A stride of the whole frame width shows the snapshot points into the frame's buffer rather
    // than into a copy.
    EXPECT_EQ(s->img.stride, 4 * c.frameW) << "the frame's own pixels";
    EXPECT_EQ(s->full, c.full);
    EXPECT_EQ(s->view, c.view);
    // The checks expect each frame pixel's first two bytes to hold its x and y, truncated to a
    // byte.
    EXPECT_EQ(s->img.pix[0], uint8_t(c.firstX));
    EXPECT_EQ(s->img.pix[1], uint8_t(c.firstY));
    // The last pixel must be the first plus (w - 1, h - 1), which shows the picture was cropped
    // and not scaled. Bytes wrap: for the viewport case 10 + 1339 = 1349, stored as 69.
    uint8_t* last = s->img.row(c.h - 1) + 4 * (c.w - 1);
    EXPECT_EQ(last[0], uint8_t(c.firstX + c.w - 1));
    EXPECT_EQ(last[1], uint8_t(c.firstY + c.h - 1));
    auto [vi, ok] = s->viewImage();
    EXPECT_EQ(ok, !c.view.empty());
    if (ok) {
      EXPECT_EQ(vi.w, c.view.width());
      // The view image starts inside the snapshot's pixels at the view's origin; it is not a
      // separate buffer.
      EXPECT_EQ(vi.pix, s->img.pix + c.view.y0 * s->img.stride + 4 * c.view.x0);
    }
    EXPECT_EQ(cap.frames.load(), 1u);
  }
}

// wantWindow acts as a count of readers. Raising it makes the capturer publish the last frame
// again as the whole window, with no new frame pushed.
TEST(Capturer, AReaderWantingTheWindowGetsTheLastFrameAgainInItsForm) {
  TargetBox target;
  target.set(windowTarget(1, 1600, 1000, Rect{10, 72, 1350, 848}));
  FakeCaptureSource source;
  Capturer cap([&] { return target.get(); }, source);
  cap.start();
  source.waitStarts(1)->push(1600, 1000, {0, 0, 1600, 1000});
  SnapshotRef first = cap.await(0, 5000ms);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->full);

  // No new frame: the still scene is published again as the whole window.
  cap.wantWindow += 1;
  // The predicate skips any snapshot that is not the whole window.
  SnapshotRef whole = cap.await(first->seq, 5000ms, [](const Snapshot& s) { return s.full; });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->seq, first->seq + 1);
  EXPECT_EQ(whole->img.w, 1600);
  EXPECT_EQ(whole->view, (Rect{10, 72, 1350, 848}));
  cap.wantWindow -= 1;
  SnapshotRef back = cap.await(whole->seq, 5000ms);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->full);
  // Holders keep their pictures while newer ones are published.
  EXPECT_EQ(first->img.w, 1340);
}

// Each pause advances the fake clock by exactly the back-off, and the tiny real sleep lets the
// test thread run. The gaps double from 500ms up to a 5s cap, and only attempts 1 and 20 are
// logged.
TEST(Capturer, FailuresBackOffAndAreLoggedAtTheFirstAndEveryTwentieth) {
  LogLines log;
  FakeClock clock;
  TargetBox target;
  target.set(windowTarget(9, 1600, 1000));
  FakeCaptureSource source(&clock);
  source.failWith("window not shareable");
  CapturerOptions o;
  o.now = [&] { return clock.now(); };
  o.pause = [&](std::chrono::milliseconds d) {
    clock.advance(d);
    std::this_thread::sleep_for(20us);
  };
  Capturer cap([&] { return target.get(); }, source, o);
  cap.start();
  // Twenty-two starts give the twenty-one gaps that the checks below read.
  source.waitStarts(22);
  cap.close();
  auto starts = source.starts();
  ASSERT_GE(starts.size(), 22u);
  const std::chrono::milliseconds gaps[] = {500ms, 1s, 2s, 4s, 5s, 5s, 5s};
  for (size_t i = 0; i < std::size(gaps); ++i) {
    EXPECT_EQ(starts[i + 1].at - starts[i].at, gaps[i]) << "after failure " << i + 1;
  }
  EXPECT_EQ(starts[21].at - starts[20].at, 5s);
  EXPECT_EQ(
      log.matching("capture: "),
      (std::vector<std::string>{"capture: window not shareable (attempt 1, again in 500ms)\n",
                                "capture: window not shareable (attempt 20, again in 5s)\n"}));
}

// A window off screen cannot be captured; once it is back the capture
// starts at once, not after the back-off its failures built up.
TEST(Capturer, AWindowBackOnScreenIsTriedAtOnce) {
  FakeClock clock;  // stands still: a back-off never ends by itself
  TargetBox target;
  target.set(windowTarget(9, 1600, 1000));
  FakeCaptureSource source(&clock);
  source.failWith("window not shareable");
  CapturerOptions o;
  o.now = [&] { return clock.now(); };
  // This pause leaves the clock alone, so only the target showing up on screen can end the wait.
  o.pause = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
  Capturer cap([&] { return target.get(); }, source, o);
  cap.start();
  source.waitStarts(1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source.starts().size(), 1u) << "the failure's back-off holds";
  source.failWith(std::nullopt);
  Target shown = windowTarget(9, 1600, 1000);
  shown.onscreen = true;
  // onscreen turning true is what lets the capturer retry before the back-off ends.
  target.set(shown);
  source.waitStarts(2);
  cap.close();
  EXPECT_EQ(source.starts().size(), 2u);
}

TEST(Capturer, ATargetChangeReopensAtOnceAndAStoppedStreamWaitsItsBackOff) {
  LogLines log;
  FakeClock clock;
  TargetBox target;
  target.set(windowTarget(1, 1600, 1000));
  FakeCaptureSource source(&clock);
  CapturerOptions o;
  o.now = [&] { return clock.now(); };
  o.pause = [&](std::chrono::milliseconds d) {
    clock.advance(d);
    std::this_thread::sleep_for(20us);
  };
  Capturer cap([&] { return target.get(); }, source, o);
  cap.start();
  auto first = source.waitStarts(1);
  first->push(1600, 1000, {0, 0, 1600, 1000});
  ASSERT_TRUE(cap.await(0, 5000ms));

  target.set(windowTarget(2, 1280, 800));
  auto second = source.waitStarts(2);
  ASSERT_NE(first, second);
  EXPECT_TRUE(first->stopped());
  EXPECT_EQ(source.starts()[1].window, 2u);
  // Equal times on a clock that only pauses move mean the new window was opened with no pause.
  EXPECT_EQ(source.starts()[1].at, source.starts()[0].at) << "no back-off";

  // A resize of the window reaches the open stream.
  target.set(windowTarget(2, 1300, 820));
  // Polls for up to about two seconds for the resize to reach the stream.
  for (int i = 0; i < 200 && second->resized().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second->resized(), (std::vector<std::pair<int, int>>{{1300, 820}}));

  second->stopByItself();
  source.waitStarts(3);
  EXPECT_TRUE(second->stopped());
  // A stream that stops by itself counts as a first failure and waits the first back-off step of
  // 500ms.
  EXPECT_EQ(source.starts()[2].at - source.starts()[1].at, 500ms);
  EXPECT_EQ(
      log.matching("capture: "),
      (std::vector<std::string>{"capture: window capture stopped (attempt 1, again in 500ms)\n"}));
}

TEST(Capturer, AwaitReturnsTheNextSnapshotNothingOnTimeoutAndNothingOnClose) {
  TargetBox target;
  target.set(windowTarget(1, 640, 480));
  FakeCaptureSource source;
  Capturer cap([&] { return target.get(); }, source);
  cap.start();
  auto stream = source.waitStarts(1);
  stream->push(640, 480, {0, 0, 640, 480});
  SnapshotRef one = cap.await(0, 5000ms);
  ASSERT_TRUE(one);
  EXPECT_EQ(cap.acquire(), one);
  // No new frame arrives within 50ms, so await returns nothing instead of the old snapshot.
  EXPECT_FALSE(cap.await(one->seq, 50ms));
  stream->push(640, 480, {0, 0, 640, 480});
  SnapshotRef two = cap.await(one->seq, 5000ms);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->seq, 2u);

  // Blocks on another thread for up to a minute; close must wake it well before that.
  auto blocked = std::async(std::launch::async, [&] { return cap.await(two->seq, 60000ms); });
  std::this_thread::sleep_for(50ms);
  cap.close();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(cap.acquire());
  EXPECT_TRUE(stream->stopped());
  // A second close must also return.
  cap.close();
}

TEST(Capturer, AMinimizedWindowIsReportedAndNotCaptured) {
  TargetBox target;
  Target t = windowTarget(1, 640, 480);
  t.minimized = true;
  target.set(t);
  FakeCaptureSource source;
  Capturer cap([&] { return target.get(); }, source);
  cap.start();
  for (int i = 0; i < 200 && !cap.minimized.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cap.minimized.load());
  // Gives the capturer time in which it could wrongly open a stream for the minimized window.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(source.starts().empty());
  t.minimized = false;
  target.set(t);
  ASSERT_TRUE(source.waitStarts(1));
  EXPECT_FALSE(cap.minimized.load());
}

// Cases cover zero, the ns, µs and ms units, fractions trimmed of trailing zeros, minutes and
// hours with zero parts written out, and a negative value.
TEST(DurationText, WritesDurationsAsTheLogsReadersKnowThem) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{0ns, "0s"},       {500ms, "500ms"},    {1s, "1s"},       {5034ms, "5.034s"},
               {20s, "20s"},      {62500ms, "1m2.5s"}, {850us, "850µs"}, {1500us, "1.5ms"},
               {3600s, "1h0m0s"}, {120s, "2m0s"},      {999ns, "999ns"}, {-1500ms, "-1.5s"}};
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text);
}

}  // namespace
}  // namespace kelvane::vistrel
