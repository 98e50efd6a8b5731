// A tunnelled request's cost on the host: from the moment the poll's answer
// reaches the host loop to the moment the loop posts the request's response,
// so the poll's parse and checks, the dispatch to a task, the controller
// (signature, route, handler) with an instant fake Studio, and the response's
// encoding. The service is a stand-in answering at once in memory, so no
// network time is counted. Prints p50 and p99 with one request in flight, and
// the throughput with 32 in flight (what the loop allows before it stops
// polling). Operations stay in the controller's table for an hour, so the
// tool calls are measured with none kept before and with 8000 kept. Each run
// gives the processor time per request (all threads) beside its wall time,
// and the aims are checked at the end. Build it in the release preset for
// figures that mean something.
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "async_test_runner.h"
#include "core/base64url.h"
#include "core/iso_time.h"
#include "host/controller/local_controller.h"
#include "host/foundation/credentials.h"
#include "host/foundation/crypto.h"
#include "host/foundation/host_log.h"
#include "host/foundation/http_session.h"
#include "host/foundation/system_log.h"
#include "host/service/host_loop.h"
#include "host/studio/test_support/fake_studio_ports.h"
#include "link_test_support.h"

namespace {

using namespace kelvane;
namespace asio = boost::asio;
using core::JSON;
using host::foundation::HttpAnswer;
using host::foundation::HttpRequest;
using host::service::TunnelRequest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = "bench-control-token-0123456789abcdef";
constexpr std::size_t kMaxPerPoll = 16;  // the most the host accepts in one poll answer
constexpr int kThreads = 4;

TunnelRequest signedRequest(std::string method, std::string path, std::optional<JSON> body,
                            std::string id, std::optional<std::string> bearer = std::nullopt) {
  TunnelRequest request;
  request.id = std::move(id);
  request.method = std::move(method);
  request.path = std::move(path);
  request.deadline = core::ISOTime::string(core::ISOTime::now() + 600000);
  if (body) request.body = core::Base64::encode(body->encoded());
  if (bearer) request.headers["authorization"] = "Bearer " + *bearer;
  request.headers["x-kelvane-signature"] = core::Base64URL::encode(host::foundation::hmacSha256(
      kToken, host::service::StudioHostContract::tunnelSigningInput(request)));
  return request;
}

// The service, answering in memory: a token and hello at once, each poll with
// as many of its queued requests as keep at most `window` unanswered, and each
// response at once. Notes when each request's poll answer left and when its
// response came.
class InstantService final : public host::foundation::HttpSession {
 public:
  InstantService(asio::any_io_executor executor, std::vector<TunnelRequest> requests,
                 std::size_t window)
      : bell_(executor, 1),
        requests_(std::move(requests)),
        window_(window),
        arrived_(requests_.size()),
        posted_(requests_.size()) {
    for (std::size_t i = 0; i < requests_.size(); ++i) index_[requests_[i].id] = i;
  }

  asio::awaitable<HttpAnswer> send(HttpRequest request) override {
    const std::string& url = request.url;
    if (request.method == "POST" && url.ends_with("/token")) {
      co_return HttpAnswer{
          200,
          {},
          R"({"access_token":"bench-access-token-0123456789abcdef","token_type":"Bearer","expires_in":3600})"};
    }
    if (request.method == "POST" && url.ends_with("/hello")) {
      co_return HttpAnswer{200, {}, R"({"hostId":"bench-host","protocol":1})"};
    }
    if (request.method == "GET" && url.find("/requests?") != std::string::npos) {
      co_return co_await poll();
    }
    if (request.method == "POST" && url.ends_with("/response")) {
      const auto now = Clock::now();
      const auto from = url.rfind("/requests/") + 10;
      respond(url.substr(from, url.size() - from - 9), now);
      co_return HttpAnswer{204, {}, ""};
    }
    co_return HttpAnswer{404, {}, R"({"code":"not_found"})"};
  }

  // Resolved once every request was answered.
  std::future<void> done() { return done_.get_future(); }

