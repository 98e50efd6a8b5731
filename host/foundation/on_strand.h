#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "host/foundation/cancelled.h"

namespace kelvane::host::foundation {

// Runs `op` on an actor's strand and awaits it there, passing the caller's
// cancellation on: the way an actor's public method runs its body. A
// cancelled body ends as Cancelled, however it ended: once cancelled, its
// next co_await throws Asio's own error, which callers must never see.
//
// co_spawn alone forwards a cancellation to another executor by posting a
// pointer to a signal that dies with the awaited operation, so a cancellation
// that arrives as the operation ends can touch freed memory. Here the signal is
// shared with the forwarding step and emitted on the strand itself, where the
// forward completes at once.
template <typename Strand, typename T>
boost::asio::awaitable<T> onStrand(Strand strand, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state callerState = co_await asio::this_coro::cancellation_state;
  auto callerSlot = callerState.slot();
  if (callerSlot.is_connected()) {
    callerSlot.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  try {
    if constexpr (std::is_void_v<T>) {
      co_await asio::co_spawn(strand, std::move(op),
                              asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    } else {
      result = co_await asio::co_spawn(
          strand, std::move(op), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (callerSlot.is_connected()) callerSlot.clear();
  if (failure) rethrowMapped(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace kelvane::host::foundation
