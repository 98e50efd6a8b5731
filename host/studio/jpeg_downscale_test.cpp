/*
 * Tests downscaledJPEG end to end. Inputs are built in memory with libpng, TurboJPEG and zlib, and
 * the outputs are decoded back to check their size and colours. The first test covers box fitting,
 * aspect rounding and both input formats. The second covers inputs that must be refused, including
 * headers over the pixel limit whose sizes imageHeaderSize still reports.
 */
#include "host/studio/jpeg_downscale.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>
#include <string>

namespace kelvane::host::studio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Left half red, right half blue: a resampler that swaps channels, shifts
// the picture or mixes the halves shows up in the corners.
Bytes twoColours(int width, int height) {
  Bytes rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      // Integer halving puts the colour boundary at width / 2; the checks sample at the quarter
      // points, well away from it.
      p[0] = x < width / 2 ? 220 : 10;
      p[1] = 20;
      p[2] = x < width / 2 ? 10 : 230;
    }
  }
  return rgb;
}

Bytes encodePng(const Bytes& rgb, int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the needed size; the second writes into a
  // buffer of that size.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr));
  out.resize(size);
  return out;
}

Bytes encodeJpeg(const Bytes& rgb, int width, int height, int quality = 90) {
  tjhandle h = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // 4:4:4 keeps full chroma resolution in the inputs, so colour loss in the checks comes from the
  // code under test.
  EXPECT_EQ(tjCompress2(h, rgb.data(), width, 0, height, TJPF_RGB, &buffer, &size, TJSAMP_444,
                        quality, 0),
            0);
  Bytes out(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(h);
  return out;
}

// A PNG that is only its signature and header: any attempt to decode it
// fails, so only a refusal from the header can tell it apart.
Bytes headerOnlyPng(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
  Bytes chunk = {'I', 'H', 'D', 'R'};
  // Width then height, each big-endian, as the IHDR chunk stores them.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8)
      chunk.push_back(static_cast<std::uint8_t>(v >> shift));
  chunk.insert(chunk.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  // PNG chunk CRCs cover the type and data but not the length, so the CRC covers the chunk buffer
  // before it is appended.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, chunk.data(), chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

// A small JPEG whose frame header claims another size; its scan data cannot
// fill that size.
Bytes jpegClaiming(std::uint16_t width, std::uint16_t height) {
  Bytes jpeg = encodeJpeg(twoColours(8, 8), 8, 8);
  // Finds the baseline frame marker 0xFF 0xC0; after it come two length bytes and a precision
  // byte, then height and width, each big-endian, at offsets 5..8.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

struct Decoded {
  int width = 0, height = 0;
  Bytes rgb;
};

// Decodes at full size with TurboJPEG so pixel positions match the output's own dimensions.
Decoded decodeJpeg(const Bytes& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsampling,
                                &colorspace),
            0);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  EXPECT_EQ(
      tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0),
      0);
  tjDestroy(h);
  return d;
}

TEST(DownscaledJpeg, FitsTheBoxKeepsTheAspectAndTheColours) {
  struct Case {
    const char* name;
    int width, height;
    bool png, hd;
    int wantWidth, wantHeight;
  } cases[] = {
      {"4K into the hd box", 3840, 2160, false, true, 1920, 1080},
      {"4K into the standard box: the width decides", 3840, 2160, false, false, 1280, 720},
      {"portrait: the height decides", 1000, 2000, true, false, 400, 800},
      {"the fraction of the longest side is dropped", 3024, 1964, false, true, 1662, 1079},
      {"a picture inside the box keeps its size", 800, 600, true, false, 800, 600},
      {"the largest accepted source", 4096, 4096, true, false, 800, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rgb = twoColours(c.width, c.height);
    Bytes input = c.png ? encodePng(rgb, c.width, c.height) : encodeJpeg(rgb, c.width, c.height);
    auto out = downscaledJPEG(input, c.hd);
    ASSERT_TRUE(out.has_value());
    ASSERT_GE(out->size(), 3u);
    EXPECT_EQ((*out)[0], 0xff);
    EXPECT_EQ((*out)[1], 0xd8);
    Decoded d = decodeJpeg(*out);
    EXPECT_EQ(d.width, c.wantWidth);
    EXPECT_EQ(d.height, c.wantHeight);
    auto at = [&](int x, int y) { return &d.rgb[(static_cast<std::size_t>(y) * d.width + x) * 3]; };
    const std::uint8_t* left = at(d.width / 4, d.height / 2);
    const std::uint8_t* right = at(d.width * 3 / 4, d.height / 2);
    // A tolerance of 12 absorbs JPEG loss in both encodes while still catching swapped channels or
    // mixed halves.
    EXPECT_NEAR(left[0], 220, 12);
    EXPECT_NEAR(left[2], 10, 12);
    EXPECT_NEAR(right[0], 10, 12);
    EXPECT_NEAR(right[2], 230, 12);
  }
}

TEST(DownscaledJpeg, RefusesWhatCannotOrMayNotBeRead) {
  const std::string text = "this is no picture";
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"text", Bytes(text.begin(), text.end())},
      {"a PNG signature alone", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}},
      {"a JPEG start alone", Bytes{0xff, 0xd8, 0xff}},
      {"a PNG header over the pixel limit", headerOnlyPng(4097, 4096)},
      {"a JPEG header over the pixel limit", jpegClaiming(4097, 4096)},
      {"a PNG header with a zero side", headerOnlyPng(0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each input must be refused for both boxes.
    EXPECT_FALSE(downscaledJPEG(c.input, true).has_value());
    EXPECT_FALSE(downscaledJPEG(c.input, false).has_value());
  }
  // The oversize pictures were refused on the size their headers give.
  EXPECT_EQ(imageHeaderSize(headerOnlyPng(4097, 4096)), (PixelSize{4097, 4096}));
  EXPECT_EQ(imageHeaderSize(jpegClaiming(4097, 4096)), (PixelSize{4097, 4096}));
}

}  // namespace
}  // namespace kelvane::host::studio
