#include "worker_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kelvane::vistrel {

struct WorkerPool::Job {
  const std::function<void(int)>* part = nullptr;
  int parts = 0;
  // Both guarded by the pool's mutex.
  int next = 0;
  int done = 0;
  std::condition_variable finished;
};

WorkerPool::WorkerPool(int maxThreads, ThreadStarter startThread)
    : startThread_(std::move(startThread)), maxThreads_(std::max(maxThreads, 0)) {
  if (!startThread_) {
    startThread_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

int WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::grow(int wanted) {
  // Called with mu_ held; a new thread blocks on it until the caller waits.
  wanted = std::min(wanted, maxThreads_);
  while (static_cast<int>(threads_.size()) < wanted) {
    try {
      threads_.push_back(startThread_([this] { work(); }));
    } catch (const std::system_error&) {
      return;  // no room for another thread now: the caller and the others do the work
    }
  }
}

bool WorkerPool::claim(Job& job, int& index) {
  if (job.next >= job.parts) return false;
  index = job.next++;
  return true;
}

void WorkerPool::run(int parts, const std::function<void(int)>& part) {
  if (parts <= 0) return;
  if (parts == 1 || maxThreads_ == 0) {
    for (int i = 0; i < parts; ++i) part(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->part = &part;
  job->parts = parts;
  std::unique_lock lock(mu_);
  grow(parts - 1);
  jobs_.push_back(job);
  lock.unlock();
  wake_.notify_all();

  lock.lock();
  for (int index = 0; claim(*job, index);) {
    lock.unlock();
    part(index);
    lock.lock();
    ++job->done;
  }
  // Every part is claimed: the job leaves the queue, and the caller waits
  // for the parts other threads are still running.
  std::erase(jobs_, job);
  job->finished.wait(lock, [&] { return job->done == job->parts; });
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] {
      return stopping_ || std::any_of(jobs_.begin(), jobs_.end(),
                                      [](const auto& j) { return j->next < j->parts; });
    });
    if (stopping_) return;
    auto job =
        *std::find_if(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->next < j->parts; });
    int index = 0;
    while (claim(*job, index)) {
      lock.unlock();
      (*job->part)(index);
      lock.lock();
      if (++job->done == job->parts) job->finished.notify_all();
    }
  }
}

}  // namespace kelvane::vistrel
