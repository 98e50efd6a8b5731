#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace kelvane::core {

// Why the host is unpaired. `unknown` is what a reader makes of a reason it
// does not know; it is written as "new".
enum class UnpairedWhy { new_, unpaired, removed, codeGone, cancelled, failed, unknown };

std::string_view rawValue(UnpairedWhy why);
// Exact match of all seven raw values ("unknown" included), else absent.
std::optional<UnpairedWhy> unpairedWhyFromRawValue(std::string_view text);

// The device code shown while pairing.
struct PairCode {
  std::string userCode;
  std::string verificationUrl;
  std::string expiresAt;

  // An eight-character code (user-perceived characters) as "ABCD-EFGH";
  // anything else unchanged.
  std::string display() const;

  JSON toJSON() const;
  static PairCode fromJSON(const JSON& value);
  friend bool operator==(const PairCode&, const PairCode&) = default;
};

// The paired host's link to the service, tagged by "kind".
struct HostSnapshot {
  struct Connecting {
    std::int64_t attempt = 0;
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Online {
    std::string since;
    std::int64_t served = 0;
    friend bool operator==(const Online&, const Online&) = default;
  };
  struct Waiting {
    std::int64_t attempt = 0;
    std::string until;
    std::string reason;
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  struct Outdated {
    std::int64_t serverProtocol = 0;
    friend bool operator==(const Outdated&, const Outdated&) = default;
  };
  // A kind from a newer host; only readers make it.
  struct Unknown {
    std::string kind;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  using Value = std::variant<Connecting, Online, Waiting, Outdated, Unknown>;

  Value value;

  static HostSnapshot connecting(std::int64_t attempt) { return {Connecting{attempt}}; }
  static HostSnapshot online(std::string since, std::int64_t served) {
    return {Online{std::move(since), served}};
  }
  static HostSnapshot waiting(std::int64_t attempt, std::string until, std::string reason) {
    return {Waiting{attempt, std::move(until), std::move(reason)}};
  }
  static HostSnapshot outdated(std::int64_t serverProtocol) { return {Outdated{serverProtocol}}; }
  static HostSnapshot unknown(std::string kind) { return {Unknown{std::move(kind)}}; }

  template <typename T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }
  std::string kind() const;

  JSON toJSON() const;
  static HostSnapshot fromJSON(const JSON& value);
  friend bool operator==(const HostSnapshot&, const HostSnapshot&) = default;
};

class DaemonEvent;

// The host's pairing state, tagged by "kind".
struct DaemonState {
  struct Unpaired {
    UnpairedWhy why = UnpairedWhy::new_;
    friend bool operator==(const Unpaired&, const Unpaired&) = default;
  };
  struct Pairing {
    std::string server;
    std::optional<PairCode> code;
    friend bool operator==(const Pairing&, const Pairing&) = default;
  };
  struct Paired {
    std::string server;
    std::string hostId;
    HostSnapshot host;
    friend bool operator==(const Paired&, const Paired&) = default;
  };
  // A kind from a newer host; only readers make it.
  struct Unknown {
    std::string kind;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  using Value = std::variant<Unpaired, Pairing, Paired, Unknown>;

  Value value;

  static DaemonState unpaired(UnpairedWhy why) { return {Unpaired{why}}; }
  static DaemonState pairing(std::string server, std::optional<PairCode> code = std::nullopt) {
    return {Pairing{std::move(server), std::move(code)}};
  }
  static DaemonState paired(std::string server, std::string hostId, HostSnapshot host) {
    return {Paired{std::move(server), std::move(hostId), std::move(host)}};
  }
  static DaemonState unknown(std::string kind) { return {Unknown{std::move(kind)}}; }

  template <typename T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }
  std::string kind() const;

  // Event name → the state kinds in which the event applies.
  static const std::map<std::string, std::set<std::string>, std::less<>>& transitions();
  // The next state, or absent when the event does not apply here.
  std::optional<DaemonState> applying(const DaemonEvent& event) const;

  // One English sentence for people (command line, doctor, log).
  std::string describe(std::chrono::system_clock::time_point now) const;

  JSON toJSON() const;
  static DaemonState fromJSON(const JSON& value);
  friend bool operator==(const DaemonState&, const DaemonState&) = default;
};

// What can happen to the pairing state.
class DaemonEvent {
 public:
  struct PairRequested {
    std::string server;
    friend bool operator==(const PairRequested&, const PairRequested&) = default;
  };
  struct PairCodeIssued {
    PairCode code;
    friend bool operator==(const PairCodeIssued&, const PairCodeIssued&) = default;
  };
  struct PairSucceeded {
    std::string hostId;
    friend bool operator==(const PairSucceeded&, const PairSucceeded&) = default;
  };
  struct PairEnded {
    UnpairedWhy why;
    friend bool operator==(const PairEnded&, const PairEnded&) = default;
  };
  struct HostChanged {
    HostSnapshot host;
    friend bool operator==(const HostChanged&, const HostChanged&) = default;
  };
  struct HostRevoked {
    friend bool operator==(const HostRevoked&, const HostRevoked&) = default;
  };
  struct Unpaired {
    friend bool operator==(const Unpaired&, const Unpaired&) = default;
  };
  using Value = std::variant<PairRequested, PairCodeIssued, PairSucceeded, PairEnded, HostChanged,
                             HostRevoked, Unpaired>;

  static DaemonEvent pairRequested(std::string server) {
    return DaemonEvent(PairRequested{std::move(server)});
  }
  static DaemonEvent pairCode(PairCode code) {
    return DaemonEvent(PairCodeIssued{std::move(code)});
  }
  static DaemonEvent pairSucceeded(std::string hostId) {
    return DaemonEvent(PairSucceeded{std::move(hostId)});
  }
  static DaemonEvent pairEnded(UnpairedWhy why) { return DaemonEvent(PairEnded{why}); }
  static DaemonEvent hostChanged(HostSnapshot host) {
    return DaemonEvent(HostChanged{std::move(host)});
  }
  static DaemonEvent hostRevoked() { return DaemonEvent(HostRevoked{}); }
  static DaemonEvent unpaired() { return DaemonEvent(Unpaired{}); }

  const Value& value() const noexcept { return value_; }
  // "pair_requested", "pair_code", "pair_succeeded", "pair_ended",
  // "host_changed", "host_revoked" or "unpaired".
  std::string_view name() const;

  friend bool operator==(const DaemonEvent&, const DaemonEvent&) = default;

 private:
  explicit DaemonEvent(Value v) : value_(std::move(v)) {}
  Value value_;
};

}  // namespace kelvane::core
