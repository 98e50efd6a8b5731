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
#include <tuple>
#include <utility>
#include <vector>

#include "host/controller/records.h"
#include "host/foundation/crypto.h"
#include "host/service/tunnel_records.h"
#include "host/studio/studio_ports.h"

namespace kelvane::host::controller {

// One reading of the controller's two clocks. The wall clock is for what
// the service sees or judges (deadlines, leases, grants, sessions'
// expiry); the boot clock, which a change of the wall clock never moves, is
// for every lifetime only this host judges.
struct Moment {
  std::int64_t wall = 0;  // ms since 1970
  std::int64_t boot = 0;  // ms on the boot clock
};

struct CachedIdentity {
  std::int64_t at = 0;  // boot clock
  std::optional<studio::StudioIdentity> identity;
  // When Studio was asked, in ms since 1970 on the wall clock, to set what
  // the editor said beside Studio's own stamps of sign-ins and sign-outs.
  std::int64_t askedAt = 0;
};

// An accepted request id. Its deadline is wall time, and the deadline
// window lets the request in again whenever the wall clock stands in the
// window's reach (16 minutes) before that deadline. The id is kept until
// its deadline has passed on the wall clock and the window's whole reach
// has run on the boot clock since it came: the service sends a request
// again only before its deadline by its own clock, which lies within that
// reach, so a replay of it meets its id however this computer's wall clock
// is set meanwhile. Once the id is gone, the old request gets in again only
// where the wall clock is set back to before its deadline.
struct SeenRequest {
  std::int64_t deadline = 0;   // wall clock
  std::int64_t bootUntil = 0;  // boot clock
  friend bool operator==(const SeenRequest&, const SeenRequest&) = default;
};

// Whether an editor with this identity shows the cloud place.
inline bool showsPlace(const std::optional<studio::StudioIdentity>& shown,
                       const CloudTarget& place) {
  return shown && shown->placeId == place.placeId && shown->universeId == place.universeId;
}

// A table whose entries run out at a time of their own, indexed by that time
// so that dropping the due ones touches only them.
template <typename V, typename K = std::string>
class Expiring {
 public:
  using Expiry = std::int64_t (*)(const V&);
  explicit Expiring(Expiry expiry) : expiry_(expiry) {}

