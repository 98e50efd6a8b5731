/*
 * Builds the status menu's list of work from the controller tables. Sessions live at `now` are
 * ordered by opening time, then id, and each becomes one StudioWork item. A starting session is
 * shown as opening since it started. A ready one takes its place from the file target or its
 * cached identity, and its tool, phase and time from its newest operation.
 */
#include "host/controller/work_summary.h"

#include <algorithm>

#include "core/iso_time.h"

namespace kelvane::host::controller {

namespace {

// True only when a '-' is followed by exactly eight characters from 0-9 or a-f; upper-case hex
// does not match.
bool isHexSuffix(std::string_view stem) {
  if (stem.size() < 9 || stem[stem.size() - 9] != '-') return false;
  return std::all_of(stem.end() - 8, stem.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::string> workPlaceName(const Target& target,
                                         const std::optional<std::string>& identityName) {
  const auto* file = std::get_if<FileTarget>(&target);
  if (!file) return identityName;
  std::string_view stem = file->name;
  // Only the last dot is cut, so "a.b-0a1b2c3d.txt" gives the stem "a.b-0a1b2c3d" and then the
  // name "a.b".
  if (const auto dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
  // A nine-character stem such as "-0a1b2c3d" passes the suffix test but is kept whole rather than
  // becoming an empty name.
  if (isHexSuffix(stem) && stem.size() > 9) return std::string(stem.substr(0, stem.size() - 9));
  return std::string(stem);
}

std::vector<core::StudioWork> workSummary(const ControllerTables& tables, std::int64_t now) {
  std::vector<const Session*> live;
  for (const auto& [id, session] : tables.sessions()) {
    if (session.isLive(now)) live.push_back(&session);
  }
  // The id breaks ties, so sessions opened at the same moment keep one order across calls.
  std::sort(live.begin(), live.end(), [](const Session* a, const Session* b) {
    return a->openedAt != b->openedAt ? a->openedAt < b->openedAt : a->id < b->id;
  });

  std::vector<core::StudioWork> items;
  for (const Session* session : live) {
    core::StudioWork item;
    if (const auto* starting = std::get_if<Starting>(&session->state)) {
      item.place = workPlaceName(session->target, std::nullopt);
      item.phase = core::StudioWork::Phase::opening;
      item.since = core::ISOTime::string(starting->since);
      items.push_back(std::move(item));
      continue;
    }
    const auto& nativeId = std::get<Ready>(session->state).nativeId;
    std::optional<std::string> identityName;
    // A missing cache entry, or one without an identity, leaves the place to the file name or
    // absent.
    if (auto cached = tables.identities().find(nativeId); cached != tables.identities().end()) {
      if (cached->second.identity) identityName = cached->second.identity->name;
    }
    item.place = workPlaceName(session->target, identityName);
    item.phase = core::StudioWork::Phase::idle;
    if (const Operation* newest = tables.newestOperation(session->id)) {
      const Operation& op = *newest;
      if (const core::JSON* name = op.input["name"]; name && name->asString()) {
        item.tool = *name->asString();
      }
      // A dispatched operation counts as working since it started; otherwise the item stays idle,
      // timed from the finish when there is one.
      if (op.state == OperationState::dispatched) {
        item.phase = core::StudioWork::Phase::working;
        item.since = core::ISOTime::string(op.startedAt);
      } else if (op.finishedAt) {
        item.since = core::ISOTime::string(*op.finishedAt);
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kelvane::host::controller
