/*
 * Turns a StudioWork entry into the line shown for it, and works out when that line will next
 * change through time alone. workLine picks text by phase: the tool's present-tense label while
 * working, and its past-tense label plus an ago() age once idle. It marks idle entries active
 * while they linger. untilWorkLineChanges mirrors the same thresholds, the linger end and ago()'s
 * minute and hour steps, so a caller can schedule a redraw. motion folds a list of entries into
 * one state. The JSON form writes unknown as "idle" and reads any unrecognised phase text as
 * unknown.
 */
#include "core/studio_work.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "core/iso_time.h"
#include "core/json_fields.h"

namespace kelvane::core {
namespace {

using Phase = StudioWork::Phase;

struct ToolLabel {
  std::string_view doing;
  std::string_view done;
};

// Linear scan with exact, case-sensitive matching; the first row holding the name wins, and an
// unlisted tool gets the generic Studio label.
ToolLabel toolLabels(std::string_view tool) {
  struct Row {
    std::initializer_list<std::string_view> names;
    ToolLabel label;
  };
  static const Row rows[] = {
      {{"execute_luau", "run_code"}, {"Running Luau", "Ran Luau"}},
      {{"script_read", "script_grep", "script_search"}, {"Reading scripts", "Read scripts"}},
      {{"multi_edit"}, {"Editing scripts", "Edited scripts"}},
      {{"search_game_tree", "inspect_instance", "get_studio_state", "list_roblox_studios"},
       {"Looking through the place", "Looked through the place"}},
      {{"screen_capture", "remote_roblox_studio_desktop_capture"},
       {"Taking a picture", "Took a picture"}},
      {{"video_capture", "remote_roblox_studio_record_screen"}, {"Recording", "Recorded"}},
      {{"start_stop_play"}, {"Playtesting", "Playtested"}},
      {{"character_navigation", "user_mouse_input", "user_keyboard_input"},
       {"Playing the game", "Played the game"}},
      {{"get_console_output"}, {"Reading the output", "Read the output"}},
      {{"generate_mesh"}, {"Making a mesh", "Made a mesh"}},
      {{"generate_material"}, {"Making a material", "Made a material"}},
      {{"insert_model", "search_creator_store"}, {"Adding a model", "Added a model"}},
      {{"remote_roblox_studio_store_image", "remote_roblox_studio_upload_image",
        "remote_roblox_studio_open_cloud_invoke"},
       {"Bringing in files", "Brought in files"}},
  };
  for (const auto& row : rows) {
    for (auto name : row.names) {
      if (name == tool) return row.label;
    }
  }
  return {"Working in Studio", "Worked in Studio"};
}

// Truncates to whole minutes below an hour and whole hours above: 200 s gives "3 min ago", 3599 s
// "59 min ago", 90000 s "25 hr ago".
std::string ago(double seconds) {
  // Negative and non-finite values included; any finite value divided by
  // 3600 below fits int64 as long as it stays under 9e18 * 3600.
  if (!(seconds >= 60) || !std::isfinite(seconds)) return "just now";
  if (seconds < 3600) return std::to_string(static_cast<std::int64_t>(seconds / 60)) + " min ago";
  // An hour count too large for int64 reads "just now" instead of being cast out of range.
  if (seconds / 3600 >= 9.2e18) return "just now";
  return std::to_string(static_cast<std::int64_t>(seconds / 3600)) + " hr ago";
}

// None when since is absent or does not parse; negative when since lies after now.
std::optional<double> elapsed(const StudioWork& work, std::chrono::system_clock::time_point now) {
  if (!work.since) return std::nullopt;
  auto since = parseDate(*work.since);
  if (!since) return std::nullopt;
  return secondsSince(*since, now);
}

// Only the idle phase lingers, not unknown, and only while elapsed stays strictly under
// workLingerSeconds: 19.9 s lingers, 20 s does not. A since in the future also lingers.
bool lingering(const StudioWork& work, std::chrono::system_clock::time_point now) {
  if (work.phase != Phase::idle) return false;
  auto e = elapsed(work, now);
  return e && *e < workLingerSeconds;
}

std::string_view phaseText(Phase phase) {
  switch (phase) {
    case Phase::opening:
      return "opening";
    case Phase::working:
      return "working";
    case Phase::idle:
    case Phase::unknown:
      return "idle";
  }
  // Reached only for a value outside the enum.
  return "idle";
}

}  // namespace

// The whole-millisecond difference is taken in integers, and the sub-millisecond part of now is
// added as a fraction. With from 15000 ms before now's millisecond and now 400 µs past it, the
// result is 15.0004.
double secondsSince(std::chrono::sys_time<std::chrono::milliseconds> from,
                    std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto nowMs = floor<milliseconds>(now);
  const auto subMs = duration_cast<nanoseconds>(now - nowMs).count();
  return static_cast<double>((nowMs - from).count()) / 1000.0 + static_cast<double>(subMs) / 1e9;
}

JSON StudioWork::toJSON() const {
  return {{"place", place}, {"phase", phaseText(phase)}, {"tool", tool}, {"since", since}};
}

StudioWork StudioWork::fromJSON(const JSON& value) {
  fields::object(value, "A work entry");
  StudioWork w;
  // Throws for a missing or non-string phase; any other string maps to unknown instead of failing.
  const std::string phase = fields::requiredString(value, "phase");
  if (phase == "opening")
    w.phase = Phase::opening;
  else if (phase == "working")
    w.phase = Phase::working;
  else if (phase == "idle")
    w.phase = Phase::idle;
  else
    w.phase = Phase::unknown;
  w.place = fields::optionalString(value, "place");
  w.tool = fields::optionalString(value, "tool");
  w.since = fields::optionalString(value, "since");
  return w;
}

WorkLine workLine(const StudioWork& work, std::chrono::system_clock::time_point now) {
  WorkLine line;
  // The fallback name depends on phase: opening says "A place", every other phase says "Untitled
  // place".
  line.place =
      work.place ? *work.place : (work.phase == Phase::opening ? "A place" : "Untitled place");
  switch (work.phase) {
    case Phase::opening:
      line.doing = "Opening in Studio";
      line.active = true;
      break;
    case Phase::working:
      line.doing = work.tool ? std::string(toolLabels(*work.tool).doing) : "Working in Studio";
      line.active = true;
      break;
    case Phase::idle:
    case Phase::unknown: {
      auto e = elapsed(work, now);
      // The age text needs both a tool and a since that parses; without either, the entry reads as
      // waiting.
      if (work.tool && e) {
        line.doing = std::string(toolLabels(*work.tool).done) + " " + ago(*e);
      } else {
        line.doing = "Open, waiting for your agent";
      }
      // Unknown entries are never active, because lingering accepts only idle.
      line.active = lingering(work, now);
      break;
    }
  }
  return line;
}

std::optional<std::chrono::milliseconds> untilWorkLineChanges(
    const StudioWork& work, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Opening and working lines contain no time, so they never change by the clock.
  if (work.phase != Phase::idle && work.phase != Phase::unknown) return std::nullopt;
  const auto since = work.since ? parseDate(*work.since) : std::nullopt;
  if (!since) return std::nullopt;
  // Whole milliseconds, as `since` has them: the next change lies at the
  // first boundary past them.
  const milliseconds elapsed = floor<milliseconds>(now) - *since;
  std::optional<milliseconds> next;
  // Keeps the smallest boundary that lies strictly after elapsed.
  const auto consider = [&](milliseconds at) {
    if (at > elapsed && (!next || at < *next)) next = at;
  };
  if (work.phase == Phase::idle) {
    consider(duration_cast<milliseconds>(duration<double>(workLingerSeconds)));
  }
  if (work.tool) {
    // The boundaries of ago(): "just now" to the first minute, each minute
    // to the first hour, then each hour.
    if (elapsed < minutes(1)) {
      consider(minutes(1));
    } else if (elapsed < hours(1)) {
      // Elapsed 200 s is minute 3, so the next step is 4 min: 240 − 200 gives 40 s.
      consider(minutes(elapsed / minutes(1) + 1));
    } else {
      // Elapsed 91800 s is 25.5 h, so the next step is 26 h, 1800 s away.
      consider(hours(elapsed / hours(1) + 1));
    }
  }
  if (!next) return std::nullopt;
  // A future since still works: elapsed −30 s has boundaries at 20 s and 60 s, and 20 − (−30)
  // gives 50 s.
  return *next - elapsed;
}

// Any working or lingering entry makes the whole list working, even if another is opening; failing
// that, any opening entry makes it opening.
Motion motion(const std::vector<StudioWork>& work, std::chrono::system_clock::time_point now) {
  for (const auto& w : work) {
    if (w.phase == Phase::working || lingering(w, now)) return Motion::working;
  }
  for (const auto& w : work) {
    if (w.phase == Phase::opening) return Motion::opening;
  }
  return Motion::still;
}

}  // namespace kelvane::core
