/*
 * Turns captured BGRA pictures into JPEG stills and base64 text, and picks the size limits for the
 * stream, stills and recordings. stillJPEG resizes a picture to fit, converts it to YCbCr planes
 * and encodes it with TurboJPEG, lowering the quality before it shrinks the picture. fitInto
 * scales a picture into a fixed box and keeps all its memory in a buffer the caller reuses.
 * opaqueCopy forces every alpha byte to 255.
 */
#include "stills.h"

#include <turbojpeg.h>

#include <cstring>
#include <memory>

#include "protocol.h"

namespace kelvane::vistrel {

namespace {

// Lets the unique_ptr destroy the TurboJPEG handle on every path out of encodeJPEG, including the
// throws.
struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

std::vector<uint8_t> encodeJPEG(const YCbCr& p, int quality) {
  std::unique_ptr<void, TjFree> tj(tjInitCompress());
  if (!tj) throw Failure("jpeg: " + std::string(tjGetErrorStr2(nullptr)));
  const unsigned char* planes[3] = {p.y.data(), p.cb.data(), p.cr.data()};
  // The luma plane's rows are w bytes long; both chroma planes' rows are cw bytes.
  int strides[3] = {p.w, p.cw, p.cw};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Without TJFLAG_PROGRESSIVE the output is baseline.
  if (tjCompressFromYUVPlanes(tj.get(), planes, p.w, strides, p.h, TJSAMP_420, &buf, &size, quality,
                              0) != 0) {
    std::string why = tjGetErrorStr2(tj.get());
    // Frees whatever output buffer the encoder may have set up before it failed.
    tjFree(buf);
    throw Failure("jpeg: " + why);
  }
  // The bytes are copied out so that the library's own buffer can be released with tjFree.
  std::vector<uint8_t> out(buf, buf + size);
  tjFree(buf);
  return out;
}

}  // namespace

Bgra opaqueCopy(const Bgra& src) {
  Bgra out;
  if (src.empty()) return out;
  std::shared_ptr<uint8_t[]> mem(new uint8_t[size_t(src.w) * size_t(src.h) * 4]);
  out.pix = mem.get();
  // Aliasing constructor: `keep` shares ownership of the array while `pix` points into it, so the
  // copy lives as long as any Bgra holding `keep`.
  out.keep = std::shared_ptr<void>(mem, mem.get());
  out.w = src.w;
  out.h = src.h;
  out.stride = 4 * src.w;
  for (int y = 0; y < src.h; ++y) {
    const uint8_t* s = src.row(y);
    uint8_t* d = out.row(y);
    for (int x = 0; x < src.w; ++x) {
      uint32_t v;
      std::memcpy(&v, s + 4 * x, 4);
      // On a little-endian host the word's high byte is byte 3, the A of BGRA; the colour bytes
      // pass through unchanged.
      v |= 0xFF000000u;
      std::memcpy(d + 4 * x, &v, 4);
    }
  }
  return out;
}

PictureSize pictureSizes(bool window, bool hd) {
  if (!hd) return {1280, 800};
  return window ? PictureSize{2560, 1600} : PictureSize{1920, 1080};
}

PictureSize recordSizes(bool window, bool hd) {
  if (!hd) return {1280, 800};
  return window ? PictureSize{1920, 1200} : PictureSize{1920, 1080};
}

Bgra fitInto(const Bgra& src, int w, int h, std::vector<uint8_t>& scratch) {
  auto [fw, fh] = fitSize(src.w, src.h, w, h);
  fw = std::min(fw, w);
  fh = std::min(fh, h);
  // An exact size returns `src` itself, unscaled and sharing its memory.
  if (src.w == w && src.h == h) return src;
  // The picture and the scaling's steps all live in `scratch`, so a caller
  // that scales picture after picture allocates nothing once it is big
  // enough.
  const size_t n = size_t(w) * size_t(h) * 4;
  const bool boxed = fw != w || fh != h;
  // A boxed empty source draws nothing, so it needs no work area past the picture.
  const size_t need = n + (boxed && src.empty() ? 0 : resizeWork(src.w, src.h, fw, fh));
  // Replacing the vector rather than growing it avoids copying old contents that are about to be
  // overwritten.
  if (scratch.capacity() < need) scratch = std::vector<uint8_t>(need);
  scratch.resize(need);
  Bgra out;
  out.pix = scratch.data();
  out.w = w;
  out.h = h;
  out.stride = 4 * w;
  if (!boxed) {
    resizeInto(src, out, scratch.data() + n);
    return out;
  }
  std::memset(scratch.data(), 0, n);  // black, alpha 0
  if (!src.empty()) {
    // Centres the fitted picture: if fitSize gives 800x800 inside 1280x800, it covers x 240 to
    // 1040 and y 0 to 800.
    resizeInto(src, out.sub(Rect{(w - fw) / 2, (h - fh) / 2, (w - fw) / 2 + fw, (h - fh) / 2 + fh}),
               scratch.data() + n);
  }
  return out;
}

Still stillJPEG(const Bgra& img, int maxW, int maxH, size_t maxBytes) {
  auto [w, h] = fitSize(img.w, img.h, maxW, maxH);
  // A zero width from fitSize means nothing can be fitted.
  if (w == 0) throw CodeError(code::kNoFrame);
  for (;;) {
    YCbCr planes = toYCbCr(resize(img, w, h));
    for (int quality : {80, 65, 50}) {
      std::vector<uint8_t> jpeg = encodeJPEG(planes, quality);
      if (jpeg.size() <= maxBytes) return Still{std::move(jpeg), w, h};
    }
    // Asks fitSize for at most three quarters of the current size, e.g. at most 960x600 from
    // 1280x800, and stops once a side is 16 or less.
    std::tie(w, h) = fitSize(w, h, 3 * w / 4, 3 * h / 4);
    if (w <= 16 || h <= 16) throw CodeError(code::kNoFrame);
  }
}

std::string base64(const std::vector<uint8_t>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, which are written as four 6-bit indices into the alphabet.
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // A tail of one byte gives two characters and "==", e.g. 0xFF gives "/w=="; a tail of two
    // bytes gives three characters and one "=".
    uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace kelvane::vistrel
