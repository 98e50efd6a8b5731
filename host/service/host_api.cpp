/*
 * Implements the host's client of the service's HTTPS API. Each public call builds its private
 * OnStrand coroutine and hands it to onStrand, which runs it on strand_. The coroutine forms a
 * path and JSON body and sends it through sendAuthorised (bearer token, one retry after a 401) or,
 * for pairing and the token itself, straight through send. It then maps the answer's status to a
 * result or a HostApiError. send turns transport failures, timeouts, redirects and oversized
 * bodies into "network", turns a cancelled call into Cancelled, and passes each answer's Date to
 * the optional service clock. The cached token_ and the connectionsForgotten_ counter are state
 * shared by all calls on the strand.
 */
#include "host/service/host_api.h"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "host/foundation/cancelled.h"
#include "host/foundation/on_strand.h"
#include "host/foundation/with_timeout.h"

namespace asio = boost::asio;

namespace kelvane::host::service {

namespace {

// serverError passes on only these codes; any other word in a body becomes "unexpected", so a new
// service code must be added here before callers can see it (a 409 with "some_new_word" reads as
// "unexpected").
constexpr std::array<std::string_view, 12> knownServiceCodes = {
    "invalid_request",      "invalid_assertion", "assertion_replayed", "pairing_pending",
    "pairing_gone",         "host_revoked",      "unauthorized",       "feature_unavailable",
    "protocol_unsupported", "request_gone",      "too_large",          "rate_limited"};

// A token this close to its end is not used any more.
constexpr auto tokenMargin = std::chrono::seconds(60);

// The constructor checks both the host's address form and the host as written, so either spelling
// of the IPv6 loopback matches here.
bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// Runs `op` on the strand and awaits it from the caller's executor; the
// caller's cancellation reaches `op`.
using foundation::onStrand;

// Decodes an answer with the expected status and applies its check.
template <typename Record>
Record accepted(std::int64_t status, std::string_view body) {
  // A body that does not parse, a record whose fromJSON throws core::Error, and a record failing
  // isValid all end alike as "invalid_response" carrying the status that brought them, e.g. a 200
  // whose pairingId is too short.
  try {
    auto record = Record::fromJSON(core::JSON::parse(body));
    if (record.isValid()) return record;
  } catch (const core::Error&) {
  }
  throw HostApiError("invalid_response", status);
}

// Rounds up, so a sub-millisecond remainder never makes the transport's timeout shorter than the
// limit; 150.2 ms becomes 151 ms.
std::chrono::milliseconds wholeMillisecondsUp(foundation::BootClock::duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

// The status comes before the code in the message: ("unexpected", 500) reads "Kelvane answered 500
// unexpected"; the transport fault is stored but left out of the text.
HostApiError::HostApiError(std::string code, std::int64_t status,
                           foundation::TransportFault transport)
    : core::Error(code, "Kelvane answered " + std::to_string(status) + " " + code),
      status_(status),
      transport_(std::move(transport)) {}

// 429 and every status from 500 up count as transient whatever the code, as does "network" (status
// 0); a 404 or a 403 does not.
bool HostApiError::isTransient() const noexcept {
  return code() == "network" || status_ == 429 || status_ > 499;
}

// The version is checked before the server address, so a bad version wins over a bad address; a
// null session is replaced by one made here.
HostApi::HostApi(asio::any_io_executor executor, std::string_view server, std::string_view version,
                 std::shared_ptr<foundation::HttpSession> session, Options options)
    : strand_(asio::make_strand(std::move(executor))),
      userAgent_("kelvane-studio-host/" + std::string(version)),
      session_(session ? std::move(session) : foundation::makeSession()),
      options_(std::move(options)) {
  // The version goes into every request's user-agent header.
  if (checks::hasControlCharacter(version)) throw HostApiError("invalid_version", 0);
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed || !parsed->has_scheme() || !parsed->has_authority() ||
      parsed->encoded_host().empty()) {
    throw HostApiError("invalid_server", 0);
  }
  // Plain http is accepted only for a loopback host; any other scheme on a non-loopback host, ftp
  // included, is "insecure_server".
  const std::string scheme(parsed->scheme());
  const std::string host(parsed->encoded_host_address());
  const std::string hostAsWritten(parsed->encoded_host());
  if (scheme != "https" && !isLoopbackHost(host) && !isLoopbackHost(hostAsWritten)) {
    throw HostApiError("insecure_server", 0);
  }
  std::string origin = scheme + "://" + hostAsWritten;
  if (!parsed->port().empty()) origin += ":" + std::string(parsed->port());
  base_ = origin + std::string(StudioHostContract::api);
}

// Only a JSON object whose "code" is a string in knownServiceCodes keeps its code; a non-JSON
// body, an array, a numeric code or an unknown word all give "unexpected". The status is kept
// either way.
HostApiError HostApi::serverError(std::int64_t status, std::string_view body) {
  if (auto value = core::JSON::tryParse(body)) {
    if (const auto* code = value->isObject() ? (*value)["code"] : nullptr) {
      if (const auto* text = code->asString()) {
        if (std::find(knownServiceCodes.begin(), knownServiceCodes.end(), *text) !=
            knownServiceCodes.end()) {
          return HostApiError(*text, status);
        }
      }
    }
  }
  return HostApiError("unexpected", status);
}

// Every byte outside the unreserved set becomes %XX in upper-case hex, so "/" becomes "%2F" and
// "é" (bytes C3 A9) becomes "%C3%A9"; an id can never add a path segment or a query.
std::string HostApi::escapePathComponent(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Enough room for the case where nothing is escaped; the string grows past it by up to three
  // bytes per input byte.
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0x0f]);
    }
  }
  return out;
}

