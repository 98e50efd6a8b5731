#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/foundation/credential_store.h"
#include "host/foundation/credentials.h"
#include "host/foundation/wall_clock.h"
#include "host/service/host_api.h"

namespace kelvane::host::service {

// How a pairing ended.
struct PairOutcome {
  enum class Kind { paired, gone, cancelled };

  Kind kind = Kind::gone;
  // The credentials as stored, when paired.
  std::optional<foundation::Credentials> credentials;

  static PairOutcome paired(foundation::Credentials c) { return {Kind::paired, std::move(c)}; }
  static PairOutcome gone() { return {Kind::gone, std::nullopt}; }
  static PairOutcome cancelled() { return {Kind::cancelled, std::nullopt}; }

  friend bool operator==(const PairOutcome&, const PairOutcome&) = default;
};

struct PairOptions {
  // Wall time for the code's expiry and the pairing time.
  foundation::WallClock now = foundation::systemWallClock();
  // Waits the service's interval between two claims; by default on the boot
  // clock. Ends with Cancelled when the pairing is cancelled.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> wait;
  // Options of the service client (time limits, the service's clock). A
  // code that looks expired on arrival is told to its clock.
  HostApi::Options api;
};

// Shows the code to the user; called once, and the pairing waits for it.
using OnCode = std::function<boost::asio::awaitable<void>(PairStartOutput)>;
// The form for callers that show the code synchronously (the command line).
OnCode showingCodeAtOnce(std::function<void(const PairStartOutput&)> show);

// Pairs this computer with the service at `server` by a device code: asks for
// a code, hands it to `onCode`, then claims at the service's interval until
// the user approves (the credentials are then stored and returned), the code
// is gone or expired, or the awaiting task is cancelled. Stored credentials
// are reused only when they belong to the same origin. Every argument is taken
// by value: the coroutine outlives the expression that made it (as in
// `auto op = pair(...); co_await std::move(op);`). Throws HostApiError
// ("invalid_server" and the service client's errors) and credential errors.
boost::asio::awaitable<PairOutcome> pair(std::string server, std::string version,
                                         foundation::CredentialStore store, std::string name,
                                         std::shared_ptr<foundation::HttpSession> session,
                                         OnCode onCode, PairOptions options = {});

}  // namespace kelvane::host::service
