#include "host/controller/controller_tables.h"

#include <filesystem>
#include <system_error>

#include "host/controller/controller_errors.h"

namespace kelvane::host::controller {

std::optional<Session> ControllerTables::session(const std::string& id) const {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<Operation> ControllerTables::operation(const std::string& id) const {
  auto it = operations_.find(id);
  if (it == operations_.end()) return std::nullopt;
  return it->second;
}

void ControllerTables::store(Session session) {
  const std::string id = session.id;
  sessions_.insert_or_assign(id, std::move(session));
  changed();
}

void ControllerTables::store(Operation operation) {
  const std::string id = operation.id;
  operations_.insert_or_assign(id, std::move(operation));
  changed();
}

void ControllerTables::storeIdentity(const std::string& nativeId, CachedIdentity identity) {
  identities_.insert_or_assign(nativeId, std::move(identity));
  changed();
}

std::vector<std::string> ControllerTables::sweep(std::int64_t now) {
  std::erase_if(seen, [now](const auto& entry) { return entry.second <= now; });
  std::erase_if(grants, [now](const auto& entry) { return entry.second.expiresAt <= now; });

  for (auto it = uploads.begin(); it != uploads.end();) {
    if (it->second.expiresAt > now) {
      ++it;
      continue;
    }
    const std::string path = it->second.path;
    it = uploads.erase(it);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }

  const bool operationsGo = std::erase_if(operations_, [this, now](const auto& entry) {
                              const Operation& op = entry.second;
                              if (!op.finishedAt || *op.finishedAt >= now - keepAfterMs)
                                return false;
                              byKey.erase(op.sessionId + ":" + op.key);
                              return true;
                            }) > 0;
  if (operationsGo) changed();

  std::set<std::string> dropped;
  for (const auto& [id, session] : sessions_) {
    if (session.expiresAt + keepAfterMs < now) dropped.insert(id);
  }
  std::vector<std::string> closing;
  if (!dropped.empty()) {
    std::erase_if(sessions_,
                  [&dropped](const auto& entry) { return dropped.contains(entry.first); });
    // A forgotten session must not leave a viewer streaming Studio with no
    // session to end it.
    closing = dropPeersOf(dropped);
    changed();
  }

  // An artifact past its age is refused already; its bytes need not wait
  // in memory for the next capture to push them out.
  artifacts.keepIf([now](const Artifact& a) { return now - a.at <= artifactLifeMs; });

  while (replies.size() > maxReplies) replies.removeOldest();
  return closing;
}

std::vector<std::string> ControllerTables::endSession(const std::string& id,
                                                      const SessionState& final) {
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    Session ended = it->second;
    ended.state = final;
    ended.writer.reset();
    store(std::move(ended));
  }
  std::erase_if(grants, [&id](const auto& entry) { return entry.second.sessionId == id; });
  return dropPeersOf({id});
}

Session ControllerTables::readySession(const std::string& id, std::int64_t generation,
                                       std::int64_t now) const {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) throw Refusal(404, "not_found");
  const Session& s = it->second;
  if (s.generation != generation) throw Refusal(409, "stale_generation", s.id);
  if (!std::holds_alternative<Ready>(s.state) || s.isExpired(now)) {
    throw Refusal(409, "session_not_ready", s.id);
  }
  return s;
}

std::vector<std::string> ControllerTables::dropPeersOf(const std::set<std::string>& sessionIds) {
  std::vector<std::string> removed;
  for (auto it = peers.begin(); it != peers.end();) {
    if (sessionIds.contains(it->second)) {
      removed.push_back(it->first);
      it = peers.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace kelvane::host::controller