// ---- public calls: each runs on the strand -------------------------------
// Temporaries are kept out of co_await expressions: g++ 12 mishandles some
// (string literals, lambdas with captures) in them.

asio::awaitable<PairStartOutput> HostApi::pairStart(std::string publicKey, std::string name,
                                                    std::string version) {
  // The awaitable is only created here; its body first runs once onStrand starts it on the strand,
  // with the arguments moved into it.
  auto op = pairStartOnStrand(std::move(publicKey), std::move(name), std::move(version));
  co_return co_await onStrand(strand_, std::move(op));
}

asio::awaitable<ClaimResult> HostApi::claim(foundation::Credentials credentials,
                                            std::string pairingId) {
  auto op = claimOnStrand(std::move(credentials), std::move(pairingId));
  co_return co_await onStrand(strand_, std::move(op));
}

asio::awaitable<HelloOutput> HostApi::hello(foundation::Credentials credentials,
                                            std::string version,
                                            std::vector<StudioHostCapability> capabilities,
                                            HelloStudio studio) {
  auto op = helloOnStrand(std::move(credentials), std::move(version), std::move(capabilities),
                          std::move(studio));
  co_return co_await onStrand(strand_, std::move(op));
}

asio::awaitable<std::vector<TunnelRequest>> HostApi::poll(foundation::Credentials credentials) {
  auto op = pollOnStrand(std::move(credentials));
  co_return co_await onStrand(strand_, std::move(op));
}

asio::awaitable<void> HostApi::respond(foundation::Credentials credentials, std::string requestId,
                                       TunnelResponse answer) {
  auto op = respondOnStrand(std::move(credentials), std::move(requestId), std::move(answer));
  // No value comes back: a refused answer reaches the caller as the exception thrown on the
  // strand.
  co_await onStrand(strand_, std::move(op));
}

asio::awaitable<void> HostApi::unpair(foundation::Credentials credentials) {
  auto op = unpairOnStrand(std::move(credentials));
  co_await onStrand(strand_, std::move(op));
}

// ---- the calls ------------------------------------------------------------

asio::awaitable<PairStartOutput> HostApi::pairStartOnStrand(std::string publicKey, std::string name,
                                                            std::string version) {
  // No bearer is sent, because a host starting to pair has no pairing to sign a token with.
  core::JSON body{{"protocol", StudioHostContract::protocol},
                  {"publicKey", std::move(publicKey)},
                  {"name", std::move(name)},
                  {"platform", StudioHostContract::platform},
                  {"version", std::move(version)}};
  auto exchange = send("POST", "/pair", std::move(body), std::nullopt, callLimits());
  const auto answer = co_await std::move(exchange);
  // Only 200 is a started pairing; any other status becomes a service error.
  if (answer.status != 200) throw serverError(answer.status, answer.body);
  co_return accepted<PairStartOutput>(answer.status, answer.body);
}

asio::awaitable<ClaimResult> HostApi::claimOnStrand(foundation::Credentials credentials,
                                                    std::string pairingId) {
  // The assertion is signed over the pairing id at the options' wall-clock time; a signing error
  // propagates as it is.
  const auto assertion =
      credentials.assertion(StudioHostContract::claimAudience, pairingId, options_.now());
  // pacedCallLimits puts the claim on its own connection, so a dropped claim is this attempt's
  // failure and the caller's pacing decides when to ask again.
  auto exchange = send("POST", "/pair/" + escapePathComponent(pairingId) + "/claim",
                       core::JSON{{"assertion", assertion}}, std::nullopt, pacedCallLimits());
  const auto answer = co_await std::move(exchange);
  // 410 and 202 need no body; only 200 is decoded and checked. Any other status goes through
  // assertionError, so a refused assertion reaches the clock.
  switch (answer.status) {
    case 410:
      co_return ClaimResult::gone();
    case 202:
      co_return ClaimResult::pending();
    case 200:
      co_return ClaimResult::pairedWith(accepted<PairClaimOutput>(answer.status, answer.body));
    default:
      throw assertionError(answer);
  }
}

