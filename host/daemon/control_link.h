#pragma once

// The command line's way to a running host: a control client that has said
// hello and watches, with the states the host publishes as a stream. When no
// host answers in time the link is absent and the commands work on their own.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/control_client.h"
#include "core/daemon_state.h"
#include "core/daemon_status.h"
#include "core/error.h"
#include "core/host_paths.h"
#include "host/daemon/console.h"
#include "host/foundation/boot_clock.h"

namespace kelvane::host::daemon {

// How long the command line waits for a host; tests shorten them.
struct LinkTimings {
  // A host that has not answered by then is said to be waited for; one that
  // holds no lock on the home by then counts as absent.
  foundation::BootClock::duration ready = std::chrono::seconds(3);
  // How long a host that holds the home's lock may take to answer.
  foundation::BootClock::duration patience = std::chrono::seconds(30);
  // Between two tries to reach a host that holds the lock but refused.
  foundation::BootClock::duration retry = std::chrono::milliseconds(100);
};

// A host holds the home's lock but did not answer within the patience.
class HostNotAnswering : public core::Error {
 public:
  explicit HostNotAnswering(std::optional<pid_t> pid = std::nullopt)
      : Error("host_not_answering",
              "The host is running but does not answer. Try again in a moment; `Kelvane host "
              "logs` shows what it is doing."),
        pid_(pid) {}

  // The pid the host named in its lock, when it did.
  std::optional<pid_t> pid() const { return pid_; }

 private:
  std::optional<pid_t> pid_;
};

// What the command line says when it starts waiting for a busy host.
inline constexpr std::string_view waitingForHostText =
    "The host is busy; waiting for it to answer...";

// Tells the person at the terminal why nothing happens for a while: the
// notice to hand to the waits below.
std::function<void()> waitingNotice(const Console& console);

class ControlLink {
 public:
  struct Stream;

  // A ready link, or none when no host runs: none at once when neither the
  // socket file nor a lock on the home exists, and none when a host holding
  // no lock refuses or is not ready in time. A host that holds the lock is
  // the host, busy or not: it is waited for (calling `onWaiting` once, after
  // `timings.ready`) and, when it never answers, HostNotAnswering is thrown.
  static boost::asio::awaitable<std::shared_ptr<ControlLink>> connect(
      core::HostPaths paths, LinkTimings timings = {}, std::function<void()> onWaiting = {});

  core::ControlClient& client() { return *client_; }
  const std::shared_ptr<core::ControlClient>& sharedClient() const { return client_; }

  // How many states the link has received so far; the connection-time
  // state is among them from the start, and only states pushed before it
  // came earlier.
  std::size_t received() const;
  // The next state in arrival order with its position (counted from 0);
  // none once the connection ended and every state was taken.
  boost::asio::awaitable<std::optional<std::pair<std::size_t, core::DaemonState>>> next();
  // The next state when one that arrived before position `end` is still to
  // be taken; never waits.
  std::optional<std::pair<std::size_t, core::DaemonState>> takeBefore(std::size_t end);

  // Ends the connection; the stream ends after its last state.
  void close();

  ControlLink(std::shared_ptr<core::ControlClient> client, std::shared_ptr<Stream> stream);

 private:
  std::shared_ptr<core::ControlClient> client_;
  std::shared_ptr<Stream> stream_;
};

// The host's status over a fresh link; none without a host or on any failure
// of the request. The notice and the patience of `timings` hold for the whole
// query: a host that takes the link but never answers "status" throws
// HostNotAnswering as one that never takes it does.
boost::asio::awaitable<std::optional<core::DaemonStatus>> queryStatus(
    core::HostPaths paths, LinkTimings timings = {}, std::function<void()> onWaiting = {});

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
