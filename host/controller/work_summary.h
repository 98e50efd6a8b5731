#pragma once

// What the agent is doing in each Studio place, for the status menu: one
// item per live session, from its newest operation and the cached identity
// of its Studio.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/studio_work.h"
#include "host/controller/controller_tables.h"
#include "host/controller/records.h"

namespace kelvane::host::controller {

// A file target's name without extension and without a trailing "-" and
// eight lower-case hex digits (kept whole when that would leave nothing);
// otherwise the identity's name as given.
std::optional<std::string> workPlaceName(const Target& target,
                                         const std::optional<std::string>& identityName);

std::vector<core::StudioWork> workSummary(const ControllerTables& tables, std::int64_t now);

}  // namespace kelvane::host::controller
