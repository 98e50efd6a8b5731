/*
 * These tables hold sessions, operations and their secondary indexes (by expiry, by session, by
 * editor, by finishing order, and pictured results). store() always unindexes the old record
 * before indexing the new one, so the indexes stay in step. Finished operations are bounded by
 * count and bytes: first the oldest shed their pictures, then they are retired with a hashed key
 * that blocks re-execution until their natural expiry. sweep() walks each expiring table from its
 * oldest end using the wall or boot clock as fitting, and returns the viewer peers to close. Every
 * change to sessions, operations or identities calls changed().
 */
#include "host/controller/controller_tables.h"

#include <filesystem>
#include <system_error>

#include "host/controller/controller_errors.h"
#include "host/controller/engine_capture.h"

namespace kelvane::host::controller {

namespace {

// Expiring takes a plain function pointer, so these extractors must be captureless free functions.
std::int64_t seenUntil(const SeenRequest& seen) { return seen.bootUntil; }
std::int64_t grantEnd(const Grant& grant) { return grant.expiresAt; }
std::int64_t uploadEnd(const Upload& upload) { return upload.expiresAt; }

// Roughly what a JSON value holds in memory: its texts and a node's worth
// for each value and member.
std::size_t heldBytes(const core::JSON& value) {
  // Example: {"a":"xy"} counts 64 for the object, plus 64 + 1 for the member and key, plus 64 + 2
  // for the string, which makes 195.
  constexpr std::size_t node = 64;
  if (const auto* text = value.asString()) return node + text->size();
  std::size_t bytes = node;
  if (const auto* items = value.asArray()) {
    for (const auto& item : *items) bytes += heldBytes(item);
  } else if (const auto* members = value.asObject()) {
    for (const auto& [key, member] : *members) bytes += node + key.size() + heldBytes(member);
  }
  return bytes;
}

// This is recomputed after the pictures are shed so that finishedBytes_ falls by what was actually
// freed.
std::size_t heldBytes(const Operation& op) {
  return sizeof(Operation) + op.id.size() + op.sessionId.size() + op.key.size() +
         heldBytes(op.input) + (op.result ? heldBytes(*op.result) : 0) +
         (op.diagnostic ? op.diagnostic->size() : 0);
}

// Hashing fixes each retired entry's key at 32 bytes, however long the session id and operation
// key are.
foundation::Sha256Digest keyDigest(const std::string& composite) {
  return foundation::sha256(composite);
}

}  // namespace

ControllerTables::ControllerTables(std::function<void()> changed, std::size_t finishedOperations,
                                   std::size_t finishedOperationBytes)
    : seen(seenUntil),
      uploads(uploadEnd),
      grants(grantEnd),
      changed_(std::move(changed)),
      finishedLimit_(finishedOperations),
      finishedBytesLimit_(finishedOperationBytes),
      retired_(retiredUntil) {}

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

// Both sets are ordered by (startedAt, id), so rbegin() gives the latest start, with ties broken
// by the larger id.
const Operation* ControllerTables::newestOperation(const std::string& sessionId) const {
  const auto it = bySession_.find(sessionId);
  if (it == bySession_.end()) return nullptr;
  const auto& ops = it->second;
  const auto& from = ops.running.empty() ? ops.finished : ops.running;
  if (from.empty()) return nullptr;
  // at() does not throw here, since index() and unindex() keep bySession_ in step with
  // operations_.
  return &operations_.at(from.rbegin()->second);
}

std::vector<std::string> ControllerTables::editorsRunningCalls() const {
  std::vector<std::string> editors;
  // unindex() erases an editor's entry at zero, so each key listed here has at least one running
  // call.
  for (const auto& [nativeId, calls] : callsOn_) editors.push_back(nativeId);
  return editors;
}

// This is a linear scan of all sessions; ended, expired or non-Ready sessions never count as
// holders.
const Session* ControllerTables::holderOf(const std::string& nativeId, std::int64_t now,
                                          const std::string& except) const {
  for (const auto& [id, session] : sessions_) {
    const auto* ready = std::get_if<Ready>(&session.state);
    if (id != except && ready && ready->nativeId == nativeId && session.isLive(now)) {
      return &session;
    }
  }
  return nullptr;
}

// The old (expiresAt, id) pair is erased first so that each session has exactly one expiry entry
// even when its expiry changes.
void ControllerTables::store(Session session) {
  const std::string id = session.id;
  if (auto old = sessions_.find(id); old != sessions_.end()) {
    sessionsByExpiry_.erase({old->second.expiresAt, id});
  }
  sessionsByExpiry_.insert({session.expiresAt, id});
  sessions_.insert_or_assign(id, std::move(session));
  changed();
}

void ControllerTables::store(Operation operation) {
  const std::string id = operation.id;
  // Unindexing the old record moves an operation going from dispatched to finished out of the
  // running set and decrements callsOn_.
  if (auto old = operations_.find(id); old != operations_.end()) unindex(old->second);
  const Operation& stored = operations_.insert_or_assign(id, std::move(operation)).first->second;
  index(stored);
  // This runs after index() so that the new operation's bytes count toward the limit.
  keepFinishedBounded(id);
  changed();
}

void ControllerTables::keepFinishedBounded(const std::string& newest) {
  // The one just stored stays whole, so whoever waits for it reads it all.
  // Over their bytes, the oldest results let their pictures go first: the
  // record, and with it the promise that its key never runs twice, outlasts
  // the pictures.
  for (auto it = pictured_.begin();
       finishedBytes_ > finishedBytesLimit_ && it != pictured_.end();) {
    // The iterator advances before shedPictures() erases this entry from pictured_; erasing first
    // would invalidate it.
    const std::string id = std::get<2>(*it++);
    if (id != newest) shedPictures(id);
  }
  // Beyond their count, or still over their bytes, the oldest go whole.
  while (finished_.size() > 1 &&
         (finished_.size() > finishedLimit_ || finishedBytes_ > finishedBytesLimit_)) {
    auto oldest = finishedOrder_.begin();
    // When the newest is itself the oldest, the next one goes instead; the size check guarantees
    // that one exists.
    if (std::get<2>(*oldest) == newest) ++oldest;
    retire(std::get<2>(*oldest));
  }
}

void ControllerTables::shedPictures(const std::string& id) {
  Operation& op = operations_.at(id);
  Finished& entry = finished_.at(id);
  // Leaving pictured_ ensures the entry is not shed a second time.
  pictured_.erase({entry.at, entry.order, id});
  op.result = picturesLetGo(std::move(*op.result));
  const std::size_t bytes = heldBytes(op);
  // Example: an entry of 20 MiB that drops to 2 KiB lowers the total by the difference, and the
  // entry records its new size.
  finishedBytes_ = finishedBytes_ - entry.bytes + bytes;
  entry.bytes = bytes;
}

void ControllerTables::retire(const std::string& id) {
  const Operation& op = operations_.at(id);
  // A digest, a time and the operation's id: bounded, whatever the keys' length.
  retired_.put(keyDigest(operationKeyOf(op.sessionId, op.key)),
               RetiredKey{op.finishedOnBoot + keepAfterMs + 1, op.id});
  while (retired_.size() > maxRetiredKeys) retired_.dropFirstDue();
  dropOperation(id);
}

std::optional<std::string> ControllerTables::retiredOperation(const std::string& composite) const {
  const RetiredKey* retired = retired_.get(keyDigest(composite));
  if (!retired) return std::nullopt;
  return retired->operationId;
}

void ControllerTables::index(const Operation& op) {
  auto& ops = bySession_[op.sessionId];
  (op.state == OperationState::dispatched ? ops.running : ops.finished)
      .insert({op.startedAt, op.id});
  if (op.state == OperationState::dispatched) ++callsOn_[op.nativeId];
  if (!op.finishedAt) return;
  // finishedCount_ orders operations that finish in the same millisecond, keeping the FinishedKey
  // tuples distinct.
  const Finished entry{op.finishedOnBoot, finishedCount_++, heldBytes(op)};
  finished_.emplace(op.id, entry);
  finishedOrder_.insert({entry.at, entry.order, op.id});
  // Only results that still contain an image block are candidates for shedding pictures.
  if (op.result && hasImageBlock(*op.result)) pictured_.insert({entry.at, entry.order, op.id});
  finishedBytes_ += entry.bytes;
}

void ControllerTables::unindex(const Operation& op) {
  if (op.state == OperationState::dispatched) {
    if (auto it = callsOn_.find(op.nativeId); it != callsOn_.end() && --it->second == 0) {
      callsOn_.erase(it);
    }
  }
  if (auto it = bySession_.find(op.sessionId); it != bySession_.end()) {
    it->second.running.erase({op.startedAt, op.id});
    it->second.finished.erase({op.startedAt, op.id});
    // A session with no operations left loses its entry.
    if (it->second.running.empty() && it->second.finished.empty()) bySession_.erase(it);
  }
  if (auto it = finished_.find(op.id); it != finished_.end()) {
    finishedOrder_.erase({it->second.at, it->second.order, op.id});
    pictured_.erase({it->second.at, it->second.order, op.id});
    finishedBytes_ -= it->second.bytes;
    finished_.erase(it);
  }
}

void ControllerTables::dropOperation(const std::string& id) {
  auto it = operations_.find(id);
  if (it == operations_.end()) return;
  unindex(it->second);
  // The key leaves byKey too; retire() records it beforehand so that a repeat of the key is still
  // recognised.
  byKey.erase(operationKeyOf(it->second.sessionId, it->second.key));
  operations_.erase(it);
}

void ControllerTables::storeIdentity(const std::string& nativeId, CachedIdentity identity) {
  identities_.insert_or_assign(nativeId, std::move(identity));
  changed();
}

std::vector<std::string> ControllerTables::sweep(Moment now) {
  // Each table is walked from its oldest end and only as far as what is due.
  std::vector<std::pair<std::string, SeenRequest>> stillAhead;
  // Due ids whose wall deadline is still ahead are collected here and put back below.
  seen.dropDue(now.boot, [&](const std::string& id, const SeenRequest& request) {
    if (request.deadline > now.wall) stillAhead.emplace_back(id, request);
  });
  // The wall clock was set back: the id stays for as long as its deadline
  // is now ahead.
  for (auto& [id, request] : stillAhead) {
    // Example: with deadline 10000, now.wall 4000 and now.boot 500, the new bootUntil is 6500.
    request.bootUntil = now.boot + (request.deadline - now.wall);
    seen.put(id, request);
  }
  grants.dropDue(now.wall, [](const std::string&, const Grant&) {});
  uploads.dropDue(now.boot, [](const std::string&, const Upload& upload) {
    std::error_code ignored;
    // The error_code overload does not throw; a file that cannot be removed is left behind.
    std::filesystem::remove(upload.path, ignored);
  });
  // A retired key is free again when its operation would have expired.
  retired_.dropDue(now.boot, [](const foundation::Sha256Digest&, const RetiredKey&) {});

  bool operationsGo = false;
  // finishedOrder_ runs oldest-first, so the loop stops at the first operation that is kept.
  while (!finishedOrder_.empty() && std::get<0>(*finishedOrder_.begin()) < now.boot - keepAfterMs) {
    dropOperation(std::get<2>(*finishedOrder_.begin()));
    operationsGo = true;
  }
  if (operationsGo) changed();

  std::set<std::string> dropped;
  while (!sessionsByExpiry_.empty() && sessionsByExpiry_.begin()->first + keepAfterMs < now.wall) {
    dropped.insert(sessionsByExpiry_.begin()->second);
    // Dropped sessions are already gone from sessions_ when peers are scanned, which is why ending
    // starts from dropped.
    sessions_.erase(sessionsByExpiry_.begin()->second);
    sessionsByExpiry_.erase(sessionsByExpiry_.begin());
  }
  // An expired session's viewers end with its access, as an ended
  // session's do, although the session stays to answer its view; a
  // forgotten session must not leave a viewer streaming Studio either.
  std::set<std::string> ending = dropped;
  for (const auto& [peer, sessionId] : peers) {
    const auto session = sessions_.find(sessionId);
    if (session != sessions_.end() && session->second.isExpired(now.wall)) {
      ending.insert(sessionId);
    }
  }
  std::vector<std::string> closing = dropPeersOf(ending);
  // Dropping peers alone does not call changed(), since peers are not among the tables changed()
  // covers.
  if (!dropped.empty()) changed();

  // An artifact past its age is refused already; its bytes need not wait
  // in memory for the next capture to push them out.
  artifacts.keepIf([now](const Artifact& a) { return isServed(a, now.boot); });

  while (replies.size() > maxReplies) replies.removeOldest();
  return closing;
}

std::optional<std::int64_t> ControllerTables::nextViewerExpiry(std::int64_t now) const {
  std::optional<std::int64_t> next;
  for (const auto& [peer, sessionId] : peers) {
    const auto session = sessions_.find(sessionId);
    if (session == sessions_.end() || session->second.isExpired(now)) continue;
    if (!next || session->second.expiresAt < *next) next = session->second.expiresAt;
  }
  return next;
}

std::vector<std::string> ControllerTables::endSession(const std::string& id,
                                                      const SessionState& final) {
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    // The session is copied and stored back through store() so that the expiry index and changed()
    // follow.
    Session ended = it->second;
    ended.state = final;
    ended.writer.reset();
    store(std::move(ended));
  }
  // Grants naming the id go even when the session is unknown.
  grants.eraseIf([&id](const Grant& grant) { return grant.sessionId == id; });
  return dropPeersOf({id});
}

Session ControllerTables::readySession(const std::string& id, std::int64_t generation,
                                       std::int64_t now) const {
  auto it = sessions_.find(id);
  // The checks are ordered: an unknown id gives 404, then a generation mismatch is reported before
  // not-ready or expired.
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
      // erase() returns the next iterator, which keeps the walk valid while entries are removed.
      it = peers.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace kelvane::host::controller
