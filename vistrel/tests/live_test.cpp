#include "live.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_capture_source.h"
#include "fake_window_access.h"
#include "log.h"
#include "protocol.h"

namespace kelvane::vistrel {
namespace {

using namespace std::chrono_literals;

class LiveTest : public ::testing::Test {
 protected:
  LiveTest() {
    setLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_ += line.substr(line.find(' ', 8) + 1);
    });
    windows_.windows = {studio(42, "Place1 - Roblox Studio")};
    LocatorOptions lo;
    lo.refreshEvery = std::chrono::hours(1);
    locator_ = std::make_unique<Locator>(windows_, lo);
    locator_->start();
    LiveOptions o;
    o.capture = &source_;
    o.now = [this] { return clock_.now(); };
    o.janitorTick = 2ms;
    o.pictureWait = 3s;
    live_ = std::make_unique<Live>([this]() -> Locator& { return *locator_; },
                                   [] { return std::optional<std::string>(); }, o);
    live_->start();
  }
  ~LiveTest() override {
    live_.reset();
    setLogSink({});
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Lets the janitor tick a few times on the clock as it stands.
  void ticks() { std::this_thread::sleep_for(30ms); }

  FakeClock clock_;
  FakeWindowAccess windows_;
  FakeCaptureSource source_{&clock_};
  std::unique_ptr<Locator> locator_;
  std::unique_ptr<Live> live_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(LiveTest, TheJanitorClosesTheCapturerOnlyOnceItWasUnusedForMoreThanTwentySeconds) {
  live_->warm();
  auto first = source_.waitStarts(1);
  ASSERT_TRUE(first);
  EXPECT_NE(log().find("capture: started\n"), std::string::npos) << log();

  clock_.advance(20s);
  ticks();
  EXPECT_FALSE(first->stopped()) << "20 s is not more than 20 s";
  live_->warm();  // restarts the count
  clock_.advance(20s);
  ticks();
  EXPECT_FALSE(first->stopped());
  clock_.advance(1ms);
  for (int i = 0; i < 500 && log().find("stopped after") == std::string::npos; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(first->stopped());
  EXPECT_NE(log().find("capture: stopped after 20s unused\n"), std::string::npos) << log();

  // A still or recording in progress holds it however long it takes.
  auto cap = live_->begin();
  auto second = source_.waitStarts(2);
  ASSERT_NE(second, first);
  clock_.advance(60s);
  ticks();
  EXPECT_FALSE(second->stopped());
  live_->end();
  clock_.advance(20s);
  ticks();
  EXPECT_FALSE(second->stopped()) << "the count starts when the last user leaves";
  clock_.advance(1ms);
  for (int i = 0; i < 500 && !second->stopped(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(second->stopped());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVANE_OWN_ALLOCATOR 1
#endif
#endif

// The process's resident memory in KiB.
long residentKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Threads that come and go (viewers, requests, encoders) free picture-sized
// blocks that the allocator keeps for them; once the program is idle and
// its capturer stopped, that memory goes back to the system.
TEST_F(LiveTest, GoingIdleGivesBackWhatThreadsFreed) {
#ifdef KELVANE_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizers bring allocators of their own";
#endif
  live_->warm();
  ASSERT_TRUE(source_.waitStarts(1));
  constexpr size_t kPicture = 8 << 20;
  // After the first free of a block this big, the allocator keeps the next
  // ones in its arenas instead of giving each back.
  std::free(std::memset(std::malloc(kPicture), 1, kPicture));
  const long before = residentKb();
  std::vector<void*> kept(8);
  std::vector<std::thread> threads;
  for (auto& k : kept) {
    threads.emplace_back([&k] {
      void* pictures[3];
      for (auto& p : pictures) p = std::memset(std::malloc(kPicture), 1, kPicture);
      k = std::malloc(64);  // a small block lives on above them
      for (auto* p : pictures) std::free(p);
    });
  }
  for (auto& t : threads) t.join();
  const long busy = residentKb();
  ASSERT_GT(busy - before, 100 << 10) << "the freed pictures stay with the program";
  clock_.advance(21s);
  for (int i = 0; i < 500 && log().find("stopped after") == std::string::npos; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(log().find("capture: stopped after"), std::string::npos);
  EXPECT_LT(residentKb() - before, 32 << 10) << "busy: " << busy - before << " KiB more";
  for (void* k : kept) std::free(k);
}

TEST_F(LiveTest, ShutdownClosesTheCapturer) {
  auto cap = live_->capturerNow();
  auto stream = source_.waitStarts(1);
  EXPECT_EQ(log().find("capture: started"), std::string::npos)
      << "the stream loop's start is quiet";
  EXPECT_EQ(live_->capturerNow(), cap);
  live_->shutdown();
  EXPECT_TRUE(stream->stopped());
  live_->shutdown();
}

TEST_F(LiveTest, APictureIsTheViewportOrTheWindowOfTheSameStudioWindow) {
  windows_.ax[42] = native::ZrAxResult{1, 0, {{10, 70, 1300, 780}}};
  locator_->setTitle(std::nullopt);
  auto cap = live_->begin();
  source_.waitStarts(1)->push(1600, 1000, {0, 0, 1600, 1000});

  auto [view, viewImg] = live_->picture(*cap, false);
  ASSERT_TRUE(view);
  EXPECT_EQ(viewImg.w, 1300);
  EXPECT_EQ(viewImg.h, 780);
  EXPECT_EQ(viewImg.pix[0], 10) << "the frame's pixel at the viewport's corner";
  auto [whole, wholeImg] = live_->picture(*cap, true);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->full);
  EXPECT_EQ(wholeImg.w, 1600);
  EXPECT_EQ(cap->wantWindow.load(), 0) << "given back";
  view.reset();
  whole.reset();

  // Another Studio window takes the place of the first while the picture
  // waits: the snapshot of the new one is not passed off as the old one's.
  clock_.advance(1s);  // the newest snapshot is no longer fresh
  auto waiting = std::async(std::launch::async, [&] {
    try {
      live_->picture(*cap, true);
      return std::string("a picture");
    } catch (const CodeError& e) {
      return std::string(e.what());
    }
  });
  // The picture counts itself as wanting the window only after it noted
  // which window it is for; swapping it before would be no swap at all.
  for (int i = 0; i < 10000 && cap->wantWindow.load() == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(cap->wantWindow.load(), 1);
  windows_.windows = {studio(43, "Place2 - Roblox Studio")};
  locator_->resolve();
  source_.waitStarts(2)->push(1600, 1000, {0, 0, 1600, 1000});
  EXPECT_EQ(waiting.get(), "viewport_no_frame");
  live_->end();
}

TEST_F(LiveTest, AStillWindowGivesItsPictureAtOnceHoweverLongAgoItWasTaken) {
  windows_.ax[42] = native::ZrAxResult{1, 0, {{10, 70, 1300, 780}}};
  locator_->setTitle(std::nullopt);
  auto cap = live_->begin();
  auto stream = source_.waitStarts(1);
  stream->push(1600, 1000, {0, 0, 1600, 1000});
  ASSERT_TRUE(cap->await(0, 5s));
  clock_.advance(10s);
  // A stream that cannot tell gives no old picture.
  EXPECT_THROW(live_->picture(*cap, false), CodeError);
  stream->unchanged = true;
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "window" : "view");
    auto [s, img] = live_->picture(*cap, window);
    ASSERT_TRUE(s);
    EXPECT_EQ(img.w, window ? 1600 : 1300);
  }
  live_->end();
}

// A snapshot is as old as the read of the window it shows, however late that
// read ended and in whatever form it is published again.
TEST_F(LiveTest, ASnapshotKeepsTheTimeItsWindowWasRead) {
  windows_.ax[42] = native::ZrAxResult{1, 0, {{10, 70, 1300, 780}}};
  locator_->setTitle(std::nullopt);
  auto cap = live_->begin();
  auto stream = source_.waitStarts(1);
  const SteadyTime readAt = clock_.now();
  stream->readStarts();
  clock_.advance(300ms);  // a slow read
  stream->push(1600, 1000, {0, 0, 1600, 1000});
  SnapshotRef view = cap->await(0, 5s);
  ASSERT_TRUE(view);
  // Nanoseconds after the read's start; the take came 300 ms after it.
  auto late = [&](const SnapshotRef& s) {
    return std::chrono::nanoseconds(s->at - readAt).count();
  };
  EXPECT_EQ(late(view), 0);
  cap->wantWindow += 1;
  clock_.advance(100ms);
  SnapshotRef whole = cap->await(view->seq, 5s, [](const Snapshot& s) { return s.full; });
  cap->wantWindow -= 1;
  ASSERT_TRUE(whole);
  EXPECT_EQ(late(whole), 0) << "published again as the whole window";
  view.reset();
  whole.reset();

  // More than 500 ms since the read, though not since it ended: a still
  // waits for the next read.
  clock_.advance(150ms);
  auto still = std::async(std::launch::async, [&] { return live_->picture(*cap, false); });
  std::this_thread::sleep_for(100ms);
  stream->push(800, 500, {0, 0, 800, 500});
  auto [s, img] = still.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(img.w, 650) << "the picture of the read before";
  s.reset();
  live_->end();
}

}  // namespace
}  // namespace kelvane::vistrel
