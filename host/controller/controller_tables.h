#pragma once

// Everything the controller builds up for the agent, in memory only, with
// the housekeeping that keeps it bounded, the ending of a session and the
// guard of routes that act on a bound session. Touched only on the
// controller's strand; nothing here suspends.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/controller/records.h"
#include "host/service/tunnel_records.h"
#include "host/studio/studio_ports.h"

namespace kelvane::host::controller {

struct CachedIdentity {
  std::int64_t at = 0;
  std::optional<studio::StudioIdentity> identity;
};

class ControllerTables {
 public:
  // Answers kept for repeats of idempotent requests, at most this many after a sweep.
  static constexpr std::size_t maxReplies = 1000;
  // Finished operations and expired sessions are kept this much longer.
  static constexpr std::int64_t keepAfterMs = 3600000;
  // Captures are served this long after they were stored, and at most this
  // many are kept.
  static constexpr std::int64_t artifactLifeMs = 600000;
  static constexpr std::size_t maxArtifacts = 16;

  // `changed` is told after every change of sessions, operations or identities.
  explicit ControllerTables(std::function<void()> changed = {}) : changed_(std::move(changed)) {}

  std::map<std::string, std::int64_t> seen;  // request id to its deadline
  std::map<std::string, std::string> peers;  // viewer peer to session id
  Ordered<Artifact> artifacts;
  std::set<std::string> inputOrigins;
  std::map<std::string, Upload> uploads;
  std::map<std::string, Connection> connections;
  std::map<std::string, Target> workspaces;
  std::map<std::string, Grant> grants;  // access token to grant
  std::map<std::string, std::string> byKey;
  Ordered<service::TunnelResponse> replies;

  const std::map<std::string, Session>& sessions() const { return sessions_; }
  const std::map<std::string, Operation>& operations() const { return operations_; }
  const std::map<std::string, CachedIdentity>& identities() const { return identities_; }
  std::optional<Session> session(const std::string& id) const;
  std::optional<Operation> operation(const std::string& id) const;

  void store(Session session);
  void store(Operation operation);
  void storeIdentity(const std::string& nativeId, CachedIdentity identity);

  // Drops what has run out at `now`, deleting expired uploads' files and
  // letting go of artifacts no longer served. A
  // session dropped here takes its viewers with it; their peer ids come back
  // so the caller can close them without waiting.
  std::vector<std::string> sweep(std::int64_t now);

  // Gives the session its final state and drops its writer, its grants and
  // its viewers; the viewers' peer ids come back to be closed. For an
  // unknown id only grants and viewers naming it go.
  std::vector<std::string> endSession(const std::string& id, const SessionState& final);

  // The session, when it exists, has the expected generation, is ready and
  // has not expired; otherwise throws the Refusal that says which.
  Session readySession(const std::string& id, std::int64_t generation, std::int64_t now) const;

 private:
  std::vector<std::string> dropPeersOf(const std::set<std::string>& sessionIds);
  void changed() const {
    if (changed_) changed_();
  }

  std::function<void()> changed_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Operation> operations_;
  std::map<std::string, CachedIdentity> identities_;
};

}  // namespace kelvane::host::controller
