#pragma once

// The command line's way to a running host: a control client that has said
// hello and watches, with the states the host publishes as a stream. When no
// host answers in time the link is absent and the commands work on their own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/control_client.h"
#include "core/daemon_state.h"
#include "core/daemon_status.h"
#include "core/host_paths.h"
#include "host/daemon/console.h"
#include "host/foundation/boot_clock.h"

namespace kelvane::host::daemon {

class ControlLink {
 public:
  struct Stream;

  // A ready link, or none at once when the socket file is missing, and none
  // when the host refuses or is not ready within `readyLimit`.
  static boost::asio::awaitable<std::shared_ptr<ControlLink>> connect(
      core::HostPaths paths, foundation::BootClock::duration readyLimit = std::chrono::seconds(3));

  core::ControlClient& client() { return *client_; }
  const std::shared_ptr<core::ControlClient>& sharedClient() const { return client_; }

  // How many states the link has received so far (the connection-time
  // state first).
  std::size_t received() const;
  // The next state in arrival order with its position (0 for the
  // connection-time state); none once the connection ended and every state
  // was taken.
  boost::asio::awaitable<std::optional<std::pair<std::size_t, core::DaemonState>>> next();

  // Ends the connection; the stream ends after its last state.
  void close();

  ControlLink(std::shared_ptr<core::ControlClient> client, std::shared_ptr<Stream> stream);

 private:
  std::shared_ptr<core::ControlClient> client_;
  std::shared_ptr<Stream> stream_;
};

// The host's status over a fresh link; none without a host or on any failure.
boost::asio::awaitable<std::optional<core::DaemonStatus>> queryStatus(core::HostPaths paths);

// What a person reads about a failed request to the host.
std::string failureText(std::exception_ptr error);

// Opens an address from the network in the desktop's browser, without
// waiting: only http and https addresses, never over SSH, and always as an
// argument vector (no shell ever reads it). Whether the opener started.
bool openInBrowser(const std::string& link, const core::Environment& environment);

// Shows a pairing code and where to approve it, on standard output.
void showCode(const Console& console, const core::PairCode& code, bool browser,
              const core::Environment& environment);

}  // namespace kelvane::host::daemon
