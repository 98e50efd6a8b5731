#pragma once

// The HTTP(S) client the host uses to reach the network: no cookies, no cache,
// redirects never followed (a 3xx answer is returned as it is), TLS peer and
// host name always verified, connections reused between requests. A network
// change can leave a pooled connection silent (no FIN, no RST), which the pool
// would never notice: every connection has TCP keep-alive, one idle for a
// while is not reused, and after a transport failure no later request reuses
// a connection opened before it. Transfers run on one worker thread; each
// result is delivered on the caller's executor.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/foundation/transport_fault.h"

namespace kelvane::host::foundation {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE, ...
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  // Hard limit of the whole exchange.
  std::chrono::milliseconds timeout{30'000};
  // Largest answer body this exchange accepts (the session's own limit, if
  // smaller, still applies); a longer one fails it.
  std::optional<std::size_t> maxBodyBytes = std::nullopt;
  // Refuse every scheme but https (links that outside parties hand us).
  bool httpsOnly = false;
  // Open a new connection for this exchange. A reused connection that dies
  // before any answer byte makes libcurl send the request again by itself;
  // a caller that paces its own retries must see that drop as a failure.
  bool freshConnection = false;
};

struct HttpAnswer {
  long status = 0;
  HttpHeaders headers;  // names in lower case, in the order received
  std::string body;

  std::optional<std::string> header(std::string_view lowerName) const;
};

// No usable HTTP answer: connection or TLS failure, time-out, a body over the
// limit, headers over 256 KiB, or a reply that is not HTTP. The text never
// holds request contents; `fault` says what libcurl knows of the cause.
class HttpTransportError : public std::runtime_error {
 public:
  explicit HttpTransportError(const std::string& what, TransportFault fault = {})
      : std::runtime_error(what), fault_(std::move(fault)) {}
  const TransportFault& fault() const noexcept { return fault_; }

 private:
  TransportFault fault_;
};

// The answer's body is longer than allowed: announced by its length (then
// nothing of it is read) or counted while it arrived. Carries the answer's
// status, so a caller can tell a refused answer from an oversized success.
class HttpBodyTooLarge : public HttpTransportError {
 public:
  explicit HttpBodyTooLarge(long status)
      : HttpTransportError("The answer was larger than allowed"), status_(status) {}
  long status() const noexcept { return status_; }

 private:
  long status_;
};

// One exchange. Throws HttpTransportError (HttpBodyTooLarge among them), or
// boost::system::system_error with boost::asio::error::operation_aborted when the awaiting
// operation is cancelled (the transfer then ends at once).
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  virtual boost::asio::awaitable<HttpAnswer> send(HttpRequest request) = 0;
  // No request sent after this reuses a connection opened before it: for a
  // caller that saw an exchange fail in a way the session could not (its own
  // time limit ran out first). The session does the same by itself after
  // each of its transport failures.
  virtual void forgetConnections() {}
};

struct SessionOptions {
  // Trust anchors in place of the system's (tests use a CA made at test time).
  std::optional<std::string> caFile;
  // Largest answer body accepted; a longer one fails the exchange.
  std::optional<std::size_t> maxBodyBytes = std::nullopt;
};

// Proxies come from the environment as libcurl reads them (https_proxy,
// HTTPS_PROXY, ALL_PROXY, ...); loopback never goes through one.
std::shared_ptr<HttpSession> makeSession(SessionOptions options = {});

// The hosts that go direct: the environment's list (`no_proxy`, else
// `NO_PROXY`, as libcurl reads them: an empty variable counts as unset)
// with the loopback names joined to it.
std::string noProxyList(const char* noProxyLower, const char* noProxyUpper);

}  // namespace kelvane::host::foundation
