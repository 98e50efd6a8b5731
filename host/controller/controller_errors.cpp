/*
 * These functions turn whatever a request handler threw into the tunnel response sent back. A
 * Refusal carries its own status, code and optional session id, and every other kind of failure is
 * mapped to a fixed status and code.
 */
#include "host/controller/controller_errors.h"

#include <utility>

#include "host/studio/studio_ports.h"

namespace kelvane::host::controller {

// The message is built from the code: the code "not_found" gives "The request was refused:
// not_found."
Refusal::Refusal(std::int64_t status, std::string code, std::optional<std::string> sessionId)
    : core::Error(code, "The request was refused: " + code + "."),
      status_(status),
      sessionId_(std::move(sessionId)) {}

service::TunnelResponse refusalAnswer(std::int64_t status, const std::string& code,
                                      const std::optional<std::string>& sessionId) {
  // The body holds the code word only, plus "session_id" when one is given.
  core::JSON body{{"code", code}};
  if (sessionId) body.set("session_id", *sessionId);
  return service::TunnelResponse::json(status, body);
}

service::TunnelResponse errorAnswer(std::exception_ptr failure) {
  try {
    // Rethrowing the failure lets the catch clauses below select the answer by exception type.
    std::rethrow_exception(std::move(failure));
  } catch (const Refusal& refusal) {
    return refusalAnswer(refusal.status(), refusal.code(), refusal.sessionId());
  } catch (const Invalid&) {
    return refusalAnswer(400, "invalid_request");
  } catch (const studio::StudioMcpError&) {
    return refusalAnswer(503, "studio_unavailable");
  } catch (...) {
    // Any failure not matched above, including cancellation, gets a 500.
    return refusalAnswer(500, "controller_error");
  }
}

}  // namespace kelvane::host::controller
