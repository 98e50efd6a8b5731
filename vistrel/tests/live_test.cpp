#include "live.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "fake_capture_source.h"
#include "fake_window_access.h"
#include "log.h"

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
  FakeCaptureSource source_;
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

}  // namespace
}  // namespace kelvane::vistrel
