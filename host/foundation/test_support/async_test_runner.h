#pragma once

// Test helper: runs one awaitable on an io_context served by a few threads
// and hands back its outcome, with a bound on how long that may take. An
// awaitable that outlives its bound stops the runner for good: its threads
// are joined before the failure is reported, so nothing the test is about to
// take apart is still in use by a handler.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvane::host::foundation::testing {

class AsyncTestRunner {
 public:
  explicit AsyncTestRunner(int threads = 4) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AsyncTestRunner() { stop(); }

  // Stops the io_context and returns once no handler runs any more; what is
  // still queued is never run. Idempotent; called from one thread only.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `aw` to its end (at most `limit`) and returns its value or
  // rethrows its error.
  template <typename T>
  T run(boost::asio::awaitable<T> aw, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (io_.stopped()) throw std::runtime_error("the runner was stopped");
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(io_, std::move(aw), [&done](std::exception_ptr e, auto... value) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(value)...);
    });
    if (result.wait_for(limit) != std::future_status::ready) {
      // The handler still holds `done`, and maybe the test's objects.
      stop();
      throw std::runtime_error("awaitable did not finish in time");
    }
    return result.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvane::host::foundation::testing
