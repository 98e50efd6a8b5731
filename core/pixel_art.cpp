#include "core/pixel_art.h"

#include <algorithm>
#include <set>

namespace kelvane::core {

namespace {

constexpr std::string_view kCubeChars = "TLR";

bool isCube(char ch) { return kCubeChars.find(ch) != std::string_view::npos; }

}  // namespace

std::vector<PixelCell> PixelArt::cells() const {
  std::vector<PixelCell> out;
  for (std::size_t y = 0; y < grid.size(); ++y) {
    const std::string& row = grid[y];
    for (std::size_t x = 0; x < row.size(); ++x) {
      if (row[x] != '.') {
        out.push_back({static_cast<int>(x), static_cast<int>(y), row[x]});
      }
    }
  }
  return out;
}

const PixelArt& studioArt() {
  static const PixelArt art{
      "studio",
      {
          "................",
          ".OOOOOOOOOOOOOO.",
          ".OSSSSSSSSSSSSO.",
          ".OSSSSSTTSSSSSO.",
          ".OSSSTTTTTTSSSO.",
          ".OSSLLTTTTRRSSO.",
          ".OSSLLLLRRRRSSO.",
          ".OSSLLLLRRRRSSO.",
          ".OSSLLLLRRRRSSO.",
          ".OSSSSLLRRSSSSO.",
          ".OSSSSSSSSSSSSO.",
          ".OOOOOOOOOOOOOO.",
          "......OOOO......",
          "......OOOO......",
          "....OOOOOOOO....",
          "................",
      },
      {
          {'O', "#0d1220"},
          {'S', "#dfe7f7"},
          {'T', "#5d8ae8"},
          {'L', "#2b64de"},
          {'R', "#1f47a8"},
      },
  };
  return art;
}

double menubarAlpha(char ch, bool connected) {
  if (ch == 'O') return 1.0;
  if (isCube(ch)) return connected ? 1.0 : 0.3;
  return 0.0;  // the screen stays clear in the tray icon
}

std::vector<int> Glyph::rows(std::string_view chars) {
  std::set<int> found;
  for (const PixelCell& cell : studioArt().cells()) {
    if (chars.find(cell.ch) != std::string_view::npos) found.insert(cell.y);
  }
  return {found.begin(), found.end()};
}

const std::vector<int>& Glyph::screenRows() {
  static const std::vector<int> rowList = rows("S");
  return rowList;
}

const std::vector<int>& Glyph::cubeRows() {
  static const std::vector<int> rowList = rows(kCubeChars);
  return rowList;
}

int Glyph::frameCount(Motion motion) {
  switch (motion) {
    case Motion::opening:
      return static_cast<int>(screenRows().size()) + 3;
    case Motion::working:
      return static_cast<int>(cubeRows().size()) + 6;
    case Motion::still:
      break;
  }
  return 1;
}

int Glyph::restingFrame(Motion motion) {
  switch (motion) {
    case Motion::opening:
      return static_cast<int>(screenRows().size()) / 2;
    case Motion::working:
      return static_cast<int>(cubeRows().size()) / 2;
    case Motion::still:
      break;
  }
  return 0;
}

std::vector<GlyphCell> Glyph::cells(Motion motion, std::int64_t frame, const PixelArt& art) {
  const std::int64_t n = frameCount(motion);
  const int e = static_cast<int>(((frame % n) + n) % n);
  const std::vector<PixelCell> source = art.cells();
  std::vector<GlyphCell> out;
  out.reserve(source.size());

  switch (motion) {
    case Motion::still:
      for (const PixelCell& c : source) out.push_back({c.x, c.y, c.ch, 1.0});
      break;

    case Motion::opening: {
      // A scan line runs down the screen while the cube is dimmed.
      const std::vector<int>& screen = screenRows();
      const bool hasLine = e < static_cast<int>(screen.size());
      const int lineRow = hasLine ? screen[static_cast<std::size_t>(e)] : -1;
      for (const PixelCell& c : source) {
        if (hasLine && c.y == lineRow) {
          out.push_back({c.x, c.y, c.ch == 'O' ? 'O' : 'T', 1.0});
        } else {
          out.push_back({c.x, c.y, c.ch, isCube(c.ch) ? 0.3 : 1.0});
        }
      }
      break;
    }

    case Motion::working: {
      // The cube fills from the bottom, holds, then fades.
      const std::vector<int>& cube = cubeRows();
      const int count = static_cast<int>(cube.size());
      double heldAlpha = 1.0;
      if (e >= count) heldAlpha = e - count <= 3 ? 1.0 : (e - count == 4 ? 0.75 : 0.5);
      for (const PixelCell& c : source) {
        double alpha = 1.0;
        if (isCube(c.ch)) {
          if (e < count) {
            // Lit when among the last e + 1 cube rows.
            const auto at = std::find(cube.begin(), cube.end(), c.y);
            const int index = static_cast<int>(at - cube.begin());
            alpha = (at != cube.end() && index >= count - (e + 1)) ? 1.0 : 0.3;
          } else {
            alpha = heldAlpha;
          }
        }
        out.push_back({c.x, c.y, c.ch, alpha});
      }
      break;
    }
  }
  return out;
}

}  // namespace kelvane::core
