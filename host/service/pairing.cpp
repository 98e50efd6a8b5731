#include "host/service/pairing.h"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "core/iso_time.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/cancelled.h"

namespace kelvane::host::service {

namespace asio = boost::asio;

namespace {

// Claims wait on the boot clock, which counts while the computer sleeps.
asio::awaitable<void> sleepInterval(std::chrono::seconds interval) {
  co_await foundation::sleepFor(interval);
}

}  // namespace

OnCode showingCodeAtOnce(std::function<void(const PairStartOutput&)> show) {
  return [show = std::move(show)](PairStartOutput start) -> asio::awaitable<void> {
    show(start);
    co_return;
  };
}

asio::awaitable<PairOutcome> pair(std::string server, std::string version,
                                  foundation::CredentialStore store, std::string name,
                                  std::shared_ptr<foundation::HttpSession> session, OnCode onCode,
                                  PairOptions options) {
  // The client reduces the address to scheme, host and port, and refuses one
  // it cannot read; its base is that origin followed by the API prefix.
  HostApi api(co_await asio::this_coro::executor, server, version, std::move(session), options.api);
  const std::string origin =
      api.base().substr(0, api.base().size() - StudioHostContract::api.size());

  // A file that exists but cannot be read may hold a pairing: it is never
  // replaced, so the pairing ends here, before a code is asked for.
  const auto loaded = store.loadStrictly();
  foundation::Credentials credentials =
      loaded && loaded->server == origin ? *loaded : foundation::Credentials::make(origin);
  credentials.signingKey();

  std::string shownName(checks::leadingCharacters(name, 64));
  if (shownName.empty()) shownName = "Computer";

  const PairStartOutput start = co_await api.pairStart(credentials.publicKey, shownName, version);
  co_await onCode(start);

  const auto expiry = core::ISOTime::date(start.expiresAt);
  const auto interval = saturatedSeconds(start.interval);
  auto wait = options.wait;
  if (!wait) wait = sleepInterval;

  for (bool arriving = true;; arriving = false) {
    // An expiry that cannot be read counts as now: the code is gone.
    if (!expiry || options.now() >= *expiry) {
      // A code the service has just issued looks expired only to a clock
      // that is ahead.
      if (arriving && expiry && options.api.clock) options.api.clock->refused("code_expired");
      co_return PairOutcome::gone();
    }

    std::exception_ptr failure;
    std::optional<ClaimResult> result;
    try {
      co_await wait(interval);
      result = co_await api.claim(credentials, start.pairingId);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (foundation::isCancellation(failure)) co_return PairOutcome::cancelled();
      try {
        std::rethrow_exception(failure);
      } catch (const HostApiError& e) {
        if (e.isTransient()) continue;
        throw;
      }
    }

    switch (result->kind) {
      case ClaimResult::Kind::pending:
        continue;
      case ClaimResult::Kind::gone:
        co_return PairOutcome::gone();
      case ClaimResult::Kind::paired: {
        const PairClaimOutput& claim = *result->paired;
        credentials.paired =
            foundation::Credentials::Paired{claim.hostId, claim.controlToken, claim.robloxUserId,
                                            core::ISOTime::string(options.now())};
        store.save(credentials);
        co_return PairOutcome::paired(std::move(credentials));
      }
    }
  }
}

}  // namespace kelvane::host::service
