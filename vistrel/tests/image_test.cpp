/*
 * Tests the picture helpers: size fitting, exact halving and bilinear resampling, BGRA to NV12 and
 * to JPEG-style YCbCr, and sub-images that share pixels. It also checks that every NV12 kernel and
 * any worker count give the same bytes as the scalar, single-threaded path.
 */
#include "image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace kelvane::vistrel {
namespace {

// Fills the picture in B, G, R, A byte order with alpha opaque.
Bgra solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Bgra img = Bgra::make(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
  return img;
}

// A deterministic, non-uniform picture.
Bgra pattern(int w, int h) {
  Bgra img = Bgra::make(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x * 7 + y * 3);
      p[1] = static_cast<uint8_t>(x * 13 ^ y * 5);
      p[2] = static_cast<uint8_t>((x + y) * 11);
      p[3] = 255;
    }
  }
  return img;
}

// Restores the default worker count after each test so a changed count reaches no later test.
class Workers : public ::testing::Test {
 protected:
  void TearDown() override { setWorkerCount(defaultWorkerCount()); }
};

TEST(FitSize, ScalesDownKeepingAspectEvenAndAtLeast16) {
  struct Case {
    // 2560x1600 into 1280x800 is an exact half. 3000x1000 at width 1280 gives 426.7, stored as
    // 426, and 1728x1117 at height 800 gives 1237.6, stored as 1238, both even. Zero maxima cap
    // nothing, yet 1001x701 drops to 1000x700. 10x10 rises to 16x16, and a zero side gives 0x0.
    int w, h, maxW, maxH, outW, outH;
  } cases[] = {
      {2560, 1600, 1280, 800, 1280, 800}, {1000, 700, 1280, 800, 1000, 700},
      {1001, 701, 0, 0, 1000, 700},       {10, 10, 0, 0, 16, 16},
      {3000, 1000, 1280, 800, 1280, 426}, {1000, 3000, 1280, 800, 266, 800},
      {1728, 1117, 1280, 800, 1238, 800}, {0, 100, 1280, 800, 0, 0},
  };
  for (const auto& c : cases) {
    auto [w, h] = fitSize(c.w, c.h, c.maxW, c.maxH);
    EXPECT_EQ(w, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.outH) << c.w << "x" << c.h;
  }
}

TEST(Bilinear, TapsPlaceDestinationCentresAndClampAtEdges) {
  // The first argument is the destination size, and weights are in 256ths. Two from four centres
  // at 0.5 and 2.5, each halfway between two pixels. Four from two land at -0.25, 0.25, 0.75 and
  // 1.25, so the outer two clamp to one pixel with weight 0.
  EXPECT_EQ(taps(2, 4), (std::vector<Tap>{{0, 1, 128}, {2, 3, 128}}));
  EXPECT_EQ(taps(4, 2), (std::vector<Tap>{{0, 1, 0}, {0, 1, 64}, {0, 1, 192}, {1, 1, 0}}));
}

TEST(Resize, HalvesExactlyThenResamples) {
  // 3840x2160 to 1280x720 first halves exactly to 1920x1080, then resamples bilinearly.
  Bgra big = pattern(3840, 2160);
  Bgra r720 = resize(big, 1280, 720);
  EXPECT_EQ(r720.w, 1280);
  EXPECT_EQ(r720.h, 720);
  // Halving once and resampling gives the same picture.
  Bgra viaHalf = bilinear(halve(big), 1280, 720);
  EXPECT_EQ(0, std::memcmp(r720.pix, viaHalf.pix, size_t(1280) * 720 * 4));

  Bgra hd = pattern(1920, 1080);
  Bgra half = resize(hd, 960, 540);
  Bgra direct = halve(hd);
  EXPECT_EQ(0, std::memcmp(half.pix, direct.pix, size_t(960) * 540 * 4));

  Bgra same = resize(hd, 1920, 1080);
  EXPECT_EQ(same.pix, hd.pix) << "its own size returns the source itself";
}

TEST(Halve, RoundsTheBoxAverageAndDropsOddEdges) {
  Bgra img = Bgra::make(3, 3);
  // The 3x3 picture halves to 1x1, dropping the odd last column and row. Only the top-left 2x2
  // block's blue bytes are averaged.
  uint8_t values[4] = {0, 1, 1, 1};  // sum 3: (3 + 2) / 4 = 1
  for (int i = 0; i < 4; ++i) img.row(i / 2)[4 * (i % 2)] = values[i];
  Bgra h = halve(img);
  ASSERT_EQ(h.w, 1);
  ASSERT_EQ(h.h, 1);
  EXPECT_EQ(h.pix[0], 1);
  EXPECT_EQ(h.pix[3], 255);
}