  // Each request's time from its poll answer to its response post, and the
  // span from the first poll answer to the last response.
  std::vector<double> micros() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < arrived_.size(); ++i)
      out.push_back(std::chrono::duration<double, std::micro>(posted_[i] - arrived_[i]).count());
    return out;
  }
  double spanMicros() const {
    return std::chrono::duration<double, std::micro>(
               *std::max_element(posted_.begin(), posted_.end()) - arrived_.front())
        .count();
  }
  std::size_t unexpected() const {
    std::lock_guard lock(mutex_);
    return unexpected_;
  }

 private:
  asio::awaitable<HttpAnswer> poll() {
    for (;;) {
      bool allHanded = false;
      {
        std::lock_guard lock(mutex_);
        const std::size_t unanswered = handed_ - answered_;
        const std::size_t room = window_ > unanswered ? window_ - unanswered : 0;
        const std::size_t give = std::min({room, kMaxPerPoll, requests_.size() - handed_});
        if (give > 0) {
          JSON list = JSON::array();
          for (std::size_t i = handed_; i < handed_ + give; ++i) list.push(requests_[i].toJSON());
          HttpAnswer answer{200, {}, JSON{{"requests", list}}.encoded()};
          const auto now = Clock::now();
          for (std::size_t i = handed_; i < handed_ + give; ++i) arrived_[i] = now;
          handed_ += give;
          co_return answer;
        }
        allHanded = handed_ == requests_.size();
      }
      if (allHanded) {
        // Nothing left: an empty poll now and then until the run is stopped.
        asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
        co_await pause.async_wait(asio::use_awaitable);
        co_return HttpAnswer{204, {}, ""};
      }
      // The window is full: wait for the next response.
      co_await bell_.async_receive(asio::use_awaitable);
    }
  }

  void respond(const std::string& id, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(id);
    if (found == index_.end()) {
      ++unexpected_;
      return;
    }
    posted_[found->second] = now;
    if (++answered_ == requests_.size()) done_.set_value();
    bell_.try_send(boost::system::error_code{});
  }

  // Rings when a response came; holds one ring, so none is lost.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
  const std::vector<TunnelRequest> requests_;
  const std::size_t window_;
  std::unordered_map<std::string, std::size_t> index_;
  mutable std::mutex mutex_;
  std::size_t handed_ = 0;
  std::size_t answered_ = 0;
  std::size_t unexpected_ = 0;
  std::vector<Clock::time_point> arrived_;
  std::vector<Clock::time_point> posted_;
  std::promise<void> done_;
};

// The kind of request measured.
enum class Kind {
  signIn,    // GET .../signin: one listing, one cached identity
  toolCall,  // POST .../mcp tools/call: a new operation, one Studio call
};

struct Run {
  std::vector<double> micros;
  double spanMicros = 0;
  double cpuMicros = 0;  // the processor time the run took, all threads
  double p50 = 0;
  double perSecond = 0;
};

// The processor time of the whole process so far, in microseconds.
double cpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

std::string idOf(const host::service::TunnelResponse& answer, const char* member) {
  const auto bytes = core::Base64::decode(answer.body.value_or(""));
  const auto body = JSON::parse(std::string(bytes->begin(), bytes->end()));
  const JSON* value = body[member];
  return value && value->asString() ? *value->asString() : std::string();
}

// `kept`: tool calls made and finished before the measured run, which the
// controller keeps meanwhile.
Run measure(Kind kind, int count, std::size_t window, int kept = 0) {
  host::foundation::testing::AsyncTestRunner runner(kThreads);
  auto studio = std::make_shared<host::studio::FakeStudioPort>();
  host::studio::FakeStudioPort::Editor editor{"editor-1", "42"};
  editor.identity = host::studio::StudioIdentity{"42", "1818", "1003", "9", "User", {}};
  studio->set({editor});
  auto signIn = std::make_shared<host::studio::FakeSignInPort>();
  host::controller::ControllerOptions options(kToken, "host_bench", studio, "/nonexistent",
                                              "/nonexistent", nullptr, false);
  // The daemon always watches the work summary; its cost is part of each change.
  options.onWork = [] {};
  auto controller =
      std::make_shared<host::controller::LocalController>(runner.executor(), std::move(options));

  // The session the requests are about, made straight through the controller.
  int setup = 0;
  auto direct = [&](std::string method, std::string path, std::optional<JSON> body,
                    const char* member) {
    const auto answer = runner.run(controller->handle(signedRequest(
        std::move(method), std::move(path), std::move(body), "setup-" + std::to_string(++setup))));
    if (answer.status >= 300) std::printf("setup failed: %lld\n", (long long)answer.status);
    return idOf(answer, member);
  };
  const auto connection =
      direct("POST", "/v1/connections",
             JSON{{"profile_id", "host_bench"}, {"expected_roblox_user_id", "42"}}, "id");
  std::vector<TunnelRequest> requests;
  if (kind == Kind::signIn) {
    for (int n = 0; n < count; ++n)
      requests.push_back(signedRequest("GET", "/v1/connections/" + connection + "/signin",
                                       std::nullopt, "bench-" + std::to_string(n) + "-request"));
  } else {
    const auto workspace =
        direct("POST", "/v1/workspaces",
               JSON{{"kind", "live_cloud_place"},
                    {"target", JSON{{"creator", JSON{{"type", "user"}, {"id", "9"}}},
                                    {"place_id", "1818"},
                                    {"universe_id", "1003"}}}},
               "id");
    const auto session =
        direct("POST", "/v1/sessions",
               JSON{{"connection_id", connection}, {"workspace_id", workspace}}, "id");
    const std::string base = "/v1/sessions/" + session;
    const auto leaseAnswer = runner.run(controller->handle(signedRequest(
        "POST", base + "/writer-lease", JSON{{"expected_generation", 1}}, "setup-lease")));
    const auto leaseBytes = core::Base64::decode(leaseAnswer.body.value_or(""));
    const auto lease = JSON::parse(std::string(leaseBytes->begin(), leaseBytes->end()));
    const auto token = direct("POST", base + "/access",
                              JSON{{"expected_generation", 1},
                                   {"lease_id", *lease["id"]},
                                   {"expected_lease_fence", *lease["fence"]}},
                              "access_token");
    auto toolCall = [&](const std::string& name, int n) {
      JSON call{{"jsonrpc", "2.0"},
                {"id", n},
                {"method", "tools/call"},
                {"params", JSON{{"name", "execute_luau"},
                                {"arguments", JSON{{"code", "return 1"}}},
                                {"_meta", JSON{{"remote_roblox_studio.operation_key",
                                                name + "-key-" + std::to_string(n)}}}}}};
      return signedRequest("POST", base + "/mcp", std::move(call),
                           name + "-" + std::to_string(n) + "-request", token);
    };
    std::vector<std::future<host::service::TunnelResponse>> made;
    for (int n = 0; n < kept; ++n) {
      made.push_back(asio::co_spawn(runner.executor(), controller->handle(toolCall("kept", n)),
                                    asio::use_future));
    }
    for (auto& answer : made) {
      if (answer.get().status != 200) std::printf("a kept call failed\n");
    }
    for (int n = 0; n < count; ++n) requests.push_back(toolCall("bench", n));
  }

  auto service = std::make_shared<InstantService>(runner.executor(), std::move(requests), window);
  auto done = service->done();
  auto credentials = host::foundation::Credentials::make("http://127.0.0.1:9");
  credentials.paired =
      host::foundation::Credentials::Paired{"bench-host", kToken, "42", "2026-01-01T00:00:00.000Z"};
  auto log = std::make_shared<host::foundation::HostLog>(
      std::nullopt, false, host::foundation::LogLevel::warn,
      host::foundation::HostLog::Options{
          std::make_shared<host::foundation::CapturingSystemLog>(), {}, -1});
  host::service::HostLoop loop(
      runner.executor(), credentials, "bench", studio, signIn, controller, log, service,
      []() -> asio::awaitable<host::service::StudioFacts> {
        co_return host::service::StudioFacts{};
      },
      [](host::service::HelloStudio, std::optional<core::HelloAccount>) -> asio::awaitable<void> {
        co_return;
      },
      [](const host::service::HostState&) {});
  const double cpuStart = cpuMicros();
  double cpuEnd = 0;
  {
    host::service::test::Background<host::service::HostState> running(runner.executor(),
                                                                      loop.run());
    if (done.wait_for(300s) != std::future_status::ready) std::printf("the run did not finish\n");
    cpuEnd = cpuMicros();
    running.cancel();
    running.finishedWithin(30s);
  }
  if (service->unexpected() != 0) std::printf("%zu unexpected responses\n", service->unexpected());
  Run run;
  run.micros = service->micros();
  run.spanMicros = service->spanMicros();
  run.cpuMicros = cpuEnd - cpuStart;
  return run;
}

