#pragma once

// What went wrong under an HTTP exchange that got no answer, told from
// libcurl's own error, so a person can tell a certificate or a proxy from a
// network that is down.

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::host::foundation {

struct TransportFault {
  // For logs, in snake_case: "certificate_untrusted", "certificate_expired",
  // "certificate_not_yet_valid", "certificate_name", "tls", "proxy_refused",
  // "proxy_unreachable", "proxy_unresolved", "name_unresolved", "refused",
  // "unreachable", "timed_out"; empty when libcurl's error says nothing more.
  std::string kind;
  // The same for a person, one clause: "the certificate is not trusted".
  std::string clause;
  // "host:port" of the proxy at fault, when a proxy is.
  std::optional<std::string> proxy;
  // The status of the proxy's answer to CONNECT when it refused to open the
  // way on (407: it wants credentials, or refused those its address gave;
  // 502: it could not reach the host); 0 when it gave none.
  long proxyStatus = 0;

  bool known() const noexcept { return !kind.empty(); }

  static TransportFault timedOut() { return {"timed_out", "no answer came in time", std::nullopt}; }

  friend bool operator==(const TransportFault&, const TransportFault&) = default;
};

// From libcurl's result code, the errno of its last connect
// (CURLINFO_OS_ERRNO), its error buffer, the address asked for, the
// status of a proxy's answer to CONNECT (CURLINFO_HTTP_CONNECTCODE, 0 for
// none) and the proxy's address as it was given (empty when unknown): a
// proxy is told from the service by the address libcurl failed to connect
// to, and a proxy's refusal says what the proxy answered. Credentials in
// the proxy's address are never part of the fault.
TransportFault transportFault(int curlCode, long osErrno, std::string_view errorText,
                              std::string_view url, long connectStatus,
                              std::string_view proxyGiven = {});

}  // namespace kelvane::host::foundation
