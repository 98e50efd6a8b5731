/*
 * Checks that PixelConverter turns X server pixel layouts into 4-byte BGRA with alpha 255. It
 * reads each channel through its mask and honours byte order and row padding. Each case also
 * checks the layout's stride and whether the converter reports the layout as in place. A second
 * test lists layouts that make() must reject by returning nothing.
 */
#include "native/pixel_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::vistrel::native {
namespace {

using Bytes = std::vector<uint8_t>;

// Pictures of the layouts X servers hand over, each with its rows as the
// server pads them (0xaa marks padding that must never show) and the BGRA
// it stands for.
TEST(PixelFormat, ConvertsEachLayoutByItsMasksIntoBgra) {
  // Layout fields in order: bits per pixel, row padding in bits, most significant byte first, then
  // red, green and blue masks.
  struct Case {
    const char* what;
    PixelLayout layout;
    int w, h;
    size_t stride;
    Bytes src;
    Bytes want;
    bool inPlace;
  } cases[] = {
      {"depth 16 (5-6-5), odd width, rows padded to 32 bits",
       {16, 32, false, 0xf800, 0x07e0, 0x001f},
       3,
       2,
       8,
       {0x00, 0xf8, 0xe0, 0x07, 0x1f, 0x00, 0xaa, 0xaa,  //
        0xff, 0xff, 0x00, 0x00, 0x10, 0x84, 0xaa, 0xaa},
       {0,   0,   255, 255, 0, 255, 0, 255, 255, 0,   0,   255,  //
        255, 255, 255, 255, 0, 0,   0, 255, 132, 130, 132, 255},
       false},
      {"depth 15 (5-5-5): the bit above the masks is no colour",
       {16, 32, false, 0x7c00, 0x03e0, 0x001f},
       2,
       1,
       4,
       {0x00, 0xfc, 0xff, 0x03},
       {0, 0, 255, 255, 255, 255, 0, 255},
       false},
      {"depth 30 (10-10-10): the top 8 bits of each channel",
       {32, 32, false, 0x3ff00000, 0x000ffc00, 0x000003ff},
       2,
       1,
       8,
       {0x00, 0xfc, 0x1f, 0x14, 0xff, 0x03, 0x00, 0xc0},
       {0, 255, 0x50, 255, 255, 0, 0, 255},
       false},
      {"depth 24 in 32 bits: already BGRA",
       {32, 32, false, 0xff0000, 0x00ff00, 0x0000ff},
       1,
       1,
       4,
       {0x10, 0x20, 0x30, 0x77},
       {0x10, 0x20, 0x30, 255},
       true},
      {"red in the low byte",
       {32, 32, false, 0x0000ff, 0x00ff00, 0xff0000},
       1,
       1,
       4,
       {0x10, 0x20, 0x30, 0x77},
       {0x30, 0x20, 0x10, 255},
       false},
      {"depth 24 in 32 bits, most significant byte first",
       {32, 32, true, 0xff0000, 0x00ff00, 0x0000ff},
       1,
       1,
       4,
       {0x77, 0x30, 0x20, 0x10},
       {0x10, 0x20, 0x30, 255},
       false},
      {"depth 16, most significant byte first",
       {16, 32, true, 0xf800, 0x07e0, 0x001f},
       2,
       1,
       4,
       {0xf8, 0x00, 0x00, 0x1f},
       {0, 0, 255, 255, 255, 0, 0, 255},
       false},
      {"depth 24 in 24 bits, rows padded to 32 bits",
       {24, 32, false, 0xff0000, 0x00ff00, 0x0000ff},
       3,
       2,
       12,
       {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xaa, 0xaa, 0xaa,  //
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xaa, 0xaa, 0xaa},
       {0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255, 0x70, 0x80, 0x90, 255,  //
        0x01, 0x02, 0x03, 255, 0x04, 0x05, 0x06, 255, 0x07, 0x08, 0x09, 255},
       false},
      {"depth 8 true colour (3-3-2)",
       {8, 32, false, 0x07, 0x38, 0xc0},
       2,
       1,
       4,
       {0xff, 0x07, 0xaa, 0xaa},
       {255, 255, 255, 255, 0, 0, 255, 255},
       false},
  };
  // In the 5-6-5 case, bytes 10 84 read as 0x8410: red 16 of 31 and green 32 of 63 become 132 and
  // 130, and blue 16 becomes 132. In the 10-10-10 case 0x141ffc00 has red 0x141, whose top 8 bits
  // are 0x50, and the next pixel's 0xc0 top byte lies outside every mask.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows round up to whole 32-bit units: 3 pixels of 2 bytes need 8 bytes, and 3 of 3 bytes need
    // 12.
    EXPECT_EQ(c.layout.stride(c.w), c.stride);
    ASSERT_EQ(c.src.size(), c.stride * size_t(c.h));
    auto converter = PixelConverter::make(c.layout);
    ASSERT_TRUE(converter);
    EXPECT_EQ(converter->inPlace(), c.inPlace);
    // The output is prefilled with 0x55 so any byte the converter skips shows up as a mismatch.
    Bytes got(size_t(c.w) * size_t(c.h) * 4, 0x55);
    converter->convert(c.src.data(), c.stride, got.data(), size_t(c.w) * 4, c.w, c.h);
    EXPECT_EQ(got, c.want);
  }
}

TEST(PixelFormat, RefusesLayoutsItCannotRead) {
  struct Case {
    const char* what;
    PixelLayout layout;
  } cases[] = {
      {"4 bits a pixel", {4, 32, false, 0x4, 0x2, 0x1}},
      {"no blue", {16, 32, false, 0xf800, 0x07e0, 0}},
      {"a mask with a hole", {16, 32, false, 0xf0f0, 0x0f00, 0x000f}},
      {"a mask beyond the pixel", {16, 32, false, 0xff0000, 0x00ff00, 0x0000ff}},
  };
  for (const Case& c : cases) {
    // Rejection is an empty result: 4 bits a pixel, a zero blue mask, a mask with a gap, and a
    // mask above bit 15 of a 16-bit pixel.
    EXPECT_FALSE(PixelConverter::make(c.layout)) << c.what;
  }
}

}  // namespace
}  // namespace kelvane::vistrel::native
