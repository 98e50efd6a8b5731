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

// Nothing on a Linux panel tints a one-colour template image, and panels
// are dark or light: the icon is drawn in a light ink ringed by a dark
// outline, which shows on both. Panels draw tray icons at 16 to 24 pixels;
// a picture they scale down blurs its one-pixel outline into grey, so each
// size the panels ask for is drawn on its own, with its own outline. The
// largest has two device pixels per art pixel.
inline constexpr int menubarIconPixels = 32;
inline constexpr int menubarIconSizes[] = {16, 22, 24, menubarIconPixels};
inline constexpr Colour menubarInk{0.95, 0.96, 0.98, 1.0};
inline constexpr Colour menubarOutline{13 / 255.0, 18 / 255.0, 32 / 255.0, 1.0};
std::shared_ptr<const Image> menubarImage(bool connected, core::Motion motion, std::int64_t frame,
                                          int pixels = menubarIconPixels);

// How many images the cache holds.
std::size_t pixelCacheSize();

}  // namespace kelvane::app::model
