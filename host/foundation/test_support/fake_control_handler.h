#pragma once

// Test double of the daemon behind the control server: a status counter,
// pair/unpair/shutdown calls that can be held at a gate the test opens, and
// scripted failures.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/foundation/control_handler.h"

namespace kelvane::host::foundation::testing {

class FakeControlHandler : public ControlHandler {
 public:
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit FakeControlHandler(boost::asio::any_io_executor ex) : gate_(ex, 64) {}

  // The status names the current `state` in its pid, so tests can tell
  // readings apart.
  boost::asio::awaitable<core::DaemonStatus> status() override {
    co_return statusFor(state.load());
  }
  static core::DaemonStatus statusFor(int n) {
    core::DaemonStatus status;
    status.version = "1.0/test";
    status.pid = n;
    return status;
  }
  static std::string statusText(int n) { return statusFor(n).toJSON().encoded(); }

  boost::asio::awaitable<void> pair(std::optional<std::string> server,
                                    std::optional<std::string> name) override {
    {
      std::lock_guard lock(mutex_);
      pairCalls_.push_back({server, name});
    }
    co_await pass("pair");
  }
  boost::asio::awaitable<void> cancelPair() override { co_await pass("cancel_pair"); }
  boost::asio::awaitable<void> unpair() override { co_await pass("unpair"); }
  boost::asio::awaitable<void> shutdown() override {
    ++shutdowns;
    co_await pass("shutdown");
  }

  // Calls named here wait until open() lets one through.
  void holdAt(std::string op) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(op));
  }
  void open() { gate_.try_send(boost::system::error_code{}); }
  // The next held-or-not call of `op` throws `error` after passing the gate.
  void failWith(std::string op, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    failOp_ = std::move(op);
    failure_ = std::move(error);
  }

  std::atomic<int> state{0};
  std::atomic<int> shutdowns{0};
  using PairCall = std::pair<std::optional<std::string>, std::optional<std::string>>;
  std::vector<PairCall> pairCalls() {
    std::lock_guard lock(mutex_);
    return pairCalls_;
  }

 private:
  boost::asio::awaitable<void> pass(std::string op) {
    bool held = false;
    std::exception_ptr failure;
    {
      std::lock_guard lock(mutex_);
      for (const auto& h : held_) held = held || h == op;
      if (failOp_ == op) failure = std::exchange(failure_, nullptr);
    }
    if (held) co_await gate_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
  }

  std::mutex mutex_;
  std::vector<PairCall> pairCalls_;
  std::vector<std::string> held_;
  std::string failOp_;
  std::exception_ptr failure_;
  Gate gate_;
};

}  // namespace kelvane::host::foundation::testing
