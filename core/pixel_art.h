#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/studio_work.h"

namespace kelvane::core {

// One drawn pixel of a picture: column, row and palette character.
struct PixelCell {
  int x = 0;
  int y = 0;
  char ch = '.';
  bool operator==(const PixelCell&) const = default;
};

// A small square picture held as rows of palette characters; "." is empty.
struct PixelArt {
  std::string name;
  std::vector<std::string> grid;
  std::map<char, std::string> palette;  // character -> "#rrggbb"

  int size() const { return static_cast<int>(grid.size()); }
  // Every non-empty pixel, row by row from the top, left to right.
  std::vector<PixelCell> cells() const;
};

// The app's icon: a monitor on a stand with a cube on its screen. Built once.
const PixelArt& studioArt();

// How opaque a palette character is in the one-colour menu-bar icon.
double menubarAlpha(char ch, bool connected);

struct GlyphCell {
  int x = 0;
  int y = 0;
  char ch = '.';
  double alpha = 1.0;
  bool operator==(const GlyphCell&) const = default;
};

// The icon's animation by the agent's activity. Not instantiable.
class Glyph {
 public:
  Glyph() = delete;

  static constexpr double frameSeconds = 0.14;

  static int frameCount(Motion motion);
  static int restingFrame(Motion motion);
  // One frame of the animation; any frame number is accepted and reduced
  // modulo the motion's frame count.
  static std::vector<GlyphCell> cells(Motion motion, std::int64_t frame, const PixelArt& art);

 private:
  // Ascending distinct rows of studioArt whose cells use one of `chars`.
  static std::vector<int> rows(std::string_view chars);
  static const std::vector<int>& screenRows();
  static const std::vector<int>& cubeRows();
};

}  // namespace kelvane::core
