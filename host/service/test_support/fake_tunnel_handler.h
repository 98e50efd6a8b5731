#pragma once

// A stand-in for the operations controller: answers every request with its
// id, can hold requests until released, and records what the loop asked.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/service/tunnel_handler.h"
#include "link_test_support.h"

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
  void hold(bool ignoreCancel = false) { gate_.close(ignoreCancel); }
  void release() { gate_.open(); }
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
    {
      std::lock_guard lock(mutex_);
      handled_.push_back(request.id);
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    }
    co_await gate_.pass();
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
  test::Gate gate_;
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
