#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/app_model.h"
#include "app/model/pixel_images.h"
#include "core/menu_summary.h"
#include "core/studio_work.h"

namespace kelvane::app::model {

// The panel at the top of the status menu, compared by value so a refresh
// with nothing changed redraws nothing.
struct MenuHeader {
  core::MenuSummary summary;
  std::optional<std::string> name;
  std::optional<std::string> who;
  std::optional<std::string> error;
  core::Motion moving = core::Motion::still;

  friend bool operator==(const MenuHeader&, const MenuHeader&) = default;

  // "name · who", with "This computer" when no host names the computer.
  std::string secondLine() const;
  // What assistive technology reads for the whole panel.
  std::string accessibilityLabel() const;
};

// About how many characters a row of the header holds before it wraps.
inline constexpr std::size_t headerRowCharacters = 60;

// The text broken at blanks into rows of at most `width` characters (counted
// as Unicode code points); a word longer than that keeps a row of its own.
std::vector<std::string> wrapLines(std::string_view text, std::size_t width = headerRowCharacters);

MenuHeader makeHeader(const AppModel& model, const core::MenuSummary& summary,
                      std::chrono::system_clock::time_point now);

// The colour of a tone's square; none for quiet, which takes the desktop's
// secondary text colour.
std::optional<Colour> toneColour(core::Tone tone);

// The attention colour, also used for the header's error line.
inline constexpr Colour attentionColour{0.87, 0.55, 0.16, 1.0};

// The icon's picture at a time: a connected host only while paired and online.
struct IconFrame {
  bool connected = false;
  core::Motion motion = core::Motion::still;
  std::int64_t frame = 0;
  // How often to redraw; none while the picture is still.
  std::optional<std::chrono::milliseconds> interval;
  friend bool operator==(const IconFrame&, const IconFrame&) = default;
};

// Counted in 0.14 s steps since 1 January 2001, so the icon and the header
// art animate in step.
std::int64_t animationFrame(std::chrono::system_clock::time_point now);

IconFrame iconFrame(const core::Link& link, std::chrono::system_clock::time_point now,
                    bool reduceMotion);

// Frame of the header art: still shows frame 0, reduce motion the resting
// frame, otherwise the running frame.
std::int64_t headerArtFrame(core::Motion motion, std::chrono::system_clock::time_point now,
                            bool reduceMotion);

}  // namespace kelvane::app::model
