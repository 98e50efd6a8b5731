// The controller's own cost per verified request: signature, deadline and
// replay check, sweep, route and dispatch to an instant fake Studio (the
// sign-in route: one listing, one cached identity). Prints p50 and p99 with
// one request in flight and with 32, as the host loop allows. With 32 in
// flight a request's latency includes its wait behind the others on the
// controller's strand; the cost per request is the run's time divided by its
// requests, beside the processor time the process spent on each. Ends with
// the aims: p50 at 32 in flight at most 1 ms, and at least 2.5 times the
// requests per second of one in flight (with 4 free cores).
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base64url.h"
#include "core/iso_time.h"
#include "host/controller/local_controller.h"
#include "host/foundation/crypto.h"
#include "host/studio/test_support/fake_studio_ports.h"

namespace {

using namespace kelvane;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const std::string kToken = "bench-control-token-0123456789abcdef";
constexpr int kRequests = 2000;

host::service::TunnelRequest signedRequest(const std::string& path, int n) {
  host::service::TunnelRequest request;
  request.id = "bench-" + std::to_string(n) + "-request";
  request.method = "GET";
  request.path = path;
  request.deadline = core::ISOTime::string(core::ISOTime::now() + 600000);
  request.headers["x-kelvane-signature"] = core::Base64URL::encode(host::foundation::hmacSha256(
      kToken, host::service::StudioHostContract::tunnelSigningInput(request)));
  return request;
}

// The processor time of the whole process so far, in microseconds.
double cpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

struct Run {
  std::vector<double> micros;  // each request's time from handle() to its answer
  double wallMicros = 0;       // the whole run
  double cpuMicros = 0;        // the processor time the run took, all threads
  double p50 = 0;
  double perSecond = 0;
};

Run report(const char* name, Run run) {
  auto& micros = run.micros;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  run.p50 = at(0.50);
  run.perSecond = micros.size() / (run.wallMicros / 1e6);
  std::printf(
      "%-24s requests=%zu latency p50=%.1f us p99=%.1f us max=%.1f us; "
      "wall time per request %.1f us (%.0f requests/s), processor time per request %.1f us\n",
      name, micros.size(), run.p50, at(0.99), micros.back(), run.wallMicros / micros.size(),
      run.perSecond, run.cpuMicros / micros.size());
  return run;
}

// Takes the next request until none is left, timing each.
asio::awaitable<void> worker(std::shared_ptr<host::controller::LocalController> c,
                             std::vector<host::service::TunnelRequest>* all,
                             std::vector<double>* out, std::atomic<int>* counter) {
  for (int n = (*counter)++; n < kRequests; n = (*counter)++) {
    const auto start = Clock::now();
    const auto answer = co_await c->handle((*all)[n]);
    if (answer.status != 200) std::printf("unexpected status %lld\n", (long long)answer.status);
    (*out)[n] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
}

// Runs `kRequests` sign-in requests through a fresh controller, `inFlight` at a time.
Run measure(int inFlight) {
  asio::io_context io;
  auto studio = std::make_shared<host::studio::FakeStudioPort>();
  studio->set({{"editor-1", "42"}});
  host::controller::ControllerOptions options(kToken, "host_bench", studio, "/nonexistent",
                                              "/nonexistent", nullptr, false);
  auto controller =
      std::make_shared<host::controller::LocalController>(io.get_executor(), std::move(options));

  // One connection to ask about; its own request is not measured.
  host::service::TunnelRequest connect = signedRequest("/v1/connections", -1);
  connect.method = "POST";
  connect.body = core::Base64::encode(
      std::string_view(R"({"profile_id":"host_bench","expected_roblox_user_id":"42"})"));
  connect.headers["x-kelvane-signature"] = core::Base64URL::encode(host::foundation::hmacSha256(
      kToken, host::service::StudioHostContract::tunnelSigningInput(connect)));
  auto made = asio::co_spawn(io, controller->handle(connect), asio::use_future);
  io.run();
  io.restart();
  const auto body = core::Base64::decode(*made.get().body);
  const auto id = *core::JSON::parse(std::string(body->begin(), body->end()))["id"]->asString();

  std::vector<host::service::TunnelRequest> requests;
  for (int n = 0; n < kRequests; ++n) {
    requests.push_back(signedRequest("/v1/connections/" + id + "/signin", n));
  }
  std::vector<double> micros(kRequests);
  std::atomic<int> next{0};
  for (int w = 0; w < inFlight; ++w) {
    asio::co_spawn(io, worker(controller, &requests, &micros, &next), asio::detached);
  }
  const auto start = Clock::now();
  const double cpuStart = cpuMicros();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  Run run;
  run.micros = std::move(micros);
  run.wallMicros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  run.cpuMicros = cpuMicros() - cpuStart;
  return run;
}

}  // namespace

int main() {
  const Run one = report("one request in flight", measure(1));
  const Run many = report("32 requests in flight", measure(32));
  std::printf("aim: p50 at 32 in flight <= 1000 us: %.1f us, %s\n", many.p50,
              many.p50 <= 1000 ? "met" : "missed");
  const double ratio = many.perSecond / one.perSecond;
  std::printf("aim: requests/s at 32 in flight >= 2.5x one in flight (4 free cores): %.2fx, %s\n",
              ratio, ratio >= 2.5 ? "met" : "missed");
  return 0;
}
