#include "host/foundation/boot_clock.h"

#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/foundation/cancelled.h"

namespace kelvane::host::foundation {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

boost::asio::awaitable<void> sleepFor(BootClock::duration d) {
  BootTimer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  throwIfFailed(ec);
}

}  // namespace kelvane::host::foundation
