#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async_test_runner.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/cancelled.h"
#include "host/foundation/off_strand.h"
#include "host/foundation/on_strand.h"
#include "host/foundation/once_flag.h"
#include "host/foundation/task_group.h"
#include "host/foundation/with_timeout.h"

namespace kelvane::host::foundation {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::AsyncTestRunner;

struct OpError : std::runtime_error {
  OpError() : std::runtime_error("op failed") {}
};

// What the operation under a race saw.
struct Seen {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};
};

// Sleeps `d`, then returns 7 or throws OpError. With `ignoreCancel` it
// keeps sleeping through cancellation (a plain steady timer, reset filter).
asio::awaitable<int> operation(std::chrono::milliseconds d, bool fail, bool ignoreCancel,
                               Seen* seen) {
  if (ignoreCancel) {
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) seen->cancelled = true;
  seen->ended = true;
  if (ec) throw Cancelled();
  if (fail) throw OpError();
  co_return 7;
}

enum class Outcome { value, opError, timedOut, cancelled };

Outcome outcomeOf(AsyncTestRunner& runner, asio::awaitable<int> aw) {
  try {
    EXPECT_EQ(runner.run(std::move(aw)), 7);
    return Outcome::value;
  } catch (const OpError&) {
    return Outcome::opError;
  } catch (const TimedOut&) {
    return Outcome::timedOut;
  } catch (const Cancelled&) {
    return Outcome::cancelled;
  }
}

TEST(WithTimeout, FirstToEndDecidesAndTheLoserIsAwaited) {
  struct Case {
    const char* name;
    std::chrono::milliseconds opTime;
    bool fail;
    bool ignoreCancel;
    Outcome expected;
    bool opCancelled;
  };
  const Case cases[] = {
      {"value before the limit", 1ms, false, false, Outcome::value, false},
      {"own error before the limit", 1ms, true, false, Outcome::opError, false},
      {"still running at the limit", 10s, false, false, Outcome::timedOut, true},
      {"ignores cancellation", 150ms, false, true, Outcome::timedOut, false},
  };
  AsyncTestRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    const auto started = std::chrono::steady_clock::now();
    const auto limit = c.opTime < 100ms ? 5s : 20ms;
    EXPECT_EQ(
        outcomeOf(runner, withTimeout(limit, operation(c.opTime, c.fail, c.ignoreCancel, &seen))),
        c.expected);
    // The call never returns before the operation ended, whoever won.
    EXPECT_TRUE(seen.ended);
    EXPECT_EQ(seen.cancelled, c.opCancelled);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.ignoreCancel) {
      EXPECT_GE(took, c.opTime);
    }
    if (c.opTime < 100ms) {
      EXPECT_LT(took, 4s);
    }
  }
}

// Runs `op` from this executor and cancels it (terminal) after `delay`, as
// a caller that goes away does.
asio::awaitable<int> cancelledAfter(std::chrono::milliseconds delay, asio::awaitable<int> op) {
  asio::cancellation_signal signal;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer trigger(ex, delay);
  trigger.async_wait([&signal](auto) { signal.emit(asio::cancellation_type::terminal); });
  auto [e, v] = co_await asio::co_spawn(
      ex, std::move(op),
      asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (e) std::rethrow_exception(e);
  co_return v;
}

TEST(WithTimeout, CancellingTheCallerSurfacesAsCancellation) {
  // One thread: a cancellation signal fires on its operation's executor.
  AsyncTestRunner runner(1);
  Seen seen;
  auto cancelled = cancelledAfter(10ms, withTimeout(10s, operation(10s, false, false, &seen)));
  EXPECT_EQ(outcomeOf(runner, std::move(cancelled)), Outcome::cancelled);
  EXPECT_TRUE(seen.cancelled);
}

TEST(OnceFlag, ExactlyOneClaimWins) {
  for (int round = 0; round < 50; ++round) {
    OnceFlag flag;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { winners += flag.claim() ? 1 : 0; });
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners, 1);
    EXPECT_TRUE(flag.isClaimed());
  }
  OnceFlag stop;
  EXPECT_FALSE(stop.isClaimed());
  stop.markClaimed();
  EXPECT_TRUE(stop.isClaimed());
  EXPECT_FALSE(stop.claim());
}

asio::awaitable<void> sleepForever(std::atomic<int>* cancelled) {
  try {
    co_await sleepFor(1h);
  } catch (const Cancelled&) {
    ++*cancelled;
    throw;
  }
}

asio::awaitable<void> failSoon() {
  co_await sleepFor(1ms);
  throw OpError();
}

TEST(TaskGroup, CancelReachesEveryChildAndWaitSeesThemEnd) {
  AsyncTestRunner runner;
  std::atomic<int> cancelled{0};
  std::atomic<int> errors{0};
  TaskGroup group(runner.executor(), [&](std::exception_ptr) { ++errors; });

  // An empty group is idle at once.
  runner.run(group.wait());

  for (int i = 0; i < 8; ++i) group.spawn(sleepForever(&cancelled));
  group.spawn(failSoon());
  EXPECT_GE(group.size(), 8u);
  group.cancel();
  runner.run(group.wait());
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(cancelled, 8);
  // The failing child either ran to its own error or was cancelled first;
  // only its own error is reported.
  EXPECT_LE(errors, 1);

  // After cancel(), new children start cancelled.
  group.spawn(sleepForever(&cancelled));
  runner.run(group.wait());
  EXPECT_EQ(cancelled, 9);
}

