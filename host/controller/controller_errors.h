#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/error.h"
#include "host/service/tunnel_records.h"

namespace kelvane::host::controller {

// A handler's answer with its own status and code word; "session_id" only
// where the route says so.
class Refusal : public core::Error {
 public:
  Refusal(std::int64_t status, std::string code, std::optional<std::string> sessionId = {});

  std::int64_t status() const noexcept { return status_; }
  const std::optional<std::string>& sessionId() const noexcept { return sessionId_; }

 private:
  std::int64_t status_;
  std::optional<std::string> sessionId_;
};

// A malformed request body, body member or query value; never says which.
class Invalid : public core::Error {
 public:
  Invalid() : core::Error("invalid_request", "The request is malformed.") {}
};

// {"code": code} and "session_id" when given, as JSON with the given status.
service::TunnelResponse refusalAnswer(std::int64_t status, const std::string& code,
                                      const std::optional<std::string>& sessionId = {});

// The answer for whatever a handler threw: a refusal as itself, a malformed
// request 400, an unreachable Studio 503, anything else (cancellation and
// unmapped view failures included) 500.
service::TunnelResponse errorAnswer(std::exception_ptr failure);

}  // namespace kelvane::host::controller
