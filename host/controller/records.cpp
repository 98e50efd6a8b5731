/*
 * Turns the controller's record values into the words, keys and JSON that status views and the
 * service read, and parses authority mode back from its text. States and modes map to fixed
 * lower-case words, and targets map to one key string per kind.
 */
#include "host/controller/records.h"

#include "core/overloaded.h"

namespace kelvane::host::controller {

std::string_view stateWord(const SessionState& state) {
  return std::visit(core::Overloaded{[](const Starting&) { return std::string_view("starting"); },
                                     [](const Ready&) { return std::string_view("ready"); },
                                     [](const Failed&) { return std::string_view("failed"); },
                                     [](const Stopped&) { return std::string_view("stopped"); }},
                    state);
}

// Failed and Stopped count as ended; Starting and Ready do not.
bool hasEnded(const SessionState& state) {
  return std::holds_alternative<Failed>(state) || std::holds_alternative<Stopped>(state);
}

std::string_view authorityModeText(AuthorityMode mode) {
  // Any mode other than fullStudio is written as managed_inspection.
  return mode == AuthorityMode::fullStudio ? "full_studio" : "managed_inspection";
}

// Matching is exact and case-sensitive, so any other text, including empty, gives nullopt.
std::optional<AuthorityMode> authorityModeFromText(std::string_view text) {
  if (text == "full_studio") return AuthorityMode::fullStudio;
  if (text == "managed_inspection") return AuthorityMode::managedInspection;
  return std::nullopt;
}

std::string targetKey(const Target& target) {
  // For example, place "1" and universe "2" give "cloud:1:2".
  return std::visit(
      core::Overloaded{
          [](const CloudTarget& t) { return "cloud:" + t.placeId + ":" + t.universeId; },
          [](const FileTarget& t) { return "file:" + t.path; },
          [](const WindowTarget& t) { return "window:" + t.nativeId; },
      },
      target);
}

bool Session::isLive(std::int64_t now) const {
  const bool active =
      std::holds_alternative<Starting>(state) || std::holds_alternative<Ready>(state);
  // At now == expiresAt the session is no longer live, which agrees with isExpired.
  return active && now < expiresAt;
}

std::string_view operationStateWord(OperationState state) {
  switch (state) {
    case OperationState::dispatched:
      return "dispatched";
    case OperationState::succeeded:
      return "succeeded";
    case OperationState::failed:
      return "failed";
  }
  // This is reached only for a value outside the three enumerators, which falls back to
  // "dispatched".
  return "dispatched";
}

core::JSON Operation::json() const {
  // An absent result or diagnostic becomes JSON null rather than being left out, so each of the
  // eight keys is present.
  return core::JSON{
      {"id", id},
      {"session_id", sessionId},
      {"generation", generation},
      {"state", operationStateWord(state)},
      {"idempotency_key", key},
      {"result", result ? *result : core::JSON()},
      {"diagnostic", diagnostic ? core::JSON(*diagnostic) : core::JSON()},
      {"input", input},
  };
}

}  // namespace kelvane::host::controller
