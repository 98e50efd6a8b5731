#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>

namespace kelvane::host::foundation {

// A clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME), for
// every wait and time limit of the host: a 25 s poll or a pairing interval
// measured across a suspend must count the suspended time. Wall time for
// records and logs comes from WallClock instead.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

// Asio's reactor sleeps on the monotonic clock but re-reads BootClock::now()
// when it wakes, so a wait that spans a suspend ends soon after resuming.
using BootTimer = boost::asio::basic_waitable_timer<BootClock>;

// Sleeps on the boot clock. Ends early with Cancelled when the awaiting
// coroutine is cancelled.
boost::asio::awaitable<void> sleepFor(BootClock::duration d);

}  // namespace kelvane::host::foundation
