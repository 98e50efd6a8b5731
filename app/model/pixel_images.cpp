/*
 * Renders the studio pixel art into RGBA images. studioImage colours each glyph cell from the
 * art's palette. menubarImage uses one ink whose strength comes from menubarAlpha, then rings the
 * shape with an outline. Both draw through drawCells, which maps each art cell onto whole device
 * pixels, and both store the result under a string key in a process-wide map that is never
 * emptied. So a repeated request returns the same shared image, and reducing the frame in the key
 * limits the map to distinct pictures.
 */
#include "app/model/pixel_images.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace kelvane::app::model {

using core::Glyph;
using core::GlyphCell;
using core::Motion;

namespace {

// A function-local static built on first use. The transparent comparator lets lookups take any
// string-like key.
std::map<std::string, std::shared_ptr<const Image>, std::less<>>& cache() {
  static std::map<std::string, std::shared_ptr<const Image>, std::less<>> images;
  return images;
}

std::int64_t reducedFrame(Motion motion, std::int64_t frame) {
  const std::int64_t n = Glyph::frameCount(motion);
  // The double modulo keeps negative frames in range: with n = 4, frame -1 gives (-1 % 4 + 4) % 4
  // = 3.
  return ((frame % n) + n) % n;
}

std::uint8_t channel(double value) {
  // Clamping before rounding keeps out-of-range values from wrapping in the 8-bit cast. For
  // example, 0.5 becomes lround(127.5) = 128.
  if (value <= 0) return 0;
  if (value >= 1) return 255;
  return static_cast<std::uint8_t>(std::lround(value * 255.0));
}

std::string decimal(double size) {
  char buffer[64];
  // to_chars writes the shortest form, so 28 gives "28" and gets ".0" appended, while 28.5 stays
  // "28.5", as the key tests expect.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, size);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Rings every drawn shape with one device pixel of `colour`, as strong as
// the strongest neighbour it rings, so the shape stands out on any ground.
void outline(Image& image, const Colour& colour) {
  // Reading from a copy means outline pixels written in this pass never count as shape for later
  // neighbours; otherwise the ring would keep spreading.
  const Image ink = image;
  const auto alphaAt = [&ink](int x, int y) {
    if (x < 0 || y < 0 || x >= ink.width || y >= ink.height) return std::uint8_t{0};
    return ink.pixel(x, y)[3];
  };
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Only transparent pixels can become outline; drawn pixels are never changed.
      if (alphaAt(x, y) != 0) continue;
      std::uint8_t strongest = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) strongest = std::max(strongest, alphaAt(x + dx, y + dy));
      }
      // A clear pixel with no drawn pixel among its eight neighbours stays clear; neighbours off
      // the image count as alpha 0.
      if (strongest == 0) continue;
      const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                       static_cast<std::size_t>(x)) *
                      4;
      image.rgba[at] = channel(colour.red);
      image.rgba[at + 1] = channel(colour.green);
      image.rgba[at + 2] = channel(colour.blue);
      // The ring takes the strongest neighbour's alpha, so a pixel next to ink drawn at alpha 77
      // gets a ring at 77.
      image.rgba[at + 3] = strongest;
    }
  }
}

Image blank(int side) {
  Image image;
  image.width = side;
  image.height = side;
  // Every byte is zero, so the image starts fully transparent.
  image.rgba.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4, 0);
  return image;
}

}  // namespace

std::optional<Colour> colorFromHex(std::string_view text) {
  // Only one leading '#' is dropped, so "##0d1220" is left with seven characters and is rejected.
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Six hex digits fill at most 24 bits, so value cannot overflow an unsigned int.
    value = value * 16 + digit;
  }
  // Alpha is always 1; studioImage overwrites it with the cell's alpha.
  return Colour{((value >> 16) & 255) / 255.0, ((value >> 8) & 255) / 255.0, (value & 255) / 255.0,
                1.0};
}

std::array<std::uint8_t, 4> Image::pixel(int x, int y) const {
  const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(x)) *
                  4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

