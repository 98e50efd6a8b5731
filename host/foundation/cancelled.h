#pragma once

#include <boost/system/error_code.hpp>
#include <exception>
#include <stdexcept>

namespace kelvane::host::foundation {

// The host's one cancellation error. Every awaitable that is cancelled ends
// with this, never with a network or I/O error, so callers can tell "someone
// stopped me" apart from "something broke" (the service client and the
// pairing loop depend on that distinction).
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
  const char* code() const noexcept { return "cancelled"; }
};

// True for the error codes an Asio operation completes with when its
// cancellation slot fired.
bool isCancellation(const boost::system::error_code& ec) noexcept;

// True when `e` holds a Cancelled, or the system_error Asio throws from a
// co_await in a coroutine whose cancellation state was triggered.
bool isCancellation(const std::exception_ptr& e) noexcept;

// Rethrows `e`, turning Asio's own cancellation error into Cancelled.
[[noreturn]] void rethrowMapped(std::exception_ptr e);

// For `as_tuple` completions: nothing on success, Cancelled on cancellation,
// otherwise a boost::system::system_error carrying `ec`.
void throwIfFailed(const boost::system::error_code& ec);

}  // namespace kelvane::host::foundation
