#pragma once

// A stand-in for the operations controller: answers every request with its
// id, can hold requests until released, and records what the loop asked.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/service/tunnel_handler.h"

namespace kelvane::host::service {

class FakeTunnelHandler : public TunnelHandler {
 private:
  template <typename F>
  auto locked(F f) const {
    std::lock_guard lock(mutex_);
    return f();
  }

 public:
  // Holds every request from now on until release(). With `ignoreCancel`
  // a held request also outlives the cancellation of its task.
  void hold(bool ignoreCancel = false) {
    std::lock_guard lock(mutex_);
    held_ = true;
    ignoreCancel_ = ignoreCancel;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    for (auto& [ex, timer] : waiting_) {
      boost::asio::post(ex, [t = timer] { t->cancel(); });
    }
    waiting_.clear();
  }
  // The editors busy with calls of this handler from now on.
  void setBusy(BusyEditors busy) {
    std::lock_guard lock(mutex_);
    busy_ = std::move(busy);
  }
  void setCapabilities(std::vector<StudioHostCapability> capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
  }

  int inFlight() const {
    return locked([this] { return inFlight_; });
  }
  int maxInFlight() const {
    return locked([this] { return maxInFlight_; });
  }
  std::vector<std::string> handled() const {
    return locked([this] { return handled_; });
  }
  std::vector<std::vector<std::string>> allowed() const {
    return locked([this] { return allowed_; });
  }
  int stops() const {
    return locked([this] { return stops_; });
  }

  boost::asio::awaitable<TunnelResponse> handle(TunnelRequest request) override {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<asio::steady_timer> gate;
    bool ignoreCancel = false;
    {
      std::lock_guard lock(mutex_);
      handled_.push_back(request.id);
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      if (held_) {
        gate = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        waiting_.emplace_back(ex, gate);
        ignoreCancel = ignoreCancel_;
      }
    }
    if (gate) {
      if (ignoreCancel) {
        // An unconnected slot: the task's cancellation does not reach the wait.
        asio::cancellation_signal none;
        co_await gate->async_wait(
            asio::bind_cancellation_slot(none.slot(), asio::as_tuple(asio::use_awaitable)));
      } else {
        co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    {
      std::lock_guard lock(mutex_);
      --inFlight_;
    }
    co_return TunnelResponse::bytes(200, request.id, "text/plain");
  }

  boost::asio::awaitable<std::vector<StudioHostCapability>> capabilities() override {
    co_return locked([this] { return capabilities_; });
  }

  boost::asio::awaitable<void> allowInputs(std::vector<std::string> origins) override {
    std::lock_guard lock(mutex_);
    allowed_.push_back(std::move(origins));
    co_return;
  }

  boost::asio::awaitable<void> stopAll() override {
    {
      std::lock_guard lock(mutex_);
      ++stops_;
    }
    if (whileStopping) whileStopping();
    co_return;
  }

  boost::asio::awaitable<BusyEditors> busyEditors() override {
    co_return locked([this] { return busy_; });
  }

  // Runs inside stopAll, on the loop's own strand, when set before the loop starts.
  std::function<void()> whileStopping;

 private:
  mutable std::mutex mutex_;
  bool held_ = false;
  bool ignoreCancel_ = false;
  std::vector<std::pair<boost::asio::any_io_executor, std::shared_ptr<boost::asio::steady_timer>>>
      waiting_;
  BusyEditors busy_;
  std::vector<StudioHostCapability> capabilities_{
      StudioHostCapability::templates, StudioHostCapability::places, StudioHostCapability::windows};
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::vector<std::string> handled_;
  std::vector<std::vector<std::string>> allowed_;
  int stops_ = 0;
};

}  // namespace kelvane::host::service
