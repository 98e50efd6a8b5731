#pragma once

// Test helpers for the controller: a request signer that uses the contract's
// own signing input, and a controller on fake ports with a settable clock.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async_test_runner.h"
#include "core/base64url.h"
#include "core/iso_time.h"
#include "host/controller/local_controller.h"
#include "host/foundation/cancelled.h"
#include "host/foundation/crypto.h"
#include "host/foundation/http_session.h"
#include "host/studio/test_support/fake_studio_ports.h"
#include "test_temp_folder.h"

namespace kelvane::host::controller::testing {

inline const std::string kToken = "test-control-token-0123456789abcdef";
inline constexpr std::int64_t kStart = 1767225600000;  // 2026-01-01T00:00:00Z

// The signature header's value for a request, as the service makes it.
inline std::string signatureOf(const service::TunnelRequest& request,
                               const std::string& token = kToken) {
  const auto mac =
      foundation::hmacSha256(token, service::StudioHostContract::tunnelSigningInput(request));
  return core::Base64URL::encode(mac);
}

struct RequestShape {
  RequestShape(std::string method_ = "GET", std::string path_ = "/v1/profiles",
               std::optional<core::JSON> json_ = {}, std::optional<std::string> body_ = {},
               std::optional<std::int64_t> deadline_ = {}, std::string id_ = {})
      : method(std::move(method_)),
        path(std::move(path_)),
        json(std::move(json_)),
        body(std::move(body_)),
        deadline(deadline_),
        id(std::move(id_)) {}

  std::string method = "GET";
  std::string path = "/v1/profiles";
  std::optional<core::JSON> json;        // sent as base64 of its encoding
  std::optional<std::string> body;       // base64 text as sent, when json is absent
  std::optional<std::int64_t> deadline;  // a minute after the clock when absent
  std::string id;                        // a fresh id when empty
};

// A request signed with `token`; `unsigned_` leaves the header off.
inline service::TunnelRequest makeRequest(RequestShape shape, bool signed_ = true,
                                          const std::string& token = kToken) {
  static std::atomic<int> counter{0};
  service::TunnelRequest request;
  request.id = shape.id.empty() ? "req-" + std::to_string(++counter) + "-abcdefgh" : shape.id;
  request.method = shape.method;
  request.path = shape.path;
  request.deadline = core::ISOTime::string(shape.deadline.value_or(kStart + 60000));
  if (shape.json) {
    request.body = core::Base64::encode(shape.json->encoded());
  } else {
    request.body = shape.body;
  }
  if (signed_) request.headers["x-kelvane-signature"] = signatureOf(request, token);
  return request;
}

// Re-signs after a test changed the request.
inline void resign(service::TunnelRequest& request, const std::string& token = kToken) {
  request.headers["x-kelvane-signature"] = signatureOf(request, token);
}

inline core::JSON bodyOf(const service::TunnelResponse& response) {
  if (!response.body) return core::JSON();
  const auto bytes = core::Base64::decode(*response.body);
  if (!bytes) return core::JSON("<not base64>");
  return core::JSON::tryParse(std::string(bytes->begin(), bytes->end()))
      .value_or(core::JSON("<not JSON>"));
}

// A text member of a JSON answer, or the empty text.
inline std::string text(const core::JSON& value, std::string_view key) {
  const core::JSON* member = value[key];
  return member && member->asString() ? *member->asString() : std::string();
}

// The body of a workspace on a cloud place created by user 9.
inline core::JSON cloudWorkspace(std::string place = "1818", std::string universe = "1003") {
  return core::JSON{{"kind", "live_cloud_place"},
                    {"target", core::JSON{{"creator", core::JSON{{"type", "user"}, {"id", "9"}}},
                                          {"place_id", place},
                                          {"universe_id", universe}}}};
}

// Opens the connection for Roblox user 42 that the tests' sessions use, with
// `ask` sending one request to the controller; answers its id.
template <typename Ask>
std::string openConnection(Ask&& ask) {
  return text(
      bodyOf(ask({"POST", "/v1/connections",
                  core::JSON{{"profile_id", "host_test"}, {"expected_roblox_user_id", "42"}}})),
      "id");
}

// The file tools' downloads: each link answers the body set for it, any
// other link 404. Records the links asked for.
class FakeInputSession : public foundation::HttpSession {
 public:
  void serve(std::string url, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[std::move(url)] = std::move(body);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  boost::asio::awaitable<foundation::HttpAnswer> send(foundation::HttpRequest request) override {
    foundation::HttpAnswer answer;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(request.url);
      auto found = bodies_.find(request.url);
      answer.status = found == bodies_.end() ? 404 : 200;
      if (found != bodies_.end()) answer.body = found->second;
    }
    co_return answer;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> asked_;
};

class ControllerHarness {
  // First, so it outlives everything that holds its executor.
  foundation::testing::AsyncTestRunner runner_;

