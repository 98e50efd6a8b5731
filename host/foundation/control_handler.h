#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/daemon_status.h"

namespace kelvane::host::foundation {

// What the control server needs of the host daemon. Each call is an
// awaitable that runs on the daemon's own strand; the daemon decides the
// order of pair, cancelPair and unpair.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;

  // The current published status; never fails.
  virtual boost::asio::awaitable<core::DaemonStatus> status() = 0;
  // Starts pairing; returns once the status shows the user code or the
  // pairing's end. Failures meant for the client are ControlErrors.
  virtual boost::asio::awaitable<void> pair(std::optional<std::string> server,
                                            std::optional<std::string> name) = 0;
  // Throws ControlError when no pairing runs.
  virtual boost::asio::awaitable<void> cancelPair() = 0;
  // Returns once the status shows the host unpaired.
  virtual boost::asio::awaitable<void> unpair() = 0;
  // Starts the host's stop and returns at once.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

}  // namespace kelvane::host::foundation
