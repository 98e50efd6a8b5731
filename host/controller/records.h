#pragma once

// The controller's records: plain values kept in its tables. A change reaches
// a table only when the changed copy is stored back, so no handler ever holds
// a reference into a table across a suspension.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"

namespace kelvane::host::controller {

struct Starting {
  std::int64_t since = 0;        // wall clock, for the status
  std::int64_t sinceOnBoot = 0;  // boot clock, for the wait for the editor
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Ready {
  std::string nativeId;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
  std::string diagnostic;  // native_studio_closed, studio_signed_out, ...
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};

// Where a session stands; the word is the session view's "status".
using SessionState = std::variant<Starting, Ready, Failed, Stopped>;
std::string_view stateWord(const SessionState& state);
bool hasEnded(const SessionState& state);

enum class AuthorityMode { fullStudio, managedInspection };
std::string_view authorityModeText(AuthorityMode mode);
std::optional<AuthorityMode> authorityModeFromText(std::string_view text);

struct CloudTarget {
  std::string placeId;
  std::string universeId;
  friend bool operator==(const CloudTarget&, const CloudTarget&) = default;
};
struct FileTarget {
  std::string name;  // the file name in the places folder
  std::string path;  // its full path
  friend bool operator==(const FileTarget&, const FileTarget&) = default;
};
struct WindowTarget {
  std::string nativeId;
  friend bool operator==(const WindowTarget&, const WindowTarget&) = default;
};

// What a workspace, and so a session, works on.
using Target = std::variant<CloudTarget, FileTarget, WindowTarget>;
// "cloud:<place>:<universe>", "file:<path>" (the name plays no part) or "window:<id>".
std::string targetKey(const Target& target);

struct Writer {
  std::string id;
  std::int64_t fence = 0;
  std::int64_t expiresAt = 0;
  friend bool operator==(const Writer&, const Writer&) = default;
};

struct Session {
  std::string id;
  std::int64_t generation = 1;
  std::string connectionId;
  Target target;
  AuthorityMode authorityMode = AuthorityMode::fullStudio;
  std::int64_t expiresAt = 0;
  SessionState state;
  std::optional<Writer> writer;
  std::int64_t fence = 0;
  // When Studio was launched for the session: wall time, to compare with
  // Studio's own sign-in marks, and boot time, to find the Studio it
  // started by its process's start.
  std::optional<std::int64_t> launchedAt;
  std::optional<std::int64_t> launchedOnBoot;
  std::int64_t openedAt = 0;
  bool closeBusy = false;
  std::optional<std::string> editorSent;
  std::optional<std::string> editorKey;
  bool editorClosed = false;

  // Starting or ready, and before its expiry.
  bool isLive(std::int64_t now) const;
  bool isExpired(std::int64_t now) const { return now >= expiresAt; }

  friend bool operator==(const Session&, const Session&) = default;
};

struct Connection {
  std::string id;
  std::string expectedRobloxUserId;
  friend bool operator==(const Connection&, const Connection&) = default;
};

struct Upload {
  std::string file;
  std::string path;
  std::int64_t expiresAt = 0;  // boot clock
  friend bool operator==(const Upload&, const Upload&) = default;
};

struct Grant {
  std::string sessionId;
  std::optional<std::int64_t> fence;  // none in managed inspection
  std::int64_t expiresAt = 0;
  friend bool operator==(const Grant&, const Grant&) = default;
};

enum class OperationState { dispatched, succeeded, failed };
std::string_view operationStateWord(OperationState state);

// The running call of an operation, which every caller with the same key awaits.
class OperationTask;

struct Operation {
  std::string id;
  std::string sessionId;
  // The editor the call went to: busy with it while it runs, whatever
  // becomes of the session.
  std::string nativeId;
  std::int64_t generation = 1;
  OperationState state = OperationState::dispatched;
  std::string key;  // the operation key as the agent sent it
  std::optional<core::JSON> result;
  std::optional<std::string> diagnostic;
  core::JSON input;  // {"name", "arguments" as forwarded}
  std::shared_ptr<OperationTask> done;
  std::int64_t startedAt = 0;              // wall clock, for the status
  std::optional<std::int64_t> finishedAt;  // wall clock, for the status
  std::int64_t finishedOnBoot = 0;         // how long it is kept is judged on this

  // The eight members the service reads.
  core::JSON json() const;
};

struct Artifact {
  std::string id;  // "art_" and 32 lower-case hex digits
  std::string sessionId;
  std::int64_t generation = 1;
  std::string mimeType;
  std::vector<std::uint8_t> bytes;
  std::string sha256;   // lower-case hex
  std::int64_t at = 0;  // when stored, on the boot clock
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// A map that remembers the order in which its keys were first stored.
template <typename V>
class Ordered {
 public:
  const V* get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }

  // A key already present keeps its place.
  void put(const std::string& key, V value) {
    auto [it, added] = values_.insert_or_assign(key, std::move(value));
    if (added) order_.push_back(key);
  }

  void remove(const std::string& key) {
    if (values_.erase(key) == 0) return;
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  }

  void removeOldest() {
    if (order_.empty()) return;
    values_.erase(order_.front());
    order_.erase(order_.begin());
  }

  // Keeps, in order, the entries that pass the test.
  template <typename Keep>
  void keepIf(Keep keep) {
    std::vector<std::string> kept;
    for (const auto& key : order_) {
      if (keep(values_.at(key))) {
        kept.push_back(key);
      } else {
        values_.erase(key);
      }
    }
    order_ = std::move(kept);
  }

  std::size_t size() const { return order_.size(); }
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::map<std::string, V> values_;
  std::vector<std::string> order_;
};

}  // namespace kelvane::host::controller
