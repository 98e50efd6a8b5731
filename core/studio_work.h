#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kelvane::core {

// One Studio place the agent is using, as published in the status's "work".
struct StudioWork {
  enum class Phase { opening, working, idle, unknown };

  std::optional<std::string> place;
  Phase phase = Phase::idle;
  std::optional<std::string> tool;
  std::optional<std::string> since;  // ISO-8601 UTC text

  // All four keys, absent values as null; phase unknown is written "idle".
  JSON toJSON() const;
  // Throws DecodeError for a missing or non-string "phase" or a wrong-typed key.
  static StudioWork fromJSON(const JSON& value);

  friend bool operator==(const StudioWork&, const StudioWork&) = default;
};

enum class Motion { still, opening, working };

struct WorkLine {
  std::string place;
  std::string doing;
  bool active = false;

  friend bool operator==(const WorkLine&, const WorkLine&) = default;
};

// An idle place counts as active for this long after its "since".
inline constexpr double workLingerSeconds = 20.0;

WorkLine workLine(const StudioWork& work, std::chrono::system_clock::time_point now);
// How long from `now` until workLine() of this entry reads differently with
// no change but the time's (its linger ends, its "ago" text moves on); none
// when the time alone never changes it. Never early, at most 1 ms late.
std::optional<std::chrono::milliseconds> untilWorkLineChanges(
    const StudioWork& work, std::chrono::system_clock::time_point now);
Motion motion(const std::vector<StudioWork>& work, std::chrono::system_clock::time_point now);

// Seconds from `from` to `now` (negative when `from` lies ahead), computed
// without overflowing for any four-digit year.
double secondsSince(std::chrono::sys_time<std::chrono::milliseconds> from,
                    std::chrono::system_clock::time_point now);

}  // namespace kelvane::core
