#include "core/daemon_status.h"

#include <algorithm>
#include <cmath>

#include "core/json_fields.h"

namespace kelvane::core {

// PinnedStudio

JSON PinnedStudio::toJSON() const {
  JSON out = {{"name", name}};
  if (iconUrl) out.set("iconUrl", *iconUrl);
  return out;
}

PinnedStudio PinnedStudio::fromJSON(const JSON& value) {
  fields::object(value, "The pinned studio");
  return {fields::requiredString(value, "name"), fields::optionalString(value, "iconUrl")};
}

// HelloAccount

std::optional<std::string> HelloAccount::who() const {
  if (handle && !handle->empty()) return "@" + *handle;
  if (displayName && !displayName->empty()) return *displayName;
  return std::nullopt;
}

JSON HelloAccount::toJSON() const {
  JSON out = JSON::object();
  if (handle) out.set("handle", *handle);
  if (displayName) out.set("displayName", *displayName);
  if (avatarUrl) out.set("avatarUrl", *avatarUrl);
  if (robloxName) out.set("robloxName", *robloxName);
  if (studio) out.set("studio", studio->toJSON());
  return out;
}

HelloAccount HelloAccount::fromJSON(const JSON& value) {
  fields::object(value, "The account");
  HelloAccount a;
  a.handle = fields::optionalString(value, "handle");
  a.displayName = fields::optionalString(value, "displayName");
  a.avatarUrl = fields::optionalString(value, "avatarUrl");
  a.robloxName = fields::optionalString(value, "robloxName");
  if (const JSON* s = fields::optional(value, "studio")) a.studio = PinnedStudio::fromJSON(*s);
  return a;
}

// DaemonStatus::Studio

std::optional<StudioIssue> DaemonStatus::Studio::issue() const {
  if (outdated) return StudioIssue::outdated;
  if (!installed) return StudioIssue::notInstalled;
  if (mcpOff) return StudioIssue::mcpOff;
  return std::nullopt;
}

JSON DaemonStatus::Studio::toJSON() const {
  JSON out = {{"installed", installed},
              {"signedOut", signedOut},
              {"outdated", outdated},
              {"mcpOff", mcpOff},
              {"otherAccount", otherAccount}};
  if (open) out.set("open", *open);
  return out;
}

DaemonStatus::Studio DaemonStatus::Studio::fromJSON(const JSON& value) {
  fields::object(value, "The Studio reading");
  Studio s;
  s.installed = fields::requiredBool(value, "installed");
  s.open = fields::optionalInt(value, "open");
  s.signedOut = fields::optionalBool(value, "signedOut").value_or(false);
  s.outdated = fields::optionalBool(value, "outdated").value_or(false);
  s.mcpOff = fields::optionalBool(value, "mcpOff").value_or(false);
  s.otherAccount = fields::optionalBool(value, "otherAccount").value_or(false);
  return s;
}

// DaemonStatus

JSON DaemonStatus::toJSON() const {
  JSON::Array workItems;
  workItems.reserve(work.size());
  for (const auto& w : work) workItems.push_back(w.toJSON());
  JSON out = {{"protocol", protocolVersion},  {"version", version},
              {"platform", platform},         {"pid", pid},
              {"computerName", computerName}, {"state", state.toJSON()},
              {"studio", studio.toJSON()},    {"liveView", liveView},
              {"lastServedAt", lastServedAt}, {"work", std::move(workItems)}};
  if (account) out.set("account", account->toJSON());
  if (clockOffset) out.set("clockOffset", *clockOffset);
  return out;
}

std::string clockNote(std::int64_t offsetSeconds) {
  const double seconds = std::abs(static_cast<double>(offsetSeconds));
  const std::string side = offsetSeconds > 0 ? "behind" : "ahead";
  if (seconds < 60) {
    return "This computer's clock is " + std::to_string(std::llround(seconds)) + " s " + side;
  }
  return "This computer's clock is " + std::to_string(std::llround(seconds / 60)) + " min " + side;
}

std::optional<std::string> DaemonStatus::clockNote() const {
  if (!clockOffset) return std::nullopt;
  return core::clockNote(*clockOffset);
}

DaemonStatus DaemonStatus::fromJSON(const JSON& value) {
  fields::object(value, "The status");
  DaemonStatus s;
  s.protocolVersion = fields::requiredInt(value, "protocol");
  s.version = fields::requiredString(value, "version");
  s.platform = fields::requiredString(value, "platform");
  s.pid = fields::requiredInt(value, "pid");
  s.computerName = fields::requiredString(value, "computerName");
  s.state = DaemonState::fromJSON(fields::required(value, "state"));
  s.studio = Studio::fromJSON(fields::required(value, "studio"));
  s.liveView = fields::requiredBool(value, "liveView");
  s.lastServedAt = fields::optionalString(value, "lastServedAt");
  if (const JSON* work = fields::optional(value, "work")) {
    const auto* items = work->asArray();
    if (!items) throw DecodeError("\"work\" is not a list.");
    for (const auto& item : *items) s.work.push_back(StudioWork::fromJSON(item));
  }
  // A newer or odd account never costs the app the whole status.
  if (const JSON* account = fields::optional(value, "account")) {
    try {
      s.account = HelloAccount::fromJSON(*account);
    } catch (const DecodeError&) {
      s.account.reset();
    }
  }
  if (const JSON* offset = fields::optional(value, "clockOffset")) {
    if (const auto seconds = offset->asInt()) s.clockOffset = *seconds;
  }
  return s;
}

}  // namespace kelvane::core
