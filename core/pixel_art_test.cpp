#include "core/pixel_art.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

namespace kelvane::core {
namespace {

TEST(PixelArt, StudioArtShape) {
  const PixelArt& art = studioArt();
  EXPECT_EQ(art.name, "studio");
  EXPECT_EQ(art.size(), 16);
  const auto cells = art.cells();
  ASSERT_EQ(cells.size(), 170u);
  EXPECT_EQ(cells.front(), (PixelCell{1, 1, 'O'}));
  EXPECT_EQ(cells.back(), (PixelCell{11, 14, 'O'}));

  std::map<char, int> counts;
  for (const auto& c : cells) {
    ++counts[c.ch];
    EXPECT_TRUE(art.palette.count(c.ch)) << c.ch;
  }
  EXPECT_EQ(counts, (std::map<char, int>{{'O', 62}, {'S', 64}, {'T', 12}, {'L', 16}, {'R', 16}}));
  EXPECT_EQ(art.palette.at('O'), "#0d1220");
  EXPECT_EQ(art.palette.at('R'), "#1f47a8");
}

TEST(PixelArt, MenubarAlpha) {
  struct Case {
    char ch;
    bool connected;
    double alpha;
  };
  for (const Case& c :
       {Case{'O', true, 1.0}, Case{'O', false, 1.0}, Case{'S', true, 0.0}, Case{'S', false, 0.0},
        Case{'T', true, 1.0}, Case{'L', false, 0.3}, Case{'R', false, 0.3}, Case{'x', true, 0.0}}) {
    EXPECT_EQ(menubarAlpha(c.ch, c.connected), c.alpha) << c.ch << c.connected;
  }
}

TEST(Glyph, FrameCountsAndRestingFrames) {
  EXPECT_EQ(Glyph::frameSeconds, 0.14);
  EXPECT_EQ(Glyph::frameCount(Motion::still), 1);
  EXPECT_EQ(Glyph::frameCount(Motion::opening), 12);
  EXPECT_EQ(Glyph::frameCount(Motion::working), 13);
  EXPECT_EQ(Glyph::restingFrame(Motion::still), 0);
  EXPECT_EQ(Glyph::restingFrame(Motion::opening), 4);
  EXPECT_EQ(Glyph::restingFrame(Motion::working), 3);
}

const char* motionName(Motion m) {
  switch (m) {
    case Motion::still:
      return "still";
    case Motion::opening:
      return "opening";
    case Motion::working:
      return "working";
  }
  return "?";
}

// Two characters a pixel: the palette character, then its opacity
// ('#' 1.0, '+' 0.75, '-' 0.5, '~' 0.3); ".." is an empty pixel.
std::string render(Motion motion, std::int64_t frame) {
  const PixelArt& art = studioArt();
  std::vector<std::string> rows(static_cast<std::size_t>(art.size()),
                                std::string(static_cast<std::size_t>(art.size()) * 2, '.'));
  for (const GlyphCell& c : Glyph::cells(motion, frame, art)) {
    char mark = '?';
    if (c.alpha == 1.0)
      mark = '#';
    else if (c.alpha == 0.75)
      mark = '+';
    else if (c.alpha == 0.5)
      mark = '-';
    else if (c.alpha == 0.3)
      mark = '~';
    auto& row = rows[static_cast<std::size_t>(c.y)];
    row[static_cast<std::size_t>(c.x) * 2] = c.ch;
    row[static_cast<std::size_t>(c.x) * 2 + 1] = mark;
  }
  std::string out = std::string(motionName(motion)) + " " + std::to_string(frame) + "\n";
  for (const auto& row : rows) out += row + "\n";
  return out;
}

// Every frame of every motion against a reviewed rendering. Set
// KELVANE_UPDATE_GOLDEN=1 to rewrite the file after an intended change.
TEST(Glyph, FramesMatchGoldenRendering) {
  std::string actual;
  for (Motion m : {Motion::still, Motion::opening, Motion::working}) {
    for (int f = 0; f < Glyph::frameCount(m); ++f) actual += render(m, f);
  }
  const std::string path = KELVANE_CORE_TESTDATA "/glyph_frames.txt";
  if (const char* update = std::getenv("KELVANE_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(path, std::ios::binary) << actual;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

TEST(Glyph, FrameNumbersWrapAround) {
  for (Motion m : {Motion::still, Motion::opening, Motion::working}) {
    const int n = Glyph::frameCount(m);
    const auto art = studioArt();
    for (std::int64_t f :
         {std::int64_t{-1}, std::int64_t{n}, std::int64_t{n} * 1000 + 5,
          std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
      const std::int64_t reduced = ((f % n) + n) % n;
      EXPECT_EQ(Glyph::cells(m, f, art), Glyph::cells(m, reduced, art))
          << motionName(m) << " " << f;
    }
  }
}

}  // namespace
}  // namespace kelvane::core
