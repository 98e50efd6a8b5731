#pragma once

// The host's one client of the service's HTTPS API. An actor: calls run one
// piece at a time on its strand, but a call waiting for the network lets the
// others run, so a long poll and many answers can be in flight together.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/credentials.h"
#include "host/foundation/http_session.h"
#include "host/foundation/wall_clock.h"
#include "host/service/service_calls.h"
#include "host/service/service_clock.h"
#include "host/service/service_contract.h"
#include "host/service/tunnel_records.h"

namespace kelvane::host::service {

// A refusal by the client itself or by the service: a snake_case code and the
// HTTP status that caused it (0 without a usable answer). Never carries a
// token, an assertion or a body.
class HostApiError : public core::Error {
 public:
  HostApiError(std::string code, std::int64_t status, foundation::TransportFault transport = {});

  std::int64_t status() const noexcept { return status_; }
  // For "network": what is known of the transport failure (not part of
  // equality).
  const foundation::TransportFault& transport() const noexcept { return transport_; }
  // "Kelvane answered <status> <code>".
  const char* description() const noexcept { return what(); }
  // Worth trying again: a network failure, 429, or any 5xx.
  bool isTransient() const noexcept;

  friend bool operator==(const HostApiError& a, const HostApiError& b) noexcept {
    return a.code() == b.code() && a.status_ == b.status_;
  }

 private:
  std::int64_t status_;
  foundation::TransportFault transport_;
};

struct HostApiOptions {
  // Limit of every call but the long poll, and of the long poll.
  foundation::BootClock::duration callTimeout = std::chrono::seconds(30);
  foundation::BootClock::duration pollTimeout = std::chrono::seconds(40);
  // Largest answer body of every call but the long poll, and of the long
  // poll; a longer answer fails the call as "network", as a cut one would.
  std::size_t maxAnswerBytes = StudioHostContract::callAnswerMaxBytes;
  std::size_t maxPollAnswerBytes = StudioHostContract::tunnelPollAnswerMaxBytes;
  // Signing times and the token's expiry.
  foundation::WallClock now = foundation::systemWallClock();
  // Told the Date of every answer and every refused assertion; none: the
  // client keeps no account of the service's clock.
  std::shared_ptr<ServiceClock> clock;
};

class HostApi {
 public:
  using Options = HostApiOptions;

  // Throws HostApiError "invalid_server" (no scheme or host),
  // "insecure_server" (not https, and not a loopback host) or
  // "invalid_version" (a control character in `version`). Without a session
  // the client makes its own.
  HostApi(boost::asio::any_io_executor executor, std::string_view server, std::string_view version,
          std::shared_ptr<foundation::HttpSession> session = nullptr, Options options = {});

  const std::string& base() const noexcept { return base_; }
  const std::string& userAgent() const noexcept { return userAgent_; }

  // Every call throws HostApiError, foundation::Cancelled when the awaiting
  // task is cancelled (never "network" then), or the error of signing.
  boost::asio::awaitable<PairStartOutput> pairStart(std::string publicKey, std::string name,
                                                    std::string version);
  boost::asio::awaitable<ClaimResult> claim(foundation::Credentials credentials,
                                            std::string pairingId);
  boost::asio::awaitable<HelloOutput> hello(foundation::Credentials credentials,
                                            std::string version,
                                            std::vector<StudioHostCapability> capabilities,
                                            HelloStudio studio);
  // The valid requests of one long poll, in the service's order.
  boost::asio::awaitable<std::vector<TunnelRequest>> poll(foundation::Credentials credentials);
  // Succeeds on 204 and on 410 alike.
  boost::asio::awaitable<void> respond(foundation::Credentials credentials, std::string requestId,
                                       TunnelResponse answer);
  boost::asio::awaitable<void> unpair(foundation::Credentials credentials);

  // The error for an answer whose status the call did not expect: a known
  // service code from the body's "code", else "unexpected".
  static HostApiError serverError(std::int64_t status, std::string_view body);
  // One path segment: ASCII letters, digits and "-_.~" stay, all else is
  // percent-encoded as UTF-8 bytes.
  static std::string escapePathComponent(std::string_view text);

 private:
  struct Answer {
    std::int64_t status = 0;
    std::string body;
  };
  struct Token {
    std::string value;
    std::chrono::system_clock::time_point until;
  };

  boost::asio::awaitable<PairStartOutput> pairStartOnStrand(std::string publicKey, std::string name,
                                                            std::string version);
  boost::asio::awaitable<ClaimResult> claimOnStrand(foundation::Credentials credentials,
                                                    std::string pairingId);
  boost::asio::awaitable<HelloOutput> helloOnStrand(foundation::Credentials credentials,
                                                    std::string version,
                                                    std::vector<StudioHostCapability> capabilities,
                                                    HelloStudio studio);
  boost::asio::awaitable<std::vector<TunnelRequest>> pollOnStrand(
      foundation::Credentials credentials);
  boost::asio::awaitable<void> respondOnStrand(foundation::Credentials credentials,
                                               std::string requestId, TunnelResponse answer);
  boost::asio::awaitable<void> unpairOnStrand(foundation::Credentials credentials);

  boost::asio::awaitable<std::string> accessToken(const foundation::Credentials& credentials,
                                                  bool force);
  // The time and size limits of one call.
  struct Limits {
    foundation::BootClock::duration timeout;
    std::size_t maxAnswerBytes;
    // On a connection of its own, so a drop is this call's failure and the
    // caller's own pacing decides when it is made again.
    bool freshConnection = false;
  };
  Limits callLimits() const { return {options_.callTimeout, options_.maxAnswerBytes}; }
  Limits pacedCallLimits() const { return {options_.callTimeout, options_.maxAnswerBytes, true}; }
  Limits pollLimits() const { return {options_.pollTimeout, options_.maxPollAnswerBytes, true}; }

  // The error for an answer to a signed assertion the call did not expect;
  // a refused assertion may be this computer's clock.
  HostApiError assertionError(const Answer& answer) const;
  // One exchange: the status and the body, or HostApiError "network", or Cancelled.
  boost::asio::awaitable<Answer> send(std::string method, std::string path,
                                      std::optional<core::JSON> body,
                                      std::optional<std::string> bearer, Limits limits);
  // An authorised exchange, sent once more with a fresh token after a 401.
  boost::asio::awaitable<Answer> sendAuthorised(const foundation::Credentials& credentials,
                                                std::string method, std::string path,
                                                std::optional<core::JSON> body, Limits limits);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::string base_;
  std::string userAgent_;
  std::shared_ptr<foundation::HttpSession> session_;
  Options options_;
  std::optional<Token> token_;
  // Counts the times the session was told to forget its connections: one
  // failure is enough, and calls begun before it failing later on the same
  // dead connections need not tell it again.
  std::uint64_t connectionsForgotten_ = 0;
};

// Whether an unpairing that failed with `failure` finds the host already
// unknown to the service ("host_revoked", "invalid_assertion"), so that
// nobody needs telling. Not when this computer's wrong clock (`clock`) made
// the service refuse the assertion: that says nothing of what it knows.
bool unpairedAtServiceAlready(const std::exception_ptr& failure, const ServiceClock& clock);

}  // namespace kelvane::host::service