bool drawCells(Image* canvas, const std::vector<GlyphCell>& cells,
               const std::function<std::optional<Colour>(const GlyphCell&)>& colourOf,
               double scale) {
  // A null canvas returns false before any colour is asked for.
  if (!canvas) return false;
  for (const GlyphCell& cell : cells) {
    const auto colour = colourOf(cell);
    // Cells the callback gives no colour are left transparent.
    if (!colour) continue;
    // A device pixel belongs to the square its centre lies in: no pixel is
    // shared between two art pixels, so nothing is blended or smoothed.
    const int x0 = static_cast<int>(std::lround(cell.x * scale));
    // Neighbouring cells share a rounded edge. At scale 1.75, cell 0 covers pixels 0 to 1 and cell
    // 1 covers lround(1.75) = 2 up to lround(3.5) = 4, that is pixels 2 and 3. So there is no gap
    // and no overlap.
    const int x1 = static_cast<int>(std::lround((cell.x + 1) * scale));
    const int y0 = static_cast<int>(std::lround(cell.y * scale));
    const int y1 = static_cast<int>(std::lround((cell.y + 1) * scale));
    const std::array<std::uint8_t, 4> rgba{channel(colour->red), channel(colour->green),
                                           channel(colour->blue), channel(colour->alpha)};
    // Spans are clipped to the canvas, so cells that reach past an edge write only their inside
    // part.
    for (int y = std::max(y0, 0); y < std::min(y1, canvas->height); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, canvas->width); ++x) {
        const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(canvas->width) +
                         static_cast<std::size_t>(x)) *
                        4;
        // Squares never overlap, so drawing over a transparent canvas is a copy.
        std::copy(rgba.begin(), rgba.end(), canvas->rgba.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  }
  return true;
}

std::string_view motionName(Motion motion) {
  switch (motion) {
    case Motion::opening:
      return "opening";
    case Motion::working:
      return "working";
    case Motion::still:
      break;
  }
  // Still, and any value the switch did not return for, reads as "still".
  return "still";
}

std::string studioImageKey(Motion motion, std::int64_t frame, double size) {
  // For example, motion working, frame 3 and size 28 give "studio 28.0 working 3".
  return "studio " + decimal(size) + " " + std::string(motionName(motion)) + " " +
         std::to_string(reducedFrame(motion, frame));
}

std::string menubarImageKey(bool connected, Motion motion, std::int64_t frame) {
  return std::string("menubar ") + (connected ? "true" : "false") + " " +
         std::string(motionName(motion)) + " " + std::to_string(reducedFrame(motion, frame));
}

std::shared_ptr<const Image> studioImage(Motion motion, std::int64_t frame, double size) {
  const std::string key = studioImageKey(motion, frame, size);
  // A cache hit returns the same shared pointer as before.
  if (const auto found = cache().find(key); found != cache().end()) return found->second;
  const core::PixelArt& art = core::studioArt();
  const auto cells = Glyph::cells(motion, frame, art);
  // Device pixels per art pixel: 28 gives 1.75 and 32 gives 2, as the tests use.
  const double scale = size / art.size();
  // The side is the rounded size, so 28.5 gives a 29-pixel image.
  auto image = blank(static_cast<int>(std::lround(size)));
  drawCells(
      &image, cells,
      [&art](const GlyphCell& cell) -> std::optional<Colour> {
        // A character missing from the palette, or with a colour that fails to parse, is left
        // clear.
        const auto entry = art.palette.find(cell.ch);
        if (entry == art.palette.end()) return std::nullopt;
        auto colour = colorFromHex(entry->second);
        if (!colour) return std::nullopt;
        // The cell's alpha replaces the opaque alpha parsed from the palette.
        colour->alpha = cell.alpha;
        return colour;
      },
      scale);
  auto shared = std::make_shared<const Image>(std::move(image));
  cache().emplace(key, shared);
  return shared;
}

std::shared_ptr<const Image> menubarImage(bool connected, Motion motion, std::int64_t frame,
                                          int pixels) {
  std::string key = menubarImageKey(connected, motion, frame);
  // The default size keeps the plain key, and any other size adds a suffix such as " 22px", so
  // each size is cached and outlined separately.
  if (pixels != menubarIconPixels) key += " " + std::to_string(pixels) + "px";
  if (const auto found = cache().find(key); found != cache().end()) return found->second;
  const core::PixelArt& art = core::studioArt();
  const auto cells = Glyph::cells(motion, frame, art);
  auto image = blank(pixels);
  drawCells(
      &image, cells,
      [connected](const GlyphCell& cell) -> std::optional<Colour> {
        const double alpha = core::menubarAlpha(cell.ch, connected) * cell.alpha;
        // A cell with no strength is left clear, so the outline does not ring it.
        if (alpha <= 0) return std::nullopt;
        return Colour{menubarInk.red, menubarInk.green, menubarInk.blue, alpha};
      },
      static_cast<double>(pixels) / art.size());
  // The outline runs after every cell is drawn, so it rings the whole shape.
  outline(image, menubarOutline);
  switch (motion) {
    case Motion::opening:
      image.accessibilityDescription = "Kelvane, opening Studio";
      break;
    case Motion::working:
      image.accessibilityDescription = "Kelvane, working";
      break;
    case Motion::still:
      image.accessibilityDescription = connected ? "Kelvane, connected" : "Kelvane";
      break;
  }
  auto shared = std::make_shared<const Image>(std::move(image));
  cache().emplace(key, shared);
  return shared;
}

// The number of entries in the process-wide map, which only grows.
std::size_t pixelCacheSize() { return cache().size(); }

}  // namespace kelvane::app::model
