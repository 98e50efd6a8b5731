#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane::vistrel {

// A few threads kept for the life of the program that split one piece of
// work into parts with the calling thread. Starting a thread per call costs
// more than a frame's colour conversion gains from it, so the threads wait
// here between calls instead.
//
// The caller always works on its own parts too, so every call finishes even
// when no thread could be started (or all are busy with another caller's
// parts): the work then simply runs on fewer threads.
class WorkerPool {
 public:
  // Starts threads on demand, at most `maxThreads`. `startThread` makes one
  // thread running its argument; it may throw (as std::thread does when the
  // system has no room for another), and the pool then works with the
  // threads it has.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  explicit WorkerPool(int maxThreads, ThreadStarter startThread = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs part(0) .. part(parts - 1), each exactly once, and returns when all
  // have ended. Parts run on the calling thread and up to parts - 1 pool
  // threads. A part must not throw.
  void run(int parts, const std::function<void(int)>& part);

  // Threads started so far.
  int threads() const;

 private:
  struct Job;

  void grow(int wanted);
  void work();
  // Takes the next unclaimed part of `job`; false when none is left.
  static bool claim(Job& job, int& index);

  ThreadStarter startThread_;
  const int maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace kelvane::vistrel
