#include "pixel_format.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelvane::vistrel::native {

namespace {

// Where blue, green, red and alpha lie in a BGRA pixel.
constexpr int kBlue = 0;
constexpr int kGreen = 1;
constexpr int kRed = 2;
constexpr int kAlpha = 3;

// A BGRA word with `value` in byte `at` (and alpha 255 with `opaque`).
uint32_t word(int at, uint8_t value, bool opaque) {
  uint8_t b[4] = {};
  b[at] = value;
  if (opaque) b[kAlpha] = 255;
  uint32_t w;
  std::memcpy(&w, b, 4);
  return w;
}

// The channel under `mask` in a pixel of `bits` bits, written to BGRA byte
// `at`; none when the mask cannot be read.
std::optional<PixelConverter::Channel> channel(uint32_t mask, int bits, int at) {
  if (mask == 0 || (bits < 32 && (mask >> bits) != 0)) return std::nullopt;
  const int shift = std::countr_zero(mask);
  const int width = std::popcount(mask);
  if (std::countr_one(mask >> shift) != width) return std::nullopt;  // a mask with holes
  // Deeper channels keep their top 8 bits; shallower ones are scaled up so
  // that full is 255.
  const int kept = std::min(width, 8);
  PixelConverter::Channel c;
  c.shift = shift + width - kept;
  c.keep = (1u << kept) - 1;
  for (uint32_t i = 0; i <= c.keep; ++i) {
    c.table[i] = word(at, uint8_t((i * 255 + c.keep / 2) / c.keep), at == kBlue);
  }
  return c;
}

// The BGRA byte that a channel of 8 bits at `shift` lands in when a pixel of
// `bytes` bytes is stored as it is; -1 for a channel of another size or place.
int byteOf(uint32_t mask, int bytes, bool msbFirst) {
  const int shift = std::countr_zero(mask);
  if (std::popcount(mask) != 8 || shift % 8 != 0) return -1;
  return msbFirst ? bytes - 1 - shift / 8 : shift / 8;
}

template <int Bytes, bool MsbFirst>
uint32_t load(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < Bytes; ++i) v |= uint32_t(p[i]) << (8 * (MsbFirst ? Bytes - 1 - i : i));
  return v;
}

template <int Bytes, bool MsbFirst>
void convertRows(const PixelConverter::Channel& r, const PixelConverter::Channel& g,
                 const PixelConverter::Channel& b, const uint8_t* src, size_t srcStride,
                 uint8_t* dst, size_t dstStride, int width, int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + size_t(y) * srcStride;
    uint8_t* d = dst + size_t(y) * dstStride;
    for (int x = 0; x < width; ++x) {
      const uint32_t v = load<Bytes, MsbFirst>(s + size_t(x) * Bytes);
      const uint32_t out = r.table[(v >> r.shift) & r.keep] | g.table[(v >> g.shift) & g.keep] |
                           b.table[(v >> b.shift) & b.keep];
      std::memcpy(d + size_t(x) * 4, &out, 4);
    }
  }
}

template <int Bytes>
void convertAs(bool msbFirst, const PixelConverter::Channel& r, const PixelConverter::Channel& g,
               const PixelConverter::Channel& b, const uint8_t* src, size_t srcStride, uint8_t* dst,
               size_t dstStride, int width, int height) {
  if (msbFirst) {
    convertRows<Bytes, true>(r, g, b, src, srcStride, dst, dstStride, width, height);
  } else {
    convertRows<Bytes, false>(r, g, b, src, srcStride, dst, dstStride, width, height);
  }
}

}  // namespace

size_t PixelLayout::stride(int width) const {
  const size_t bits = size_t(width) * size_t(bitsPerPixel);
  const size_t pad = size_t(std::max(scanlinePad, 8));
  return (bits + pad - 1) / pad * pad / 8;
}

std::optional<PixelConverter> PixelConverter::make(const PixelLayout& layout) {
  const int bits = layout.bitsPerPixel;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
  auto r = channel(layout.red, bits, kRed);
  auto g = channel(layout.green, bits, kGreen);
  auto b = channel(layout.blue, bits, kBlue);
  if (!r || !g || !b) return std::nullopt;
  PixelConverter c;
  c.bytes_ = bits / 8;
  c.msbFirst_ = layout.msbFirst;
  c.red_ = *r;
  c.green_ = *g;
  c.blue_ = *b;
  c.inPlace_ = c.bytes_ == 4 && byteOf(layout.blue, 4, layout.msbFirst) == kBlue &&
               byteOf(layout.green, 4, layout.msbFirst) == kGreen &&
               byteOf(layout.red, 4, layout.msbFirst) == kRed;
  return c;
}

void PixelConverter::convert(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                             int width, int height) const {
  switch (bytes_) {
    case 1:
      convertAs<1>(msbFirst_, red_, green_, blue_, src, srcStride, dst, dstStride, width, height);
      break;
    case 2:
      convertAs<2>(msbFirst_, red_, green_, blue_, src, srcStride, dst, dstStride, width, height);
      break;
    case 3:
      convertAs<3>(msbFirst_, red_, green_, blue_, src, srcStride, dst, dstStride, width, height);
      break;
    default:
      convertAs<4>(msbFirst_, red_, green_, blue_, src, srcStride, dst, dstStride, width, height);
      break;
  }
}

}  // namespace kelvane::vistrel::native
