#include "host/foundation/with_timeout.h"

namespace kelvane::host::foundation::detail {

boost::asio::awaitable<void> timeoutSide(BootClock::duration limit) {
  co_await sleepFor(limit);
  throw TimedOut();
}

}  // namespace kelvane::host::foundation::detail
