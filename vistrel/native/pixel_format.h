#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvane::vistrel::native {

// How an X server lays out a picture of a window: the window's visual says
// where red, green and blue lie in a pixel value, the server's pixmap format
// for the window's depth how many bits a pixel takes and how rows are
// padded, and its image byte order how a pixel value is stored.
struct PixelLayout {
  int bitsPerPixel = 32;
  int scanlinePad = 32;   // bits
  bool msbFirst = false;  // pixel values stored most significant byte first
  uint32_t red = 0xff0000;
  uint32_t green = 0x00ff00;
  uint32_t blue = 0x0000ff;

  // Bytes from one row to the next in a picture `width` pixels wide.
  size_t stride(int width) const;
};

// Turns pictures of one layout into BGRA with alpha 255: each pixel is
// loaded and each channel shifted and masked out of it, its bits repeated
// to fill 8 when it has fewer, so every depth costs one pass of plain
// arithmetic over the pixels (which the compiler can run on vectors).
class PixelConverter {
 public:
  // None for a layout it cannot read: pixels of other than 8, 16, 24 or 32
  // bits, or a channel mask that is empty, has holes or lies outside the pixel.
  static std::optional<PixelConverter> make(const PixelLayout& layout);

  // The pictures are BGRA already (blue, green and red in bytes 0, 1 and 2
  // of 32-bit pixels) and can be read where they lie.
  bool inPlace() const { return inPlace_; }

  // Converts `width` x `height` pixels; `dst` rows hold width x 4 bytes.
  void convert(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int width,
               int height) const;

  // One channel: the pixel value shifted right by `shift` and masked by
  // `keep` holds its top (at most 8) bits; multiplied by `repeat` and
  // shifted right by `trim`, they fill 8 bits, shifted left by `place`
  // into the channel's byte of a BGRA word.
  struct Channel {
    int shift = 0;
    uint32_t keep = 0;
    uint32_t repeat = 1;
    int trim = 0;
    int place = 0;
  };

 private:
  int bytes_ = 4;
  bool msbFirst_ = false;
  bool inPlace_ = false;
  Channel red_, green_, blue_;
  uint32_t alpha_ = 0;  // a BGRA word of alpha 255 alone
};

}  // namespace kelvane::vistrel::native