TEST(TaskGroup, ReportsChildFailuresAndLetsTheWaiterBeCancelled) {
  AsyncTestRunner runner;
  std::atomic<int> errors{0};
  std::atomic<int> cancelled{0};
  TaskGroup group(runner.executor(), [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const OpError&) {
      ++errors;
    }
  });
  group.spawn(failSoon());
  runner.run(group.wait());
  EXPECT_EQ(errors, 1);

  group.spawn(sleepForever(&cancelled));
  EXPECT_THROW(runner.run(withTimeout(10ms, group.wait())), TimedOut);
  EXPECT_EQ(group.size(), 1u);
  group.cancel();
  runner.run(group.wait());
  EXPECT_EQ(cancelled, 1);
}

// What a child saw when it started.
struct FirstSteps {
  std::atomic<bool> spawnReturned{false};
  std::atomic<bool> startedAfterSpawn{false};
  std::atomic<std::size_t> sizeSeen{0};
  std::atomic<int> started{0};
  std::atomic<int> met{0};
};

asio::awaitable<void> lookAtTheGroup(TaskGroup* group, FirstSteps* steps) {
  steps->startedAfterSpawn = steps->spawnReturned.load();
  // The group is usable from its own child.
  steps->sizeSeen = group->size();
  co_return;
}

asio::awaitable<void> spawnFromInside(TaskGroup* group, FirstSteps* steps) {
  group->spawn(lookAtTheGroup(group, steps));
  steps->spawnReturned = true;
  co_await group->wait();
}

// Waits (bounded) until `count` children have started.
asio::awaitable<void> meetTheOthers(FirstSteps* steps, int count) {
  ++steps->started;
  for (int spin = 0; spin < 2000 && steps->started < count; ++spin)
    std::this_thread::sleep_for(1ms);
  if (steps->started == count) ++steps->met;
  co_return;
}

TEST(TaskGroup, SpawnOnlyQueuesTheChild) {
  // One thread: spawn() is called from inside io_context::run(), where an
  // inline start would run the child before spawn() returns.
  AsyncTestRunner runner(1);
  TaskGroup group(runner.executor());
  FirstSteps steps;
  runner.run(spawnFromInside(&group, &steps));
  EXPECT_TRUE(steps.startedAfterSpawn);
  EXPECT_EQ(steps.sizeSeen, 1u);
}

TEST(TaskGroup, ChildrenRunInParallelAndAStrandIsRefused) {
  AsyncTestRunner runner(2);
  TaskGroup group(runner.executor());
  // Two children that each wait for the other to have started: on one
  // strand they would never both start.
  FirstSteps steps;
  for (int i = 0; i < 2; ++i) group.spawn(meetTheOthers(&steps, 2));
  runner.run(group.wait());
  EXPECT_EQ(steps.met, 2);

  EXPECT_THROW(TaskGroup(asio::make_strand(runner.executor())), std::invalid_argument);
  EXPECT_THROW(TaskGroup(asio::make_strand(runner.io())), std::invalid_argument);
}

// An actor's strand keeps serving while heavy work it handed off runs: the
// work waits for a step that only the strand can take.
asio::awaitable<int> handOff(asio::strand<asio::any_io_executor> strand,
                             std::shared_future<void> released) {
  auto wait = [released] {
    released.wait();
    return 7;
  };
  co_return co_await offStrand(strand.get_inner_executor(), std::move(wait));
}

TEST(OffStrand, TheStrandServesWhileTheWorkRuns) {
  AsyncTestRunner runner(2);
  auto strand = asio::make_strand(runner.executor());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto result = asio::co_spawn(strand, handOff(strand, released), asio::use_future);
  asio::post(strand, [&release] { release.set_value(); });
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), 7);
}

// A body told of its cancellation just as its wait ended goes on, and Asio
// throws its own error from the body's next co_await: the actor's caller
// still sees Cancelled.
TEST(OnStrand, ACancelledBodyEndsAsCancelled) {
  AsyncTestRunner runner(1);
  auto strand = asio::make_strand(runner.executor());
  auto body = []() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 10s);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await asio::post(ex, asio::use_awaitable);
    co_return 7;
  };
  EXPECT_THROW(runner.run(cancelledAfter(10ms, onStrand(strand, body()))), Cancelled);
}

TEST(BootClock, SleepsOnTheBootClock) {
  AsyncTestRunner runner(1);
  const auto before = BootClock::now();
  runner.run(sleepFor(5ms));
  EXPECT_GE(BootClock::now() - before, 5ms);
}

// A run past its limit is reported only once no handler of the runner runs:
// the test that sees the failure next takes apart what the handlers use.
TEST(AsyncTestRunner, ATimeOutIsReportedOnceNoHandlerRuns) {
  AsyncTestRunner runner(2);
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto overrun = [&]() -> asio::awaitable<void> {
    started = true;
    // Still busy when the limit passes, and for a while after the stop.
    for (int i = 0; i < 1000 && !runner.io().stopped(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    finished = true;
    co_return;
  };
  EXPECT_THROW(runner.run(overrun(), 500ms), std::runtime_error);
  EXPECT_EQ(finished.load(), started.load()) << "a handler still ran after the time-out";
}

}  // namespace
}  // namespace kelvane::host::foundation
