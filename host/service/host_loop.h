#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/daemon_state.h"
#include "core/daemon_status.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/credentials.h"
#include "host/foundation/host_log.h"
#include "host/foundation/task_group.h"
#include "host/foundation/wall_clock.h"
#include "host/service/backoff.h"
#include "host/service/host_api.h"
#include "host/service/host_state.h"
#include "host/service/studio_report.h"
#include "host/service/tunnel_handler.h"
#include "host/studio/studio_ports.h"

namespace kelvane::host::service {

// The connection of one paired host to the service: says hello with the Studio
// report, long-polls the request queue, hands each tunnelled request to the
// handler in a task of its own, posts the answers back, and after a failure
// waits a random back-off and connects again. The periodic hello runs beside
// the polls, since its report may wait on Studio and no request should. An
// actor: its own work runs on one strand.
class HostLoop {
 public:
  using OnHello =
      std::function<boost::asio::awaitable<void>(HelloStudio, std::optional<core::HelloAccount>)>;
  using OnChange = std::function<void(const HostState&)>;

  struct Options {
    // How long after the previous periodic hello ended the next poll is
    // followed by another hello, said beside the polls that come after.
    std::chrono::milliseconds helloEvery{std::chrono::seconds(30)};
    // The wait after the n-th failed connection.
    std::function<std::chrono::milliseconds(std::int64_t)> backoff = [](std::int64_t n) {
      return service::backoff(n);
    };
    // A poll that hands on no request and comes back sooner than this (a
    // service that is degraded, in maintenance, or simply holds no poll) is
    // followed by a pause of `idlePause`, so that hosts do not poll such a
    // service in a tight loop. A poll that hands on requests is followed by
    // the next at once.
    std::chrono::milliseconds quickPoll{std::chrono::seconds(1)};
    std::function<std::chrono::milliseconds()> idlePause = [] { return service::idlePause(); };
    // Wall time for the published `since` and `until`.
    foundation::WallClock now = foundation::systemWallClock();
    // The clock that the hello interval and the length of a poll are
    // measured on, and a sleep on it for the back-off and the pause; both
    // keep counting while the machine sleeps.
    std::function<foundation::BootClock::time_point()> monotonic = foundation::BootClock::now;
    std::function<boost::asio::awaitable<void>(foundation::BootClock::duration)> sleep =
        foundation::sleepFor;
    // Options of the service client (time limits).
    HostApi::Options api;
  };

  // No poll starts while this many requests are in flight.
  static constexpr std::int64_t maxInFlightBeforePoll = 32;

  // `executor` is the io_context's own, not a strand: request tasks run on
  // strands of their own made from it, in parallel. Throws HostApiError
  // ("unpaired", 0) for credentials without a pairing, std::invalid_argument
  // for a strand, or the service client's construction error.
  HostLoop(boost::asio::any_io_executor executor, foundation::Credentials credentials,
           std::string version, std::shared_ptr<studio::StudioPort> studio,
           std::shared_ptr<studio::SignInPort> signIn, std::shared_ptr<TunnelHandler> controller,
           std::shared_ptr<foundation::HostLog> log,
           std::shared_ptr<foundation::HttpSession> session, StudioFactsSource facts,
           OnHello onHello, OnChange onChange, Options options);
  HostLoop(boost::asio::any_io_executor executor, foundation::Credentials credentials,
           std::string version, std::shared_ptr<studio::StudioPort> studio,
           std::shared_ptr<studio::SignInPort> signIn, std::shared_ptr<TunnelHandler> controller,
           std::shared_ptr<foundation::HostLog> log,
           std::shared_ptr<foundation::HttpSession> session, StudioFactsSource facts,
           OnHello onHello, OnChange onChange)
      : HostLoop(std::move(executor), std::move(credentials), std::move(version), std::move(studio),
                 std::move(signIn), std::move(controller), std::move(log), std::move(session),
                 std::move(facts), std::move(onHello), std::move(onChange), Options{}) {}
  ~HostLoop();
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  // The current state; safe from any thread.
  HostState state() const;

  // Runs connections until the service revokes the host, speaks a newer
  // protocol, or the awaiting task is cancelled; returns that final state
  // (revoked, outdated or stopped) once every request task has ended. Call
  // it once; the loop must outlive it.
  boost::asio::awaitable<HostState> run();

  // When online, has the connection say hello (Studio changed) once the
  // hello under way, if any, has ended, and returns when that hello has
  // ended or the connection has. Changes asked for meanwhile share that one
  // hello: it reads Studio afresh. Otherwise does nothing. A refused hello
  // is only logged. Never fails.
  boost::asio::awaitable<void> studioChanged();

 private:
  boost::asio::awaitable<HostState> runOnStrand();
  // What one connection's polls and the hellos beside them share.
  struct Beside;
  // Those waiting for a hello said for a change of Studio.
  struct ChangeHello;

  boost::asio::awaitable<std::optional<HostState>> session();
  boost::asio::awaitable<void> polls(std::shared_ptr<Beside> beside);
  boost::asio::awaitable<void> hellos(std::shared_ptr<Beside> beside);
  boost::asio::awaitable<void> roomForMore();
  boost::asio::awaitable<void> serve(TunnelRequest request);
  boost::asio::awaitable<void> finished();
  // Only a connection says hello, and one at a time: its first hello, then
  // those of its hellos().
  boost::asio::awaitable<HelloOutput> sayHello();
  boost::asio::awaitable<void> studioChangedOnStrand();
  void change(HostState next);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  foundation::Credentials credentials_;
  foundation::Credentials::Paired paired_;
  std::string version_;
  std::shared_ptr<HostApi> api_;
  std::shared_ptr<studio::StudioPort> studio_;
  std::shared_ptr<studio::SignInPort> signIn_;
  StudioFactsSource facts_;
  OnHello onHello_;
  std::shared_ptr<TunnelHandler> controller_;
  std::shared_ptr<foundation::HostLog> log_;
  Options options_;

  // Touched on the strand only.
  HostStateCell cell_;
  // The online connection's, for a change of Studio; none between connections.
  std::shared_ptr<Beside> connection_;
  std::int64_t inFlight_ = 0;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waitingForSlot_;
  foundation::TaskGroup requests_;

  mutable std::mutex published_;
  HostState current_;
};

}  // namespace kelvane::host::service
