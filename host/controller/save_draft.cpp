// Saving the place open in a session's editor, for the agent's save tool.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "host/controller/local_controller.h"

namespace kelvane::host::controller {

namespace asio = boost::asio;
using core::JSON;

namespace {

// The words Studio may answer a save with; anything else is a doubt.
constexpr std::array<std::string_view, 5> studioWords = {"Saved", "NotNeeded", "Busy",
                                                         "NeedsUserAction", "Failed"};
// Versions above this do not survive a reader that keeps numbers as doubles.
constexpr std::int64_t maxVersion = 9007199254740991;

// Where Studio put its status: structured content first, then the first text
// item holding an object with one.
std::optional<JSON> statusSource(const JSON& result) {
  if (const JSON* structured = result["structuredContent"];
      structured && structured->isObject() && structured->contains("status")) {
    return *structured;
  }
  const JSON* content = result["content"];
  if (!content || !content->asArray()) return std::nullopt;
  for (const auto& item : *content->asArray()) {
    const JSON* type = item["type"];
    const JSON* text = item["text"];
    if (!type || !type->asString() || *type->asString() != "text") continue;
    if (!text || !text->asString()) continue;
    auto parsed = JSON::tryParse(*text->asString());
    if (parsed && parsed->isObject() && parsed->contains("status")) return parsed;
  }
  return std::nullopt;
}

}  // namespace

const JSON& refusedSaveResult() {
  static const JSON refused = refusedResult(JSON{{"status", "Refused"}}.text());
  return refused;
}

JSON savePlaceResult(const JSON& result) {
  const auto source = statusSource(result);
  std::string status = "Unconfirmed";
  if (const JSON* word = source ? (*source)["status"] : nullptr; word && word->asString()) {
    for (const auto known : studioWords) {
      if (*word->asString() == known) status = known;
    }
  }
  JSON object{{"status", status}};
  if (source) {
    if (const JSON* location = (*source)["location"];
        location && location->asString() &&
        (*location->asString() == "Cloud" || *location->asString() == "LocalFile")) {
      object.set("location", *location);
    }
    if (const JSON* version = (*source)["version"]) {
      if (const auto number = version->asInt(); number && *number >= 1 && *number <= maxVersion) {
        object.set("version", *number);
      }
    }
  }
  const JSON* flagged = result["isError"];
  const bool studioSaysError = flagged && flagged->asBool().value_or(false);
  const bool isError = studioSaysError || (status != "Saved" && status != "NotNeeded");
  return JSON{{"content", JSON::array({JSON{{"type", "text"}, {"text", object.text()}}})},
              {"isError", isError}};
}

asio::awaitable<JSON> LocalController::saveDraft(Session session, std::string nativeId,
                                                 Context context, std::chrono::milliseconds limit) {
  // Inspection never writes, whatever the agent calls.
  if (session.authorityMode == AuthorityMode::managedInspection) co_return refusedSaveResult();

  // Asked afresh, not from the cache: a save goes to whoever is signed in now.
  std::string asked = nativeId;
  const auto identity = co_await studio_->identify(std::move(asked));
  if (!identity) co_return refusedSaveResult();
  const auto connection = tables_.connections.find(session.connectionId);
  if (connection == tables_.connections.end() ||
      connection->second.expectedRobloxUserId != identity->userId) {
    co_return refusedSaveResult();
  }

  if (const auto* cloud = std::get_if<CloudTarget>(&session.target)) {
    if (!showsPlace(identity, *cloud)) co_return refusedSaveResult();
  } else if (const auto* file = std::get_if<FileTarget>(&session.target)) {
    const std::string name = file->name;
    const auto editors = co_await studio_->studios();
    const auto shown = std::find_if(editors.begin(), editors.end(),
                                    [&](const auto& e) { return e.nativeId == nativeId; });
    if (shown == editors.end() || !shown->file || *shown->file != name) {
      co_return refusedSaveResult();
    }
  }

  // The last look before the save: the lookups above gave the controller up,
  // and the caller's access or the session may have gone meanwhile.
  const auto current = authorizedSession(context);
  if (!current) co_return refusedSaveResult();
  const auto* ready = std::get_if<Ready>(&current->state);
  if (!ready || current->isExpired(now_()) || current->editorSent || ready->nativeId != nativeId) {
    co_return refusedSaveResult();
  }

  // Only the bound editor is named; nothing the agent sent reaches Studio.
  // The tool's name is held before the await: g++ 12 can destroy a temporary
  // that lives across a suspension twice.
  JSON arguments{{"studio_id", nativeId}};
  std::string tool = "save_place";
  const JSON answer = co_await studio_->call(std::move(tool), std::move(arguments), limit);
  co_return savePlaceResult(answer);
}

}  // namespace kelvane::host::controller
