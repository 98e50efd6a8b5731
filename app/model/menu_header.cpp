/*
 * Derives what the menu header and the status icon show from the app model's link and account
 * state. makeHeader copies the menu summary and adds the computer name, account text, action error
 * and motion; secondLine and accessibilityLabel turn these into text. Motion counts only when the
 * link is connected to a paired daemon whose host is online. It then selects a time-based
 * animation frame, a fixed resting frame under reduce motion, or frame 0 when still.
 */
#include "app/model/menu_header.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/pixel_art.h"

namespace kelvane::app::model {

using core::DaemonState;
using core::Link;
using core::Motion;

namespace {

bool pairedOnline(const Link& link) {
  const auto* connected = link.as<Link::Connected>();
  if (!connected) return false;
  const auto* paired = connected->status.state.as<DaemonState::Paired>();
  return paired && paired->host.as<core::HostSnapshot::Online>();
}

Motion linkMotion(const Link& link, std::chrono::system_clock::time_point now) {
  if (!pairedOnline(link)) return Motion::still;
  return core::motion(link.as<Link::Connected>()->status.work, now);
}

}  // namespace

std::string MenuHeader::secondLine() const {
  // With no computer name the line reads "This computer", and an account appends a middle dot and
  // its who text.
  std::string line = name.value_or("This computer");
  if (who) line += " \u00b7 " + *who;
  return line;
}

std::string MenuHeader::accessibilityLabel() const {
  std::vector<std::string> parts;
  auto add = [&parts](const std::optional<std::string>& text) {
    // Absent and empty parts are dropped so the label never holds doubled commas. A code is
    // prefixed with "Code " before this check, so even an empty code still shows.
    if (text && !text->empty()) parts.push_back(*text);
  };
  add(summary.title);
  add(who);
  add(summary.detail);
  add(summary.hint);
  if (summary.code) add("Code " + *summary.code);
  add(error);
  std::string label;
  for (const auto& part : parts) {
    if (!label.empty()) label += ", ";
    label += part;
  }
  return label;
}

// Greedy wrapping on single spaces. Runs of spaces give empty words that are skipped, and a word
// longer than width goes on its own line unsplit. Example: "ab cd ef" at width 5 gives "ab cd"
// (2+1+2=5), then "ef".
std::vector<std::string> wrapLines(std::string_view text, std::size_t width) {
  // Code points: every byte that does not continue a UTF-8 sequence.
  const auto length = [](std::string_view part) {
    return static_cast<std::size_t>(std::count_if(part.begin(), part.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  };
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto blank = text.find(' ', start);
    const auto word = text.substr(start, blank == std::string_view::npos ? blank : blank - start);
    start = blank == std::string_view::npos ? text.size() : blank + 1;
    if (word.empty()) continue;
    if (!line.empty() && length(line) + 1 + length(word) > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

MenuHeader makeHeader(const AppModel& model, const core::MenuSummary& summary,
                      std::chrono::system_clock::time_point now) {
  MenuHeader header;
  header.summary = summary;
  if (const auto* connected = model.link().as<Link::Connected>()) {
    header.name = connected->status.computerName;
  }
  if (const auto account = model.account()) header.who = account->who();
  header.error = model.actionError();
  header.moving = linkMotion(model.link(), now);
  return header;
}

// quiet, and any value not listed in the switch, yields nullopt.
std::optional<Colour> toneColour(core::Tone tone) {
  switch (tone) {
    case core::Tone::good:
      return Colour{0.2, 0.66, 0.4, 1.0};
    case core::Tone::busy:
      return Colour{0.17, 0.39, 0.87, 1.0};
    case core::Tone::attention:
      return attentionColour;
    case core::Tone::quiet:
      break;
  }
  return std::nullopt;
}

std::int64_t animationFrame(std::chrono::system_clock::time_point now) {
  // 1 January 2001, 00:00 UTC. Counted in whole milliseconds so a step
  // boundary is never lost to rounding (1.4 s is step 10, not 9.99…).
  constexpr std::chrono::seconds reference{978307200};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch() - reference)
          .count();
  // Example: with a 140 ms step, 1400 ms after the reference gives 1400 / 140 = frame 10.
  const auto step = static_cast<std::int64_t>(std::lround(core::Glyph::frameSeconds * 1000));
  return ms / step;
}

IconFrame iconFrame(const Link& link, std::chrono::system_clock::time_point now,
                    bool reduceMotion) {
  IconFrame icon;
  icon.connected = pairedOnline(link);
  icon.motion = linkMotion(link, now);
  icon.frame = headerArtFrame(icon.motion, now, reduceMotion);
  if (icon.motion != Motion::still) {
    // Under reduce motion the picture is fixed, but a slow tick still picks
    // up a change of motion or of the setting.
    icon.interval = reduceMotion ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(140);
  }
  return icon;
}

std::int64_t headerArtFrame(Motion motion, std::chrono::system_clock::time_point now,
                            bool reduceMotion) {
  if (motion == Motion::still) return 0;
  if (reduceMotion) return core::Glyph::restingFrame(motion);
  return animationFrame(now);
}

}  // namespace kelvane::app::model