 public:
  // `adjust` may change the options before the controller is made.
  explicit ControllerHarness(bool withView = false, bool launch = true, int threads = 2,
                             const std::function<void(ControllerOptions&)>& adjust = {})
      : runner_(threads) {
    if (withView) view = std::make_shared<studio::FakeViewPort>();
    ControllerOptions options(kToken, "host_test", studio, places / "places", places / "inputs",
                              view, launch);
    options.signIn = signIn;
    options.inputSession = inputs;
    // Each reading moves the clock on by `tick`, for races with the clock.
    options.now = [this] { return clock.fetch_add(tick.load()); };
    options.continuousNow = [this] { return continuous.fetch_add(bootTick.load()); };
    options.sleep = [this](std::chrono::milliseconds d) { return fakeSleep(d); };
    options.onEditorFreed = [this] { ++editorsFreed; };
    options.sleepUntil = [this](std::int64_t due) { return fakeSleepUntil(due); };
    if (adjust) adjust(options);
    controller = std::make_shared<LocalController>(runner_.executor(), std::move(options));
  }

  service::TunnelResponse send(const service::TunnelRequest& request,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return runner_.run(controller->handle(request), limit);
  }
  // A correctly signed request of the given shape.
  service::TunnelResponse ask(RequestShape shape) {
    if (!shape.deadline) shape.deadline = clock + 60000;
    return send(makeRequest(std::move(shape)));
  }

  boost::asio::any_io_executor executor() { return runner_.executor(); }

  // Time passes: both clocks move on together.
  void pass(std::int64_t ms) {
    clock += ms;
    continuous += ms;
  }

  boost::asio::awaitable<void> fakeSleep(std::chrono::milliseconds d) {
    continuous += d.count();
    ++sleeps;
    if (onSleep) co_await onSleep();
  }

  // A wait for the wall clock, as the host's own: it ends once `clock`
  // reaches the time, however it got there, and ends early when cancelled.
  boost::asio::awaitable<void> fakeSleepUntil(std::int64_t due) {
    ++waitingUntil;
    struct Done {
      std::atomic<int>& count;
      ~Done() { --count; }
    } done{waitingUntil};
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    while (clock.load() < due) {
      poll.expires_after(std::chrono::milliseconds(1));
      auto [ec] = co_await poll.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      foundation::throwIfFailed(ec);
    }
  }

  template <typename T>
  T run(boost::asio::awaitable<T> aw) {
    return runner_.run(std::move(aw));
  }

  // The boot clock, which waits and the host's own lifetimes are measured
  // on: each sleep moves it on at once. Moving `clock` alone sets the wall
  // clock, as a user or NTP does.
  std::atomic<std::int64_t> continuous{0};
  std::atomic<std::int64_t> bootTick{0};
  std::atomic<int> sleeps{0};
  // How often the controller said an editor a hello counted busy is free.
  std::atomic<int> editorsFreed{0};
  // Runs inside every sleep after the clock moved; may suspend or throw.
  std::function<boost::asio::awaitable<void>()> onSleep;
  // Waits for the wall clock under way.
  std::atomic<int> waitingUntil{0};

  foundation::testing::TempFolder places;
  std::atomic<std::int64_t> clock{kStart};
  std::atomic<std::int64_t> tick{0};
  std::shared_ptr<studio::FakeStudioPort> studio = std::make_shared<studio::FakeStudioPort>();
  std::shared_ptr<studio::FakeViewPort> view;
  std::shared_ptr<studio::FakeSignInPort> signIn = std::make_shared<studio::FakeSignInPort>();
  std::shared_ptr<FakeInputSession> inputs = std::make_shared<FakeInputSession>();
  std::shared_ptr<LocalController> controller;
};

}  // namespace kelvane::host::controller::testing