TEST(Colour, Nv12AndJpegFormOfUniformBlocks) {
  struct Case {
    uint8_t r, g, b;
    int y, cb, cr;     // NV12, BT.709 limited
    int jy, jcb, jcr;  // JPEG form, JFIF full range (-1: not checked)
  } cases[] = {
      {255, 255, 255, 235, 127, 128, 255, 128, 128}, {0, 0, 0, 16, 128, 128, 0, 128, 128},
      {255, 0, 0, 63, 102, 240, 76, 85, 255},        {0, 0, 255, 32, 240, 118, 29, 255, 107},
      {128, 128, 128, 126, 128, 128, -1, -1, -1},
  };
  for (const auto& c : cases) {
    Bgra img = solid(2, 2, c.r, c.g, c.b);
    // For 2x2 this is four luma bytes, then one Cb, Cr pair for the block.
    uint8_t nv12[6];
    toNV12(img, nv12);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(nv12[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(nv12[4], c.cb) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(nv12[5], c.cr) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    if (c.jy < 0) continue;
    YCbCr j = toYCbCr(img);
    EXPECT_EQ(j.y[0], c.jy);
    EXPECT_EQ(j.cb[0], c.jcb);
    EXPECT_EQ(j.cr[0], c.jcr);
  }
}

TEST(Colour, EveryNv12KernelMatchesTheReferenceByteForByte) {
  const auto kernels = nv12Kernels();
  ASSERT_EQ(kernels.front(), Nv12Kernel::Scalar);
  std::mt19937 rng(7);
  struct Case {
    int w, h;
    int left = 0, top = 0;  // a sub-image of a larger, padded picture
  };
  const Case cases[] = {
      {2, 2},   {16, 16}, {18, 2},  {17, 3},      {31, 5},      {33, 9},    {47, 2},
      {64, 64}, {65, 67}, {94, 30}, {1921, 1081}, {3840, 2160}, {40, 6, 1}, {96, 8, 3, 1},
  };
  for (const Case& c : cases) {
    // Random bytes reach every value; alpha is random too, since the
    // conversion must ignore it.
    Bgra whole = Bgra::make(c.w + c.left + 3, c.h + c.top + 1);
    for (int y = 0; y < whole.h; ++y)
      for (int x = 0; x < 4 * whole.w; ++x) whole.row(y)[x] = static_cast<uint8_t>(rng());
    const Bgra img = whole.sub(Rect{c.left, c.top, c.left + c.w, c.top + c.h});
    ASSERT_EQ(img.w, c.w);
    // The NV12 bytes plus 64 guard bytes, all preset to 0xA5.
    const size_t size = size_t(c.w) * c.h * 3 / 2 + 64;
    std::vector<uint8_t> want(size, 0xA5);
    toNV12(img, want.data(), Nv12Kernel::Scalar);
    for (Nv12Kernel k : kernels) {
      std::vector<uint8_t> got(size, 0xA5);
      toNV12(img, got.data(), k);
      // The padding past the picture shows the kernel wrote nothing extra.
      EXPECT_TRUE(got == want) << kernelName(k) << " at " << c.w << "x" << c.h << "+" << c.left;
    }
  }
}

TEST(Colour, JpegFormAveragesOnlyPixelsInsideAnOddPicture) {
  // Column 2 is red, the rest black: the last chroma column averages the
  // 2 (then 1) red pixels alone, the first averages 4 black ones.
  Bgra img = solid(3, 3, 0, 0, 0);
  for (int y = 0; y < 3; ++y) img.row(y)[4 * 2 + 2] = 255;
  YCbCr j = toYCbCr(img);
  // A 3x3 picture rounds up to 2x2 chroma. y[8] is the red pixel at (2, 2).
  ASSERT_EQ(j.cw, 2);
  ASSERT_EQ(j.ch, 2);
  EXPECT_EQ(j.cr[0], 128);
  EXPECT_EQ(j.cr[1], 255);
  EXPECT_EQ(j.cr[3], 255);
  EXPECT_EQ(j.cb[3], 85);
  EXPECT_EQ(j.y[8], 76);
}

TEST(SubImage, SharesPixelsAndMissesAsZeroImage) {
  Bgra img = pattern(10, 10);
  // Clipped to the picture, this is 8x2, starting three rows and two 4-byte pixels in. A rectangle
  // wholly outside gives an empty image or null pixels.
  Bgra s = img.sub(Rect{2, 3, 20, 5});
  EXPECT_EQ(s.w, 8);
  EXPECT_EQ(s.h, 2);
  EXPECT_EQ(s.pix, img.pix + 3 * img.stride + 8);
  EXPECT_TRUE(img.sub(Rect{10, 0, 20, 5}).empty());
  EXPECT_EQ(img.sub(Rect{-5, -5, -1, -1}).pix, nullptr);
}

TEST_F(Workers, BandsGiveTheSameResultAsOneThread) {
  Bgra img = pattern(322, 258);
  std::vector<uint8_t> one(size_t(322) * 258 * 3 / 2), many(one.size());
  // The conversions and resampling with one worker and then six must match byte for byte.
  setWorkerCount(1);
  toNV12(img, one.data());
  Bgra b1 = bilinear(img, 200, 130);
  YCbCr j1 = toYCbCr(img);
  setWorkerCount(6);
  toNV12(img, many.data());
  Bgra b6 = bilinear(img, 200, 130);
  YCbCr j6 = toYCbCr(img);
  EXPECT_EQ(one, many);
  EXPECT_EQ(0, std::memcmp(b1.pix, b6.pix, size_t(200) * 130 * 4));
  EXPECT_EQ(j1.y, j6.y);
  EXPECT_EQ(j1.cr, j6.cr);
}

}  // namespace
}  // namespace kelvane::vistrel
