#pragma once

// Shared set-up of the host link's tests: an io_context served by a few
// threads, the development service on 127.0.0.1, and waits with a bound.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "async_test_runner.h"

namespace kelvane::host::service::test {

using namespace std::chrono_literals;

// An awaitable started in the background that the test can cancel, as the
// daemon cancels the task that runs its host loop.
template <typename T>
class Background {
 public:
  Background(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task)
      : strand_(boost::asio::make_strand(executor)),
        signal_(std::make_shared<boost::asio::cancellation_signal>()) {
    auto done = std::make_shared<std::promise<T>>();
    result_ = done->get_future();
    boost::asio::post(
        strand_, [strand = strand_, signal = signal_, done, task = std::move(task)]() mutable {
          // The completion keeps the signal alive: the task's slot is bound to
          // it for as long as the task runs, which may outlast this object.
          boost::asio::co_spawn(strand, std::move(task),
                                boost::asio::bind_cancellation_slot(
                                    signal->slot(), [done, signal](std::exception_ptr e, T value) {
                                      if (e)
                                        done->set_exception(e);
                                      else
                                        done->set_value(std::move(value));
                                    }));
        });
  }

  // A task still running when the test ends is stopped first.
  ~Background() {
    if (result_.valid() && !finishedWithin(0ms)) {
      cancel();
      finishedWithin(10s);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  void cancel() {
    // Owns what it touches: the task may end, and this object go, before it runs.
    boost::asio::post(
        strand_, [signal = signal_] { signal->emit(boost::asio::cancellation_type::terminal); });
  }
  bool finishedWithin(std::chrono::milliseconds limit) {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  // The result, waiting at most `limit`; fails the test by throwing otherwise.
  T get(std::chrono::milliseconds limit = 10s) {
    if (!finishedWithin(limit)) throw std::runtime_error("the task did not finish in time");
    return result_.get();
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  std::future<T> result_;
};

// Values the callables of the code under test record, with waits on them.
template <typename T>
class Recorded {
 public:
  void add(T value) {
    {
      std::lock_guard lock(mutex_);
      values_.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    values_.clear();
  }
  std::vector<T> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  bool waitUntil(const std::function<bool(const std::vector<T>&)>& holds,
                 std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return holds(values_); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

// Holds every task that passes while it is closed, until it opens; with
// `ignoreCancel` a held task also outlives its own cancellation. Counts the
// tasks it held. Thread-safe.
class Gate {
 public:
  void close(bool ignoreCancel = false) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ignoreCancel_ = ignoreCancel;
  }
  void open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    for (auto& [executor, timer] : waiting_) {
      boost::asio::post(executor, [t = timer] { t->cancel(); });
    }
    waiting_.clear();
  }
  int held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

  boost::asio::awaitable<void> pass() {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<asio::steady_timer> timer;
    bool ignoreCancel = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        ++held_;
        timer =
            std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        waiting_.emplace_back(executor, timer);
        ignoreCancel = ignoreCancel_;
      }
    }
    if (!timer) co_return;
    if (ignoreCancel) {
      // An unconnected slot: the task's cancellation does not reach the wait.
      asio::cancellation_signal none;
      co_await timer->async_wait(
          asio::bind_cancellation_slot(none.slot(), asio::as_tuple(asio::use_awaitable)));
    } else {
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool ignoreCancel_ = false;
  int held_ = 0;
  std::vector<std::pair<boost::asio::any_io_executor, std::shared_ptr<boost::asio::steady_timer>>>
      waiting_;
};

// Whether `holds` becomes true within `limit`, tested every few milliseconds.
inline bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace kelvane::host::service::test
