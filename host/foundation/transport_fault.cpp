#include "host/foundation/transport_fault.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>

namespace kelvane::host::foundation {

namespace {

std::string withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

struct Address {
  std::string host;
  unsigned port = 0;
  friend bool operator==(const Address&, const Address&) = default;
};

// Host and port the address asks for, the port filled in from the scheme.
std::optional<Address> addressOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  Address address{withoutBrackets(parsed->encoded_host_address()), 0};
  if (parsed->has_port()) {
    address.port = parsed->port_number();
  } else if (parsed->scheme() == "https") {
    address.port = 443;
  } else if (parsed->scheme() == "http") {
    address.port = 80;
  }
  return address;
}

// libcurl names where its connect failed: "Failed to connect to HOST port
// PORT after N ms: ...", the proxy's name and port when it went through one.
std::optional<Address> connectTarget(std::string_view text) {
  constexpr std::string_view lead = "Failed to connect to ";
  constexpr std::string_view portWord = " port ";
  if (!text.starts_with(lead)) return std::nullopt;
  text.remove_prefix(lead.size());
  const auto at = text.find(portWord);
  if (at == std::string_view::npos) return std::nullopt;
  Address address{withoutBrackets(text.substr(0, at)), 0};
  const auto digits = text.substr(at + portWord.size());
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), address.port);
  if (error != std::errc() || end == digits.data()) return std::nullopt;
  return address;
}

std::string hostAndPort(const Address& address) {
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Whether a proxy's address names a user (and password), which libcurl
// then sends: "http://user:pass@proxy:3128", or the same without a scheme.
bool carriesCredentials(std::string_view proxy) {
  if (proxy.empty()) return false;
  const std::string address = proxy.find("://") == std::string_view::npos
                                  ? "http://" + std::string(proxy)
                                  : std::string(proxy);
  const auto parsed = boost::urls::parse_uri(address);
  return parsed && parsed->has_userinfo() && !parsed->encoded_userinfo().empty();
}

// What a proxy's refusal to open the way on says: its answer's status read
// for a person, the host asked for named. Only what the answer says: a 407
// to credentials that were sent is their refusal, not a request for some.
std::string proxyRefusal(long status, std::string_view url, std::string_view proxyGiven) {
  std::string clause = "the proxy refused the connection";
  if (status <= 0) return clause;
  const auto address = addressOf(url);
  const std::string host = address && !address->host.empty() ? address->host : "the host";
  switch (status) {
    case 407:
      if (carriesCredentials(proxyGiven)) return clause + ": it refused the credentials given";
      return clause + ": it asks for credentials";
    case 502:
      return clause + ": it could not reach " + host;
    case 504:
      return clause + ": " + host + " did not answer it in time";
    default:
      return clause + ": it answered " + std::to_string(status);
  }
}

}  // namespace

TransportFault transportFault(int curlCode, long osErrno, std::string_view errorText,
                              std::string_view url, long connectStatus,
                              std::string_view proxyGiven) {
  // A proxy that took the connection but would not open the way on.
  if (contains(errorText, "CONNECT tunnel failed") ||
      contains(errorText, "Proxy CONNECT aborted")) {
    return {"proxy_refused", proxyRefusal(connectStatus, url, proxyGiven), std::nullopt,
            connectStatus};
  }
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFault::timedOut();
    case CURLE_COULDNT_RESOLVE_HOST:
      return {"name_unresolved", "the name did not resolve", std::nullopt};
    case CURLE_COULDNT_RESOLVE_PROXY: {
      constexpr std::string_view lead = "Could not resolve proxy: ";
      std::optional<std::string> proxy;
      if (errorText.starts_with(lead)) proxy = std::string(errorText.substr(lead.size()));
      return {"proxy_unresolved", "the proxy's name did not resolve", proxy};
    }
    case CURLE_COULDNT_CONNECT: {
      const bool refused = osErrno == ECONNREFUSED;
      const auto target = connectTarget(errorText);
      if (target && target != addressOf(url)) {
        const auto proxy = hostAndPort(*target);
        if (refused) {
          return {"proxy_refused", "the proxy at " + proxy + " refused the connection", proxy};
        }
        return {"proxy_unreachable", "the proxy at " + proxy + " could not be reached", proxy};
      }
      if (refused) return {"refused", "the connection was refused", std::nullopt};
      return {"unreachable", "no connection could be made", std::nullopt};
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      if (contains(errorText, "expired")) {
        return {"certificate_expired", "the certificate has expired", std::nullopt};
      }
      if (contains(errorText, "not yet valid")) {
        return {"certificate_not_yet_valid", "the certificate is not valid yet", std::nullopt};
      }
      if (contains(errorText, "host name") || contains(errorText, "subject name")) {
        return {"certificate_name", "the certificate names another host", std::nullopt};
      }
      return {"certificate_untrusted", "the certificate is not trusted", std::nullopt};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return {"tls", "the secure connection failed", std::nullopt};
    default:
      return {};
  }
}

}  // namespace kelvane::host::foundation
