#include "pixel_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace kelvane::vistrel::native {

namespace {

// Where blue, green, red and alpha lie in a BGRA pixel.
constexpr int kBlue = 0;
constexpr int kGreen = 1;
constexpr int kRed = 2;
constexpr int kAlpha = 3;

// The shift that puts a byte at `at` in memory when a 32-bit word is stored.
int wordShift(int at) { return 8 * (std::endian::native == std::endian::little ? at : 3 - at); }

// The channel under `mask` in a pixel of `bits` bits, written to BGRA byte
// `at`; none when the mask cannot be read.
std::optional<PixelConverter::Channel> channel(uint32_t mask, int bits, int at) {
  if (mask == 0 || (bits < 32 && (mask >> bits) != 0)) return std::nullopt;
  const int shift = std::countr_zero(mask);
  const int width = std::popcount(mask);
  if (std::countr_one(mask >> shift) != width) return std::nullopt;  // a mask with holes
  // Deeper channels keep their top 8 bits; shallower ones repeat theirs
  // (5 bits abcde become abcdeabc), so that none is 0 and full is 255.
  const int kept = std::min(width, 8);
  PixelConverter::Channel c;
  c.shift = shift + width - kept;
  c.keep = (1u << kept) - 1;
  int copies = 0;
  c.repeat = 0;
  for (; copies * kept < 8; ++copies) c.repeat |= 1u << (copies * kept);
  c.trim = copies * kept - 8;
  c.place = wordShift(at);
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
  if constexpr (MsbFirst == (std::endian::native == std::endian::big) &&
                (Bytes == 2 || Bytes == 4)) {
    // Stored in this machine's order: one plain load.
    std::conditional_t<Bytes == 2, uint16_t, uint32_t> v;
    std::memcpy(&v, p, Bytes);
    return v;
  }
  uint32_t v = 0;
  for (int i = 0; i < Bytes; ++i) v |= uint32_t(p[i]) << (8 * (MsbFirst ? Bytes - 1 - i : i));
  return v;
}

uint32_t put(const PixelConverter::Channel& c, uint32_t v) {
  return (((v >> c.shift) & c.keep) * c.repeat >> c.trim) << c.place;
}

// g++ runs loops of unknown length on vectors only from -O3 on; this loop
// is the whole cost of reading a window of another depth.
#if defined(__GNUC__) && !defined(__clang__)
#define VISTREL_VECTORIZE \
  __attribute__((optimize("tree-loop-vectorize", "vect-cost-model=dynamic")))
#else
#define VISTREL_VECTORIZE
#endif

// The channels come by value: copies the writes cannot touch, which the
// compiler may keep in registers.
template <int Bytes, bool MsbFirst>
VISTREL_VECTORIZE void convertRows(PixelConverter::Channel r, PixelConverter::Channel g,
                                   PixelConverter::Channel b, uint32_t alpha,
                                   const uint8_t* __restrict src, size_t srcStride,
                                   uint8_t* __restrict dst, size_t dstStride, int width,
                                   int height) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + size_t(y) * srcStride;
    uint8_t* d = dst + size_t(y) * dstStride;
    for (int x = 0; x < width; ++x) {
      const uint32_t v = load<Bytes, MsbFirst>(s + size_t(x) * Bytes);
      const uint32_t out = put(r, v) | put(g, v) | put(b, v) | alpha;
      std::memcpy(d + size_t(x) * 4, &out, 4);
    }
  }
}

template <int Bytes>
void convertAs(bool msbFirst, const PixelConverter::Channel& r, const PixelConverter::Channel& g,
               const PixelConverter::Channel& b, uint32_t alpha, const uint8_t* src,
               size_t srcStride, uint8_t* dst, size_t dstStride, int width, int height) {
  if (msbFirst) {
    convertRows<Bytes, true>(r, g, b, alpha, src, srcStride, dst, dstStride, width, height);
  } else {
    convertRows<Bytes, false>(r, g, b, alpha, src, srcStride, dst, dstStride, width, height);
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
  c.alpha_ = uint32_t(255) << wordShift(kAlpha);
  c.inPlace_ = c.bytes_ == 4 && byteOf(layout.blue, 4, layout.msbFirst) == kBlue &&
               byteOf(layout.green, 4, layout.msbFirst) == kGreen &&
               byteOf(layout.red, 4, layout.msbFirst) == kRed;
  return c;
}

void PixelConverter::convert(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride,
                             int width, int height) const {
  const Channel& r = red_;
  const Channel& g = green_;
  const Channel& b = blue_;
  switch (bytes_) {
    case 1:
      convertAs<1>(msbFirst_, r, g, b, alpha_, src, srcStride, dst, dstStride, width, height);
      break;
    case 2:
      convertAs<2>(msbFirst_, r, g, b, alpha_, src, srcStride, dst, dstStride, width, height);
      break;
    case 3:
      convertAs<3>(msbFirst_, r, g, b, alpha_, src, srcStride, dst, dstStride, width, height);
      break;
    default:
      convertAs<4>(msbFirst_, r, g, b, alpha_, src, srcStride, dst, dstStride, width, height);
      break;
  }
}

}  // namespace kelvane::vistrel::native
