#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <type_traits>
#include <utility>

#include "host/foundation/on_strand.h"

namespace kelvane::host::foundation {

// Runs a plain, CPU-heavy function (decoding, resizing) on a fresh strand of
// the thread pool behind `pool` and awaits its value, so the actor that asks
// keeps serving its other requests meanwhile. The function cannot be stopped
// part way: a cancellation takes effect once it has returned.
template <typename Executor, typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> offStrand(Executor pool, F work) {
  using T = std::invoke_result_t<F&>;
  auto run = [](F f) -> boost::asio::awaitable<T> { co_return f(); };
  // Never blocking: started from inside the pool, the work would otherwise
  // run inline on the caller's thread and hold the caller's strand.
  auto worker = boost::asio::make_strand(
      boost::asio::require(std::move(pool), boost::asio::execution::blocking.never));
  co_return co_await onStrand(std::move(worker), run(std::move(work)));
}

}  // namespace kelvane::host::foundation
