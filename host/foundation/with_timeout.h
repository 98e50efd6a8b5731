#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "host/foundation/boot_clock.h"
#include "host/foundation/cancelled.h"

namespace kelvane::host::foundation {

// What the timer side of withTimeout throws when the limit passes first.
class TimedOut : public std::runtime_error {
 public:
  TimedOut() : std::runtime_error("timed out") {}
  const char* code() const noexcept { return "timed_out"; }
};

namespace detail {
// Sleeps for the limit and throws TimedOut; Cancelled when cut short.
boost::asio::awaitable<void> timeoutSide(BootClock::duration limit);
}  // namespace detail

// Races `op` against a sleep of `limit` on the boot clock; the first to end
// decides. An error of `op` reaches the caller as it is (never as TimedOut),
// the limit passing gives TimedOut, and cancelling the caller cancels both
// sides, with whichever ends first deciding (the sleep ends at once with
// Cancelled). The loser is cancelled and awaited before this returns, so an
// operation that ignores cancellation holds the call up until it ends; its
// late value is dropped.
//
// Asio's awaitable `||` waits for one *success* and so would hold back an
// early failure of `op` until the limit; a parallel group waiting for the
// first completion gives the behaviour above.
//
// Both sides run on the caller's executor. T must be default-constructible
// (the group needs a placeholder for the side that failed).
template <typename T>
boost::asio::awaitable<T> withTimeout(BootClock::duration limit, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(op), asio::deferred),
      asio::co_spawn(ex, detail::timeoutSide(limit), asio::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, opError, timerError] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) rethrowMapped(timerError);
    if (opError) rethrowMapped(opError);
  } else {
    auto [order, opError, value, timerError] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) rethrowMapped(timerError);
    if (opError) rethrowMapped(opError);
    co_return std::move(value);
  }
}

}  // namespace kelvane::host::foundation