  // Adds or replaces the entry; true when the key was new.
  bool put(const K& key, V value) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      due_.erase({expiry_(it->second), key});
      it->second = std::move(value);
      due_.insert({expiry_(it->second), key});
      return false;
    }
    due_.insert({expiry_(value), key});
    entries_.emplace(key, std::move(value));
    return true;
  }
  // Adds the entry unless the key is there already; true when added.
  bool add(const K& key, V value) {
    if (entries_.contains(key)) return false;
    return put(key, std::move(value));
  }
  void erase(const K& key) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      due_.erase({expiry_(it->second), key});
      entries_.erase(it);
    }
  }
  template <typename Pred>
  void eraseIf(Pred pred) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(it->second)) {
        due_.erase({expiry_(it->second), it->first});
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Removes every entry whose time is at or before `now`, oldest first,
  // handing each to `dropped`.
  template <typename F>
  void dropDue(std::int64_t now, F dropped) {
    while (!due_.empty() && due_.begin()->first <= now) {
      const K key = due_.begin()->second;
      due_.erase(due_.begin());
      auto it = entries_.find(key);
      V value = std::move(it->second);
      entries_.erase(it);
      dropped(key, value);
    }
  }

  // Removes the entry that runs out first.
  void dropFirstDue() {
    if (due_.empty()) return;
    entries_.erase(due_.begin()->second);
    due_.erase(due_.begin());
  }

  const V* get(const K& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  bool contains(const K& key) const { return entries_.contains(key); }
  std::size_t size() const { return entries_.size(); }
  const std::map<K, V>& entries() const { return entries_; }

 private:
  Expiry expiry_;
  std::map<K, V> entries_;
  std::set<std::pair<std::int64_t, K>> due_;
};

// How an operation key is held: its session's id, ":" and the key, so keys
// of different sessions never meet.
inline std::string operationKeyOf(const std::string& sessionId, const std::string& key) {
  return sessionId + ":" + key;
}

class ControllerTables {
 public:
  // Answers kept for repeats of idempotent requests, at most this many after a sweep.
  static constexpr std::size_t maxReplies = 1000;
  // Finished operations and expired sessions are kept this much longer.
  static constexpr std::int64_t keepAfterMs = 3600000;
  // Finished operations are kept only while they are at most this many and
  // hold at most this much: over their bytes the oldest let their pictures
  // go, and beyond that the oldest go whole.
  static constexpr std::size_t maxFinishedOperations = 10000;
  static constexpr std::size_t maxFinishedOperationBytes = 64 * 1024 * 1024;
  // Keys of operations that went whole before their time, remembered until
  // that time: at most this many, the first due going first.
  static constexpr std::size_t maxRetiredKeys = 100000;
  // Captures are served this long after they were stored, and at most this
  // many are kept.
  static constexpr std::int64_t artifactLifeMs = 600000;
  static constexpr std::size_t maxArtifacts = 16;
  static bool isServed(const Artifact& artifact, std::int64_t bootNow) {
    return bootNow - artifact.at <= artifactLifeMs;
  }

  // `changed` is told after every change of sessions, operations or identities.
  explicit ControllerTables(std::function<void()> changed = {},
                            std::size_t finishedOperations = maxFinishedOperations,
                            std::size_t finishedOperationBytes = maxFinishedOperationBytes);

  Expiring<SeenRequest> seen;                // request id, due at its bootUntil
  std::map<std::string, std::string> peers;  // viewer peer to session id
  Ordered<Artifact> artifacts;
  std::set<std::string> inputOrigins;
  Expiring<Upload> uploads;  // due at their expiry on the boot clock
  std::map<std::string, Connection> connections;
  std::map<std::string, Target> workspaces;
  Expiring<Grant> grants;  // access token to grant
  std::map<std::string, std::string> byKey;
  Ordered<service::TunnelResponse> replies;

  const std::map<std::string, Session>& sessions() const { return sessions_; }
  const std::map<std::string, Operation>& operations() const { return operations_; }
  const std::map<std::string, CachedIdentity>& identities() const { return identities_; }
  std::optional<Session> session(const std::string& id) const;
  std::optional<Operation> operation(const std::string& id) const;
  // The operation the work summary shows for a session: a running one before
  // a finished one, and of those the latest started; none without any.
  const Operation* newestOperation(const std::string& sessionId) const;
  // Whether a call sent to this editor is still running, whatever became
  // of the session that sent it. Studio runs one script at a time in an
  // editor, so until that call ends the editor answers nothing else, not
  // even who it shows.
  bool runsCall(const std::string& nativeId) const { return callsOn_.contains(nativeId); }
  // The editors that runsCall() holds for.
  std::vector<std::string> editorsRunningCalls() const;
  // The live session bound to this editor, other than `except`; none when
  // the editor is free.
  const Session* holderOf(const std::string& nativeId, std::int64_t now,
                          const std::string& except = {}) const;
  // What the finished operations hold, roughly, in bytes.
  std::size_t finishedOperationBytes() const { return finishedBytes_; }
  // The id of the operation under this key (see operationKeyOf) when it
  // went before its time: a repeat of the key must not run again.
  std::optional<std::string> retiredOperation(const std::string& composite) const;

  void store(Session session);
  // A finished operation may make the oldest finished ones let their
  // pictures go, or go whole, never itself.
  void store(Operation operation);
  void storeIdentity(const std::string& nativeId, CachedIdentity identity);

  // Drops what has run out at `now`, deleting expired uploads' files and
  // letting go of artifacts no longer served. A session that has expired,
  // or is dropped here, loses its viewers, as an ended one does; their peer
  // ids come back so the caller can close them without waiting.
  std::vector<std::string> sweep(Moment now);
  // The earliest expiry after `now` of a session that has viewers; none
  // when no viewer waits for one.
  std::optional<std::int64_t> nextViewerExpiry(std::int64_t now) const;

  // Gives the session its final state and drops its writer, its grants and
  // its viewers; the viewers' peer ids come back to be closed. For an
  // unknown id only grants and viewers naming it go.
  std::vector<std::string> endSession(const std::string& id, const SessionState& final);

  // The session, when it exists, has the expected generation, is ready and
  // has not expired; otherwise throws the Refusal that says which.
  Session readySession(const std::string& id, std::int64_t generation, std::int64_t now) const;

 private:
  // Where an operation stands in the indexes below.
  struct Finished {
    std::int64_t at = 0;  // boot clock
    std::uint64_t order = 0;
    std::size_t bytes = 0;
  };
  using FinishedKey = std::tuple<std::int64_t, std::uint64_t, std::string>;
  struct SessionOperations {
    // (startedAt, id) of the session's running and finished operations.
    std::set<std::pair<std::int64_t, std::string>> running;
    std::set<std::pair<std::int64_t, std::string>> finished;
  };

  std::vector<std::string> dropPeersOf(const std::set<std::string>& sessionIds);
  void index(const Operation& op);
  void unindex(const Operation& op);
  // Forgets the operation and its key, as if it had expired.
  void dropOperation(const std::string& id);
  // Keeps the finished operations within their bounds, leaving `newest` whole.
  void keepFinishedBounded(const std::string& newest);
  void shedPictures(const std::string& id);
  // Drops the finished operation before its time, remembering its key until then.
  void retire(const std::string& id);
  void changed() const {
    if (changed_) changed_();
  }

  std::function<void()> changed_;
  std::size_t finishedLimit_;
  std::size_t finishedBytesLimit_;
  std::map<std::string, Session> sessions_;
  std::set<std::pair<std::int64_t, std::string>> sessionsByExpiry_;
  std::map<std::string, Operation> operations_;
  std::map<std::string, Finished> finished_;
  // (finished on the boot clock, order of finishing, id): the oldest
  // finished first.
  std::set<FinishedKey> finishedOrder_;
  // The same, of finished results that still hold pictures.
  std::set<FinishedKey> pictured_;
  // The SHA-256 of each retired key, to its operation's id and the time the
  // operation would have gone.
  struct RetiredKey {
    std::int64_t until = 0;
    std::string operationId;
  };
  static std::int64_t retiredUntil(const RetiredKey& key) { return key.until; }
  Expiring<RetiredKey, foundation::Sha256Digest> retired_;
  std::uint64_t finishedCount_ = 0;
  std::size_t finishedBytes_ = 0;
  std::map<std::string, SessionOperations> bySession_;
  // The running operations of each editor, by native id; none at zero.
  std::map<std::string, std::size_t> callsOn_;
  std::map<std::string, CachedIdentity> identities_;
};

}  // namespace kelvane::host::controller
