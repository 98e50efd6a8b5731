/*
 * Checks the pixel images: hex parsing, cache keys and sharing, and the pixels of the menu-bar
 * icon and the studio art against the art's grid and palette. The contrast test renders every
 * size, link state, motion and frame, then asks a helper whether enough pixels stand out on a
 * black and on a white panel.
 */
#include "app/model/pixel_images.h"

#include <gtest/gtest.h>

#include "app/model/testing/panel_contrast.h"

namespace kelvane::app::model {
namespace {

using core::Glyph;
using core::Motion;

TEST(PixelImages, ColourFromHex) {
  const Colour frame{13 / 255.0, 18 / 255.0, 32 / 255.0, 1};
  EXPECT_EQ(colorFromHex("#0d1220"), frame);
  EXPECT_EQ(colorFromHex("0d1220"), frame);
  EXPECT_EQ(colorFromHex("0D1220"), frame);
  // The three good forms must give the same channels. Each bad input fails on its length, on a
  // non-hex digit, or on a prefix other than one '#'.
  for (const char* bad : {"", "#", "0d122", "0d12200", "#0d12g0", "##0d1220", " 0d1220"}) {
    EXPECT_FALSE(colorFromHex(bad)) << bad;
  }
}

TEST(PixelImages, CacheKeysReduceTheFrame) {
  const int working = Glyph::frameCount(Motion::working);
  EXPECT_EQ(studioImageKey(Motion::working, 3, 28), "studio 28.0 working 3");
  // 3 + 1000·n reduces back to frame 3.
  EXPECT_EQ(studioImageKey(Motion::working, 3 + 1000 * working, 28), "studio 28.0 working 3");
  // Frame 7 of still reduces to 0, and the size 28.5 keeps its fraction in the key.
  EXPECT_EQ(studioImageKey(Motion::still, 7, 28.5), "studio 28.5 still 0");
  EXPECT_EQ(menubarImageKey(true, Motion::opening, 1), "menubar true opening 1");
  EXPECT_EQ(menubarImageKey(false, Motion::still, 99), "menubar false still 0");
}

TEST(PixelImages, SamePictureIsOneCachedImage) {
  const int n = Glyph::frameCount(Motion::working);
  const auto a = studioImage(Motion::working, 2, 28);
  EXPECT_EQ(a, studioImage(Motion::working, 2, 28));
  // 2 + n is the same picture, so the same pointer comes back.
  EXPECT_EQ(a, studioImage(Motion::working, 2 + n, 28));
  EXPECT_NE(a, studioImage(Motion::working, 3, 28));
  EXPECT_NE(menubarImage(true, Motion::still, 0), menubarImage(false, Motion::still, 0));
  const auto size = pixelCacheSize();
  // Frame 12345 of still reduces onto an entry already cached above, so no new entry is added.
  menubarImage(true, Motion::still, 12345);
  EXPECT_EQ(pixelCacheSize(), size);
}

TEST(PixelImages, MenubarIconDrawsFrameAndCubeOnly) {
  const auto linked = menubarImage(true, Motion::still, 0);
  const auto unlinked = menubarImage(false, Motion::still, 0);
  ASSERT_EQ(linked->width, menubarIconPixels);
  EXPECT_EQ(linked->accessibilityDescription, "Kelvane, connected");
  EXPECT_EQ(unlinked->accessibilityDescription, "Kelvane");
  EXPECT_EQ(menubarImage(true, Motion::working, 0)->accessibilityDescription, "Kelvane, working");
  EXPECT_EQ(menubarImage(false, Motion::opening, 0)->accessibilityDescription,
            "Kelvane, opening Studio");

  const auto& art = core::studioArt();
  // The number of device pixels per art pixel; dividing a device coordinate by it gives the grid
  // cell below.
  const int scale = menubarIconPixels / static_cast<int>(art.size());
  const std::array<std::uint8_t, 3> ink{242, 245, 250};
  const std::array<std::uint8_t, 3> ring{13, 18, 32};
  auto colourOf = [](const std::array<std::uint8_t, 4>& p) {
    return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
  };
  for (int y = 0; y < menubarIconPixels; ++y) {
    for (int x = 0; x < menubarIconPixels; ++x) {
      const char ch =
          art.grid[static_cast<std::size_t>(y / scale)][static_cast<std::size_t>(x / scale)];
      const auto on = linked->pixel(x, y);
      const auto off = unlinked->pixel(x, y);
      SCOPED_TRACE(std::string(1, ch) + " at " + std::to_string(x) + "," + std::to_string(y));
      // 'O' cells are opaque in both states. T, L and R cells are full when connected and 0.3 ×
      // 255 = 76.5, rounded to 77, when not.
      if (ch == 'O') {
        EXPECT_EQ(colourOf(on), ink);
        EXPECT_EQ(on[3], 255);
        EXPECT_EQ(off[3], 255);
      } else if (ch == 'T' || ch == 'L' || ch == 'R') {
        EXPECT_EQ(colourOf(on), ink);
        EXPECT_EQ(on[3], 255);
        EXPECT_EQ(off[3], 77);  // 0.3
      } else if (on[3] != 0) {
        // Any other pixel that is drawn must carry the outline colour.
        EXPECT_EQ(colourOf(on), ring) << "screen and empty pixels are clear or outline";
      }
    }
  }
}

TEST(PixelImages, EveryIconFrameShowsOnDarkAndLightPanelsAtEverySize) {
  for (const int pixels : menubarIconSizes) {
    for (const bool connected : {true, false}) {
      for (const auto motion : {Motion::still, Motion::opening, Motion::working}) {
        for (int frame = 0; frame < Glyph::frameCount(motion); ++frame) {
          const auto image = menubarImage(connected, motion, frame, pixels);
          SCOPED_TRACE(menubarImageKey(connected, motion, frame) + " at " + std::to_string(pixels));
          ASSERT_EQ(image->width, pixels);
          ASSERT_EQ(image->height, pixels);
          // 0.0 and 1.0 stand for a black and a white panel.
          for (const double panel : {0.0, 1.0}) {
            EXPECT_GE(
                testing::standOutPixels(image->rgba, pixels, pixels, panel, testing::crispContrast),
                testing::enoughCrispPixels(pixels))
                << "panel " << panel;
          }
        }
      }
    }
  }
  // 22 and 24 pixels are cached as separate images.
  EXPECT_NE(menubarImage(true, Motion::still, 0, 22), menubarImage(true, Motion::still, 0, 24));
}

TEST(PixelImages, StudioArtScalesWithoutSmoothing) {
  // At size 32 each art pixel is two device pixels, so halving x and y picks the grid cell.
  const auto image = studioImage(Motion::still, 0, 32);
  ASSERT_EQ(image->width, 32);
  const auto& art = core::studioArt();
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const char ch = art.grid[static_cast<std::size_t>(y / 2)][static_cast<std::size_t>(x / 2)];
      const auto pixel = image->pixel(x, y);
      if (ch == '.') {
        EXPECT_EQ(pixel[3], 0);
        continue;
      }
      const auto colour = *colorFromHex(art.palette.at(ch));
      // Adding 0.5 before truncating rounds the same way as lround does for non-negative values,
      // matching the drawing code.
      EXPECT_EQ(pixel, (std::array<std::uint8_t, 4>{
                           static_cast<std::uint8_t>(colour.red * 255 + 0.5),
                           static_cast<std::uint8_t>(colour.green * 255 + 0.5),
                           static_cast<std::uint8_t>(colour.blue * 255 + 0.5), 255}))
          << x << "," << y;
    }
  }
  // At 28 points an art pixel is 1.75 device pixels: every device pixel
  // still takes exactly one art pixel's colour, opaque or clear.
  const auto small = studioImage(Motion::still, 0, 28);
  // The alpha byte is every fourth byte, starting at index 3.
  for (std::size_t i = 3; i < small->rgba.size(); i += 4) {
    EXPECT_TRUE(small->rgba[i] == 0 || small->rgba[i] == 255);
  }
}

TEST(PixelImages, DrawingSkipsClearCellsAndNeedsACanvas) {
  // The second cell has alpha 0, so colourOf returns none and that pixel stays clear.
  const std::vector<core::GlyphCell> cells = {{0, 0, 'O', 1.0}, {1, 0, 'O', 0.0}};
  auto colourOf = [](const core::GlyphCell& cell) -> std::optional<Colour> {
    if (cell.alpha <= 0) return std::nullopt;
    return Colour{1, 0, 0, cell.alpha};
  };
  // With no canvas the answer is false.
  EXPECT_FALSE(drawCells(nullptr, cells, colourOf, 1));
  Image canvas{2, 1, std::vector<std::uint8_t>(8, 0), {}};
  EXPECT_TRUE(drawCells(&canvas, cells, colourOf, 1));
  EXPECT_EQ(canvas.pixel(0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(canvas.pixel(1, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace kelvane::app::model