asio::awaitable<HelloOutput> HostApi::helloOnStrand(foundation::Credentials credentials,
                                                    std::string version,
                                                    std::vector<StudioHostCapability> capabilities,
                                                    HelloStudio studio) {
  // Capabilities are sent as their raw words in the caller's order, e.g. templates and streamRtc
  // give ["templates","stream_rtc"].
  core::JSON::Array words;
  for (auto capability : capabilities) words.emplace_back(rawValue(capability));
  core::JSON body{{"protocol", StudioHostContract::protocol},
                  {"version", std::move(version)},
                  {"capabilities", core::JSON(std::move(words))},
                  {"studio", studio.toJSON()}};
  auto exchange = sendAuthorised(credentials, "POST", "/hello", std::move(body), callLimits());
  const auto answer = co_await std::move(exchange);
  if (answer.status != 200) throw serverError(answer.status, answer.body);
  co_return accepted<HelloOutput>(answer.status, answer.body);
}

asio::awaitable<std::vector<TunnelRequest>> HostApi::pollOnStrand(
    foundation::Credentials credentials) {
  // The service may hold the poll up to the wait (the tests see "?wait=25"); pollLimits gives it
  // the longer poll timeout and a connection of its own.
  const auto path = "/requests?wait=" + std::to_string(StudioHostContract::tunnelWaitSeconds);
  auto exchange = sendAuthorised(credentials, "GET", path, std::nullopt, pollLimits());
  const auto answer = co_await std::move(exchange);
  // 204 means nothing waited; its body is not read, even when one came.
  if (answer.status == 204) co_return std::vector<TunnelRequest>{};
  if (answer.status != 200) throw serverError(answer.status, answer.body);
  // The tests show one entry with a bad id dropped while the rest are kept, and a list of 17
  // refused as a whole.
  auto requests = TunnelPoll::accept(answer.body);
  if (!requests) throw HostApiError("invalid_response", answer.status);
  co_return std::move(*requests);
}

asio::awaitable<void> HostApi::respondOnStrand(foundation::Credentials credentials,
                                               std::string requestId, TunnelResponse response) {
  auto exchange = sendAuthorised(credentials, "POST",
                                 "/requests/" + escapePathComponent(requestId) + "/response",
                                 response.toJSON(), callLimits());
  const auto answer = co_await std::move(exchange);
  // 410 means the service no longer wants this answer; it counts as success so the caller does not
  // send it again.
  if (answer.status != 204 && answer.status != 410) throw serverError(answer.status, answer.body);
}

asio::awaitable<void> HostApi::unpairOnStrand(foundation::Credentials credentials) {
  auto exchange = sendAuthorised(credentials, "DELETE", "/host", std::nullopt, callLimits());
  const auto answer = co_await std::move(exchange);
  // Only 204 is success; "host_revoked" and other refusals reach the caller, where
  // unpairedAtServiceAlready can judge them.
  if (answer.status != 204) throw serverError(answer.status, answer.body);
}

// ---- shared mechanics -----------------------------------------------------

HostApiError HostApi::assertionError(const Answer& answer) const {
  // Only "invalid_assertion", and only with a clock configured, is reported to the clock; every
  // error is returned unchanged.
  auto error = serverError(answer.status, answer.body);
  if (options_.clock && error.code() == "invalid_assertion") options_.clock->refused(error.code());
  return error;
}

asio::awaitable<std::string> HostApi::accessToken(const foundation::Credentials& credentials,
                                                  bool force) {
  // The cached token is used while its end minus 60 s is still after now. An hour's token fetched
  // at t is reused up to t+3540 s; one living 60 s or less is never reused.
  if (!force && token_ && token_->until - tokenMargin > options_.now()) co_return token_->value;
  // Unpaired credentials fail before anything is sent.
  if (!credentials.paired) throw HostApiError("unpaired", 0);
  const auto assertion = credentials.assertion(StudioHostContract::tokenAudience,
                                               credentials.paired->hostId, options_.now());
  core::JSON body{{"grant_type", StudioHostContract::jwtBearerGrant}, {"assertion", assertion}};
  auto exchange = send("POST", "/token", std::move(body), std::nullopt, callLimits());
  const auto answer = co_await std::move(exchange);
  // token_ is assigned only after the answer passes its check, so a non-200 or an invalid token
  // answer leaves the previous cache in place.
  if (answer.status != 200) throw assertionError(answer);
  auto token = accepted<TokenOutput>(answer.status, answer.body);
  // The end is measured on the same options_.now() clock the reuse check reads.
  token_ = Token{token.access_token, options_.now() + saturatedSeconds(token.expires_in)};
  co_return std::move(token.access_token);
}