Run report(const char* name, Run run) {
  auto& micros = run.micros;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  run.p50 = at(0.50);
  run.perSecond = micros.size() / (run.spanMicros / 1e6);
  std::printf(
      "%-42s requests=%zu  poll answer to response post: p50=%.1f us p99=%.1f us max=%.1f us; "
      "%.0f requests/s; wall time per request %.1f us, processor time per request %.1f us\n",
      name, micros.size(), run.p50, at(0.99), micros.back(), run.perSecond,
      run.spanMicros / micros.size(), run.cpuMicros / micros.size());
  return run;
}

void aim(const char* what, double value, const char* unit, bool met) {
  std::printf("aim: %-62s %10.2f %-3s %s\n", what, value, unit, met ? "met" : "missed");
}

}  // namespace

int main() {
  std::printf("host loop and controller on %d threads, instant fake Studio and service\n",
              kThreads);
  const Run signInOne = report("sign-in, one in flight", measure(Kind::signIn, 2000, 1));
  const Run signInMany = report("sign-in, 32 in flight", measure(Kind::signIn, 8000, 32));
  const Run callOne = report("tools/call, one in flight", measure(Kind::toolCall, 2000, 1));
  const Run callMany =
      report("tools/call, 32 in flight, none kept before", measure(Kind::toolCall, 4000, 32));
  const Run callKept =
      report("tools/call, 32 in flight, 8000 kept", measure(Kind::toolCall, 4000, 32, 8000));
  aim("tools/call p50 at 32 in flight with 8000 kept <= 2000 us", callKept.p50, "us",
      callKept.p50 <= 2000);
  const double keptShare = callKept.perSecond / callMany.perSecond;
  aim("tools/call requests/s with 8000 kept >= 90% of none kept", keptShare * 100, "%",
      keptShare >= 0.9);
  aim("sign-in p50 at 32 in flight <= 1000 us", signInMany.p50, "us", signInMany.p50 <= 1000);
  const double signInScale = signInMany.perSecond / signInOne.perSecond;
  aim("sign-in requests/s at 32 in flight >= 2.5x one (4 free cores)", signInScale, "x",
      signInScale >= 2.5);
  const double callScale = callMany.perSecond / callOne.perSecond;
  aim("tools/call requests/s at 32 in flight >= 2.5x one (4 free cores)", callScale, "x",
      callScale >= 2.5);
  return 0;
}
