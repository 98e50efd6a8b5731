#pragma once

// The app's two pictures, drawn from the studio art into RGBA pixels: the
// coloured art of the menu header and the one-colour menu-bar icon. Finished
// images live in one process-wide cache. Main thread only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pixel_art.h"
#include "core/studio_work.h"

namespace kelvane::app::model {

// An sRGB colour, each channel from 0 to 1.
struct Colour {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// "#rrggbb" or "rrggbb", digits in either case; anything else is no colour.
std::optional<Colour> colorFromHex(std::string_view text);

// Straight (not premultiplied) RGBA, 8 bits a channel, rows from the top.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  // Drawn in one colour for the panel to tint.
  bool isTemplate = false;
  std::string accessibilityDescription;

  // The four channels of one pixel.
  std::array<std::uint8_t, 4> pixel(int x, int y) const;
};

// Fills one `scale`-sized square per cell with its colour, without smoothing,
// so every art pixel stays sharp. Without a canvas nothing is drawn and the
// answer is false.
bool drawCells(Image* canvas, const std::vector<core::GlyphCell>& cells,
               const std::function<std::optional<Colour>(const core::GlyphCell&)>& colourOf,
               double scale);

std::string_view motionName(core::Motion motion);

// Cache keys; the frame is reduced modulo the motion's frame count, so ever
// growing frame numbers reuse one image per distinct picture.
std::string studioImageKey(core::Motion motion, std::int64_t frame, double size);
std::string menubarImageKey(bool connected, core::Motion motion, std::int64_t frame);

std::shared_ptr<const Image> studioImage(core::Motion motion, std::int64_t frame, double size);
std::shared_ptr<const Image> menubarImage(bool connected, core::Motion motion, std::int64_t frame);

// How many images the cache holds.
std::size_t pixelCacheSize();

}  // namespace kelvane::app::model
