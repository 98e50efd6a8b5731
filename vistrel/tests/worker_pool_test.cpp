/*
 * Tests that WorkerPool::run(parts, fn) calls fn once for each index 0 to parts-1. Tally counts
 * the calls per index and records which threads made them. The three tests cover thread reuse
 * across calls, falling back to the calling thread when no thread can be started, and several
 * callers sharing one pool.
 */
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvane::vistrel {
namespace {

// Runs `parts` parts and returns how often each ran and on which threads.
struct Tally {
  // The atomics are sized once here because a vector of atomics cannot grow or be copied later.
  explicit Tally(int parts) : runs(static_cast<size_t>(parts)) {}
  std::vector<std::atomic<int>> runs;
  std::mutex mu;
  std::set<std::thread::id> threads;

  void operator()(int i) {
    // The counter is atomic and needs no lock; only the shared set below does.
    ++runs[static_cast<size_t>(i)];
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  }
  bool eachOnce() const {
    for (const auto& r : runs) {
      if (r != 1) return false;
    }
    return true;
  }
};

TEST(WorkerPool, RunsEveryPartOnceOnThreadsItKeeps) {
  WorkerPool pool(3);
  // With three threads, 1 and 2 parts leave threads idle, while 4 and 9 parts outnumber them.
  for (int parts : {1, 2, 4, 9}) {
    Tally tally(parts);
    pool.run(parts, [&](int i) { tally(i); });
    EXPECT_TRUE(tally.eachOnce()) << parts << " parts";
  }
  // Threads are made for the widest call and then reused, never per call.
  EXPECT_EQ(pool.threads(), 3);
  for (int round = 0; round < 20; ++round) pool.run(4, [](int) {});
  EXPECT_EQ(pool.threads(), 3);
}

TEST(WorkerPool, WorksOnTheCallingThreadWhenNoThreadStarts) {
  std::atomic<int> attempts{0};
  // The thread maker always throws EAGAIN, so no thread ever starts.
  WorkerPool pool(4, [&](std::function<void()>) -> std::thread {
    ++attempts;
    throw std::system_error(EAGAIN, std::generic_category(), "no room");
  });
  Tally tally(6);
  pool.run(6, [&](int i) { tally(i); });
  EXPECT_TRUE(tally.eachOnce());
  EXPECT_EQ(tally.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(pool.threads(), 0);
  EXPECT_GE(attempts, 1);
}

TEST(WorkerPool, CallersOnSeveralThreadsShareIt) {
  WorkerPool pool(2);
  constexpr int callers = 4;
  constexpr int rounds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int c = 0; c < callers; ++c) {
    // Each caller checks its own Tally; a round counts as wrong if any of its 5 parts ran other
    // than once.
    threads.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        Tally tally(5);
        pool.run(5, [&](int i) { tally(i); });
        if (!tally.eachOnce()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kelvane::vistrel