asio::awaitable<HostApi::Answer> HostApi::sendAuthorised(const foundation::Credentials& credentials,
                                                         std::string method, std::string path,
                                                         std::optional<core::JSON> body,
                                                         Limits limits) {
  auto bearer = co_await accessToken(credentials, false);
  // method, path and body are passed by value here, so copies go out and the originals stay for
  // the retry below.
  auto first = send(method, path, body, std::move(bearer), limits);
  auto answer = co_await std::move(first);
  // Only a 401 leads to a second try, and the forced fetch skips the cache.
  if (answer.status != 401) co_return answer;
  // Once more with a fresh token; a second 401 is judged like any other status.
  bearer = co_await accessToken(credentials, true);
  auto second =
      send(std::move(method), std::move(path), std::move(body), std::move(bearer), limits);
  // The second answer is returned whatever its status; a second 401 becomes "unauthorized" in the
  // caller's serverError.
  co_return co_await std::move(second);
}

asio::awaitable<HostApi::Answer> HostApi::send(std::string method, std::string path,
                                               std::optional<core::JSON> body,
                                               std::optional<std::string> bearer, Limits limits) {
  foundation::HttpRequest request;
  request.method = std::move(method);
  request.url = base_ + path;
  // The session's own timeout is rounded up to whole milliseconds; withTimeout below still bounds
  // the whole exchange by the exact limit.
  request.timeout = wholeMillisecondsUp(limits.timeout);
  // The session is told the cap, and the size is checked again after the answer in case it does
  // not apply it.
  request.maxBodyBytes = limits.maxAnswerBytes;
  request.freshConnection = limits.freshConnection;
  request.headers.emplace_back("user-agent", userAgent_);
  // Only authorised exchanges carry a bearer; pairing and the token request go without.
  if (bearer) request.headers.emplace_back("authorization", "Bearer " + *bearer);
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = body->encoded();
  }

  foundation::HttpAnswer answer;
  std::exception_ptr failure;
  // Snapshot before waiting: if another call already made the session forget while this one
  // waited, the counter has moved and this failure need not do it again.
  const auto forgottenBefore = connectionsForgotten_;
  try {
    auto exchange = session_->send(std::move(request));
    answer = co_await foundation::withTimeout(limits.timeout, std::move(exchange));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancellation seen on the coroutine turns any failure, a timeout included, into Cancelled.
    const auto state = co_await asio::this_coro::cancellation_state;
    bool cancelled = state.cancelled() != asio::cancellation_type::none;
    foundation::TransportFault fault;
    // Rethrowing classifies the failure: a timeout gets the timedOut fault, a transport error its
    // own fault, anything else an empty fault.
    try {
      std::rethrow_exception(failure);
    } catch (const foundation::Cancelled&) {
      cancelled = true;
    } catch (const foundation::TimedOut&) {
      fault = foundation::TransportFault::timedOut();
    } catch (const foundation::HttpTransportError& e) {
      fault = e.fault();
    } catch (...) {
    }
    // Thrown before the pool is touched, so a cancelled call never makes the session forget its
    // connections.
    if (cancelled) throw foundation::Cancelled();
    // The connection may have gone silent with the network under it, and the
    // others in the pool with it: later calls, hellos and answers alike, go
    // out on new ones.
    if (forgottenBefore == connectionsForgotten_) {
      // Two calls that time out together hold the same snapshot: the first moves the counter and
      // forgets, the second sees the change and only throws.
      ++connectionsForgotten_;
      session_->forgetConnections();
    }
    throw HostApiError("network", 0, std::move(fault));
  }
  // Any answer of the service tells its clock.
  if (options_.clock) {
    // The Date is noted before any status check, so error answers inform the clock too.
    if (const auto date = answer.header("date")) options_.clock->noteDate(*date);
  }
  // Redirects are not followed: any 3xx, or a status below 100, counts as no usable answer.
  if (answer.status < 100 || (answer.status >= 300 && answer.status <= 399)) {
    throw HostApiError("network", 0);
  }
  // Sessions made elsewhere may not apply the limit themselves.
  if (answer.body.size() > limits.maxAnswerBytes) throw HostApiError("network", 0);
  // Headers end here; callers see only the status and the body.
  co_return Answer{answer.status, std::move(answer.body)};
}

// The failure is rethrown to inspect it; anything but a HostApiError is false.
bool unpairedAtServiceAlready(const std::exception_ptr& failure, const ServiceClock& clock) {
  try {
    std::rethrow_exception(failure);
  } catch (const HostApiError& e) {
    // Both codes count only while the clock reports no offset; with an offset shown, the refusal
    // may come from this computer's clock.
    return (e.code() == "host_revoked" || e.code() == "invalid_assertion") && !clock.shownOffset();
  } catch (...) {
    return false;
  }
}

}  // namespace kelvane::host::service
