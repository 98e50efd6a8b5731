/*
 * Gives the pairing state, the host snapshot and the pairing code their JSON forms, names the
 * events, and computes the next pairing state. Each variant-backed type turns its alternative into
 * a "kind" text with std::visit and writes that tag plus the alternative's fields. It reads back
 * by dispatching on the tag and keeps an unrecognized tag as Unknown instead of failing.
 * DaemonState::applying first checks the event's name against the transitions table by kind text.
 * It then builds the next state, taking the server, host id or host from the current state where
 * the event needs them.
 */
#include "core/daemon_state.h"

#include <memory>

#include "core/json_fields.h"
#include "core/overloaded.h"
#include "core/utf8.h"

namespace kelvane::core {
namespace {

// Lists every enumerator. unpairedWhyFromRawValue scans this list, so a new reason needs an entry
// here as well as a case in rawValue.
constexpr UnpairedWhy allReasons[] = {
    UnpairedWhy::new_,      UnpairedWhy::unpaired, UnpairedWhy::removed, UnpairedWhy::codeGone,
    UnpairedWhy::cancelled, UnpairedWhy::failed,   UnpairedWhy::unknown};

}  // namespace

std::string_view rawValue(UnpairedWhy why) {
  switch (why) {
    case UnpairedWhy::new_:
      return "new";
    case UnpairedWhy::unpaired:
      return "unpaired";
    case UnpairedWhy::removed:
      return "removed";
    case UnpairedWhy::codeGone:
      return "code_gone";
    case UnpairedWhy::cancelled:
      return "cancelled";
    case UnpairedWhy::failed:
      return "failed";
    case UnpairedWhy::unknown:
      return "unknown";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

std::optional<UnpairedWhy> unpairedWhyFromRawValue(std::string_view text) {
  for (auto why : allReasons) {
    if (rawValue(why) == text) return why;
  }
  return std::nullopt;
}

// PairCode

std::string PairCode::display() const {
  // Codes that are not exactly eight characters long come back as stored. "ABCDEFGH" splits after
  // its first four characters into "ABCD-EFGH".
  if (characterCount(userCode) != 8) return userCode;
  const auto head = leadingCharacters(userCode, 4);
  return std::string(head) + "-" + userCode.substr(head.size());
}

JSON PairCode::toJSON() const {
  return {{"userCode", userCode}, {"verificationUrl", verificationUrl}, {"expiresAt", expiresAt}};
}

PairCode PairCode::fromJSON(const JSON& value) {
  fields::object(value, "A pairing code");
  return {fields::requiredString(value, "userCode"),
          fields::requiredString(value, "verificationUrl"),
          fields::requiredString(value, "expiresAt")};
}

// HostSnapshot

std::string HostSnapshot::kind() const {
  // An Unknown returns the kind it was read with, so writing it again keeps the unrecognized tag.
  return std::visit(Overloaded{[](const Connecting&) -> std::string { return "connecting"; },
                               [](const Online&) -> std::string { return "online"; },
                               [](const Waiting&) -> std::string { return "waiting"; },
                               [](const Outdated&) -> std::string { return "outdated"; },
                               [](const Unknown& u) -> std::string { return u.kind; }},
                    value);
}

JSON HostSnapshot::toJSON() const {
  // Unknown adds nothing after the tag, so any other fields that came with it are not kept.
  JSON out = {{"kind", kind()}};
  std::visit(
      Overloaded{[&](const Connecting& c) { out.set("attempt", c.attempt); },
                 [&](const Online& o) { out.set("since", o.since).set("served", o.served); },
                 [&](const Waiting& w) {
                   out.set("attempt", w.attempt).set("until", w.until).set("reason", w.reason);
                 },
                 [&](const Outdated& o) { out.set("serverProtocol", o.serverProtocol); },
                 [](const Unknown&) {}},
      value);
  return out;
}

HostSnapshot HostSnapshot::fromJSON(const JSON& v) {
  fields::object(v, "The host snapshot");
  const std::string kind = fields::requiredString(v, "kind");
  // For a known kind, a missing or wrongly typed field throws from the fields helpers. The kind
  // alone decides which fields are required.
  if (kind == "connecting") return connecting(fields::requiredInt(v, "attempt"));
  if (kind == "online")
    return online(fields::requiredString(v, "since"), fields::requiredInt(v, "served"));
  if (kind == "waiting") {
    return waiting(fields::requiredInt(v, "attempt"), fields::requiredString(v, "until"),
                   fields::requiredString(v, "reason"));
  }
  if (kind == "outdated") return outdated(fields::requiredInt(v, "serverProtocol"));
  // Any other kind becomes Unknown rather than an error.
  return unknown(kind);
}

// DaemonState

std::string DaemonState::kind() const {
  return std::visit(Overloaded{[](const Unpaired&) -> std::string { return "unpaired"; },
                               [](const Pairing&) -> std::string { return "pairing"; },
                               [](const Paired&) -> std::string { return "paired"; },
                               [](const Unknown& u) -> std::string { return u.kind; }},
                    value);
}

const std::map<std::string, std::set<std::string>, std::less<>>& DaemonState::transitions() {
  // Built once, on the first call, and every call returns the same map. "unpaired" applies both
  // when paired and when already unpaired.
  static const std::map<std::string, std::set<std::string>, std::less<>> table = {
      {"pair_requested", {"unpaired"}},     {"pair_code", {"pairing"}},
      {"pair_succeeded", {"pairing"}},      {"pair_ended", {"pairing"}},
      {"host_changed", {"paired"}},         {"host_revoked", {"paired"}},
      {"unpaired", {"paired", "unpaired"}},
  };
  return table;
}

std::optional<DaemonState> DaemonState::applying(const DaemonEvent& event) const {
  const auto& table = transitions();
  auto entry = table.find(event.name());
  // The check compares kind text, so an Unknown state whose kind reads like a known one passes
  // here. The handlers below then refuse the events that need concrete fields.
  if (entry == table.end() || !entry->second.contains(kind())) return std::nullopt;
  using E = DaemonEvent;
  return std::visit(
      Overloaded{
          [](const E::PairRequested& e) -> std::optional<DaemonState> { return pairing(e.server); },
          [this](const E::PairCodeIssued& e) -> std::optional<DaemonState> {
            // A new code replaces any earlier one.
            if (const auto* p = as<Pairing>()) return pairing(p->server, e.code);
            return std::nullopt;
          },
          [this](const E::PairSucceeded& e) -> std::optional<DaemonState> {
            // The new paired state keeps the pairing server, takes the event's host id and starts
            // at connection attempt 0.
            if (const auto* p = as<Pairing>())
              return paired(p->server, e.hostId, HostSnapshot::connecting(0));
            return std::nullopt;
          },
          [](const E::PairEnded& e) -> std::optional<DaemonState> { return unpaired(e.why); },
          [this](const E::HostChanged& e) -> std::optional<DaemonState> {
            // Only the host snapshot changes; the server and host id carry over.
            if (const auto* p = as<Paired>()) return paired(p->server, p->hostId, e.host);
            return std::nullopt;
          },
          [](const E::HostRevoked&) -> std::optional<DaemonState> {
            return unpaired(UnpairedWhy::removed);
          },
          [](const E::Unpaired&) -> std::optional<DaemonState> {
            return unpaired(UnpairedWhy::unpaired);
          }},
      event.value());
}

JSON DaemonState::toJSON() const {
  JSON out = {{"kind", kind()}};
  std::visit(
      Overloaded{[&](const Unpaired& u) {
                   // unknown is written as "new", so it reads back as new_.
                   out.set("why", u.why == UnpairedWhy::unknown ? "new" : rawValue(u.why));
                 },
                 [&](const Pairing& p) {
                   // An absent code is written as JSON null.
                   out.set("server", p.server).set("code", p.code ? p.code->toJSON() : JSON());
                 },
                 [&](const Paired& p) {
                   out.set("server", p.server).set("hostId", p.hostId).set("host", p.host.toJSON());
                 },
                 [](const Unknown&) {}},
      value);
  return out;
}

DaemonState DaemonState::fromJSON(const JSON& v) {
  fields::object(v, "The state");
  const std::string kind = fields::requiredString(v, "kind");
  if (kind == "unpaired") {
    // An unrecognized reason falls back to unknown, but a missing or non-string why still throws.
    return unpaired(
        unpairedWhyFromRawValue(fields::requiredString(v, "why")).value_or(UnpairedWhy::unknown));
  }
  if (kind == "pairing") {
    std::optional<PairCode> code;
    // A missing code and a null code both read as no code, so a written null round-trips.
    if (const JSON* c = fields::optional(v, "code")) code = PairCode::fromJSON(*c);
    return pairing(fields::requiredString(v, "server"), std::move(code));
  }
  if (kind == "paired") {
    return paired(fields::requiredString(v, "server"), fields::requiredString(v, "hostId"),
                  HostSnapshot::fromJSON(fields::required(v, "host")));
  }
  return unknown(kind);
}

// DaemonEvent

std::string_view DaemonEvent::name() const {
  static constexpr std::string_view names[] = {"pair_requested", "pair_code",    "pair_succeeded",
                                               "pair_ended",     "host_changed", "host_revoked",
                                               "unpaired"};
  // Indexes by variant position, so this array must stay in the same order as Value's
  // alternatives.
  return names[value_.index()];
}

}  // namespace kelvane::core
