// Writer leases, access grants and the bearer check of the MCP route.

#include "core/base64url.h"
#include "host/controller/body_fields.h"
#include "host/controller/controller_errors.h"
#include "host/controller/local_controller.h"
#include "host/foundation/crypto.h"

namespace kelvane::host::controller {

using service::TunnelResponse;

namespace {

// Hands out and checks writer leases and bearer grants for a session. Acquiring a lease raises the
// session fence, installs a new writer for 60 seconds and drops every grant of that session.
// Renewing only extends a live lease whose id and fence the caller names. Grants are random tokens
// whose expiry is capped by the session's, bound to the writer's fence in full studio mode, and
// authorizedSession accepts a token only while all of these still hold.
constexpr std::int64_t leaseLifeMs = 60000;

// A non-empty object body, or Invalid.
const Body& leaseBody(const Context& context) {
  // A missing body or a non-object body ends as Invalid, the same as an empty object.
  const Body* body = context.body ? context.body->asObject() : nullptr;
  if (!body || body->empty()) throw Invalid();
  return *body;
}

std::int64_t requiredInt(std::string_view name, const Body& body) {
  return intField(name, std::nullopt, std::nullopt, body);
}

TunnelResponse leaseAnswer(const Session& session) {
  const Writer& writer = *session.writer;
  // expires_at is truncated from milliseconds to whole seconds, so 1,234,567 ms is sent as 1234.
  return TunnelResponse::json(200, core::JSON{{"id", writer.id},
                                              {"fence", writer.fence},
                                              {"generation", session.generation},
                                              {"expires_at", writer.expiresAt / 1000}});
}

}  // namespace

TunnelResponse LocalController::acquireWriterLease(const Context& context) {
  const Body& body = leaseBody(context);
  const std::int64_t generation = requiredInt("expected_generation", body);
  Session session = tables_.readySession(context.params.at(0), generation, now_());
  if (session.authorityMode == AuthorityMode::managedInspection) {
    throw Refusal(409, "authority_mode");
  }
  // Fenced grants and renewals are checked against this raised fence, so an older writer's fence
  // can no longer match.
  session.fence += 1;
  session.writer = Writer{foundation::uuidV4(), session.fence, now_() + leaseLifeMs};
  const std::string id = session.id;
  tables_.store(session);
  // Tokens of earlier writers stop at once.
  tables_.grants.eraseIf([&id](const Grant& grant) { return grant.sessionId == id; });
  return leaseAnswer(session);
}

TunnelResponse LocalController::renewWriterLease(const Context& context) {
  const Body& body = leaseBody(context);
  const std::int64_t generation = requiredInt("expected_generation", body);
  const std::int64_t fence = requiredInt("expected_fence", body);
  Session session = tables_.readySession(context.params.at(0), generation, now_());
  const std::int64_t now = now_();
  // The lease id from the path, the fence and an unexpired deadline must all match; a deadline
  // equal to now already counts as lost.
  if (!session.writer || session.writer->id != context.params.at(1) ||
      session.writer->fence != fence || session.writer->expiresAt <= now) {
    throw Refusal(409, "writer_lease_lost", session.id);
  }
  // Only the deadline moves; id and fence stay, so grants bound to this fence keep working.
  session.writer->expiresAt = now + leaseLifeMs;
  tables_.store(session);
  return leaseAnswer(session);
}

TunnelResponse LocalController::grantAccess(const Context& context) {
  const Body& body = leaseBody(context);
  const std::int64_t generation = requiredInt("expected_generation", body);
  const Session session = tables_.readySession(context.params.at(0), generation, now_());
  // ttl is in seconds, from 30 to 600, and 300 when absent.
  const std::int64_t ttl = intField("ttl_seconds", Bounds{30, 600}, 300, body);
  const auto leaseId = optionalStringField("lease_id", body);
  std::optional<std::int64_t> leaseFence;
  if (body.contains("expected_lease_fence")) leaseFence = requiredInt("expected_lease_fence", body);

  const std::int64_t now = now_();
  std::optional<std::int64_t> fence;
  if (session.authorityMode == AuthorityMode::fullStudio) {
    const auto& writer = session.writer;
    // An absent lease_id or expected_lease_fence compares unequal to the writer's values, so both
    // are needed in full studio mode.
    if (!writer || leaseId != writer->id || leaseFence != writer->fence ||
        writer->expiresAt <= now) {
      throw Refusal(409, "writer_lease_lost", session.id);
    }
    fence = writer->fence;
  }
  const std::string token = core::Base64URL::encode(foundation::randomBytes(32));
  // With now at 1,000,000 ms and ttl 300, this gives 1,300,000, but a session ending at 1,200,000
  // caps it there.
  const std::int64_t expiresAt = std::min(session.expiresAt, now + ttl * 1000);
  tables_.grants.put(token, Grant{session.id, fence, expiresAt});
  return TunnelResponse::json(200, core::JSON{{"access_token", token},
                                              {"expires_at", expiresAt / 1000},
                                              {"generation", session.generation}});
}

std::optional<Session> LocalController::authorizedSession(const Context& context) const {
  const auto header = context.request.header("authorization");
  constexpr std::string_view scheme = "Bearer ";
  // The scheme match is case-sensitive and needs the trailing space.
  if (!header || !header->starts_with(scheme)) return std::nullopt;
  const Grant* grant = tables_.grants.get(header->substr(scheme.size()));
  if (!grant) return std::nullopt;
  auto session = tables_.session(context.params.at(0));
  if (!session || grant->sessionId != session->id) return std::nullopt;
  const std::int64_t now = now_();
  if (now >= grant->expiresAt) return std::nullopt;
  // A fenced grant stops once its lease expires or a new writer raises the fence, even before the
  // grant's own expiry.
  if (grant->fence) {
    const auto& writer = session->writer;
    if (!writer || writer->fence != *grant->fence || writer->expiresAt <= now) {
      return std::nullopt;
    }
  }
  return session;
}

}  // namespace kelvane::host::controller
