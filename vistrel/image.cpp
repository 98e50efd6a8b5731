/*
 * Converts and scales packed BGRA pictures for encoding and analysis. Per-row work goes through
 * rows, which cuts the rows into disjoint bands and runs them on a shared pool sized by a global
 * worker count, so each band writes only its own output rows. Scaling halves by 2 x 2 averages
 * while the picture is at least twice the target on both axes, then ends with a bilinear pass;
 * resizeInto does this in caller-given scratch sized by resizeWork. toNV12 uses the widest
 * conversion kernel the processor supports, chosen once.
 */
#include "image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "worker_pool.h"

namespace kelvane::vistrel {

namespace {

// Starts at defaultWorkerCount(); setWorkerCount clamps new values into 1..maxWorkers, and rows
// reads it once per call.
std::atomic<int> workers{defaultWorkerCount()};

inline uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// BT.709 limited-range luma, always 16..235.
inline uint8_t luma709(int r, int g, int b) {
  // Weights 47 + 157 + 16 = 220 map 0..255 onto a span 220 wide: white gives (220 * 255 + 128) >>
  // 8 = 219, plus 16 is 235.
  return static_cast<uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

// The portable conversion of one chroma row: two picture rows into two luma
// rows and one row of interleaved Cb, Cr. It is the reference the vector
// kernels must match bit for bit. `sums` has room for 3 * (w / 2) values.
void lumaRow(const uint8_t* __restrict src, uint8_t* __restrict dst, int w) {
  for (int x = 0; x < w; ++x) dst[x] = luma709(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
}

// Summing first and converting after keeps both loops simple enough to
// become vector code.
void chromaRow(const uint8_t* __restrict r0, const uint8_t* __restrict r1, uint8_t* __restrict c,
               int16_t* __restrict sums, int pairs) {
  // Three planes of `pairs` sums: blue, then green, then red. Each sum covers a 2 x 2 block, at
  // most 4 * 255 = 1020, so int16 cannot overflow.
  int16_t* sb = sums;
  int16_t* sg = sums + pairs;
  int16_t* sr = sums + 2 * pairs;
  for (int i = 0; i < pairs; ++i) {
    const uint8_t* a = r0 + 8 * i;
    const uint8_t* b = r1 + 8 * i;
    sb[i] = static_cast<int16_t>(a[0] + a[4] + b[0] + b[4]);
    sg[i] = static_cast<int16_t>(a[1] + a[5] + b[1] + b[5]);
    sr[i] = static_cast<int16_t>(a[2] + a[6] + b[2] + b[6]);
  }
  for (int i = 0; i < pairs; ++i) {
    const int b = sb[i], g = sg[i], r = sr[i];
    // Arithmetic shifts floor toward minus infinity.
    c[2 * i] = clamp255(((-26 * r - 87 * g + 112 * b + 512) >> 10) + 128);
    c[2 * i + 1] = clamp255(((112 * r - 102 * g - 10 * b + 512) >> 10) + 128);
  }
}

struct Nv12Rows {
  const uint8_t* r0;
  const uint8_t* r1;
  uint8_t* l0;
  uint8_t* l1;
  uint8_t* c;
  int w;
  int16_t* sums;
};

void nv12Scalar(const Nv12Rows& a) {
  lumaRow(a.r0, a.l0, a.w);
  lumaRow(a.r1, a.l1, a.w);
  // An odd width's last column gets luma but no chroma, since w / 2 counts whole pairs only.
  chromaRow(a.r0, a.r1, a.c, a.sums, a.w / 2);
}

#if defined(__x86_64__)
// The columns from x0 (even) on, for the vector kernels' last few pixels.
void nv12Tail(const Nv12Rows& a, int x0) {
  lumaRow(a.r0 + 4 * x0, a.l0 + x0, a.w - x0);
  lumaRow(a.r1 + 4 * x0, a.l1 + x0, a.w - x0);
  // x0 is even, so pixel column x0 maps to chroma byte x0: each pixel pair fills two bytes, Cb
  // then Cr.
  chromaRow(a.r0 + 4 * x0, a.r1 + 4 * x0, a.c + x0, a.sums, a.w / 2 - x0 / 2);
}

// Both vector kernels work on 16-bit lanes: luma as 47 R + 157 G + 16 B
// with the rounding and the +16 folded into one constant (the sum stays
// below 65536, so unsigned 16-bit arithmetic is exact; 157 does not fit the
// signed bytes of the 8-bit multiply-add, hence no pmaddubsw), chroma with
// pmaddwd, whose pairwise add forms each 2 x 2 block's sum from the two
// rows' column sums. Packing with saturation clamps to 0..255.
constexpr int kLumaBias = 128 + (16 << 8);
constexpr int kChromaBias = 512 + (128 << 10);

// Blue, green and red of 8 pixels as 16-bit lanes.
inline void planes(__m128i lo, __m128i hi, __m128i& b, __m128i& g, __m128i& r) {
  // Each 32-bit pixel holds B in its low byte, then G, then R; shifting by 8 or 16 and masking
  // isolates one channel, and the signed pack to 16 bits never saturates because values stay
  // within 0..255.
  const __m128i m = _mm_set1_epi32(0xFF);
  b = _mm_packs_epi32(_mm_and_si128(lo, m), _mm_and_si128(hi, m));
  g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), m),
                      _mm_and_si128(_mm_srli_epi32(hi, 8), m));
  r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), m),
                      _mm_and_si128(_mm_srli_epi32(hi, 16), m));
}

inline __m128i luma8(__m128i b, __m128i g, __m128i r) {
  __m128i y = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(47)),
                            _mm_mullo_epi16(g, _mm_set1_epi16(157)));
  y = _mm_add_epi16(y, _mm_add_epi16(_mm_slli_epi16(b, 4), _mm_set1_epi16(kLumaBias)));
  // The shift must be logical: the largest sum, 220 * 255 + kLumaBias = 60324, is above 32767 and
  // would turn negative under an arithmetic shift.
  return _mm_srli_epi16(y, 8);
}

// Cb or Cr of the 4 blocks whose column sums (two rows) are sb, sg, sr.
inline __m128i chroma4(__m128i sb, __m128i sg, __m128i sr, int16_t kb, int16_t kg, int16_t kr) {
  // madd multiplies 16-bit lanes and adds neighbouring pairs; lanes 2i and 2i + 1 hold the column
  // sums of one pixel pair, so each 32-bit result covers a whole 2 x 2 block.
  __m128i v =
      _mm_add_epi32(_mm_madd_epi16(sb, _mm_set1_epi16(kb)), _mm_madd_epi16(sg, _mm_set1_epi16(kg)));
  v = _mm_add_epi32(
      v, _mm_add_epi32(_mm_madd_epi16(sr, _mm_set1_epi16(kr)), _mm_set1_epi32(kChromaBias)));
  // Folding 128 << 10 into the bias matches adding 128 after the shift, since a multiple of 1024
  // passes through the floor shift unchanged.
  return _mm_srai_epi32(v, 10);
}

void nv12Sse2(const Nv12Rows& a) {
  int x = 0;
  // Each step covers 16 pixels: per row, two halves of 8 pixels, each loaded as two 16-byte parts,
  // lo and hi.
  for (; x + 16 <= a.w; x += 16) {
    __m128i sb[2], sg[2], sr[2];
    for (int row = 0; row < 2; ++row) {
      const uint8_t* s = (row == 0 ? a.r0 : a.r1) + 4 * x;
      uint8_t* l = (row == 0 ? a.l0 : a.l1) + x;
      __m128i y[2];
      for (int half = 0; half < 2; ++half) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32 * half));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32 * half + 16));
        __m128i b, g, r;
        planes(lo, hi, b, g, r);
        y[half] = luma8(b, g, r);
        if (row == 0) {
          sb[half] = b, sg[half] = g, sr[half] = r;
        } else {
          sb[half] = _mm_add_epi16(sb[half], b);
          sg[half] = _mm_add_epi16(sg[half], g);
          sr[half] = _mm_add_epi16(sr[half], r);
        }
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(l), _mm_packus_epi16(y[0], y[1]));
    }
    const __m128i cb = _mm_packs_epi32(chroma4(sb[0], sg[0], sr[0], 112, -87, -26),
                                       chroma4(sb[1], sg[1], sr[1], 112, -87, -26));
    const __m128i cr = _mm_packs_epi32(chroma4(sb[0], sg[0], sr[0], -10, -102, 112),
                                       chroma4(sb[1], sg[1], sr[1], -10, -102, 112));
    // Unpacking interleaves the Cb and Cr lanes into NV12's Cb, Cr order: 8 blocks make the 16
    // bytes stored at c + x.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a.c + x),
                     _mm_packus_epi16(_mm_unpacklo_epi16(cb, cr), _mm_unpackhi_epi16(cb, cr)));
  }
  if (x < a.w) nv12Tail(a, x);
}

#define VISTREL_AVX2 __attribute__((target("avx2")))

VISTREL_AVX2 inline void planes(__m256i lo, __m256i hi, __m256i& b, __m256i& g, __m256i& r) {
  const __m256i m = _mm256_set1_epi32(0xFF);
  b = _mm256_packs_epi32(_mm256_and_si256(lo, m), _mm256_and_si256(hi, m));
  g = _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(lo, 8), m),
                         _mm256_and_si256(_mm256_srli_epi32(hi, 8), m));
  r = _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(lo, 16), m),
                         _mm256_and_si256(_mm256_srli_epi32(hi, 16), m));
}

VISTREL_AVX2 inline __m256i luma16(__m256i b, __m256i g, __m256i r) {
  __m256i y = _mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(47)),
                               _mm256_mullo_epi16(g, _mm256_set1_epi16(157)));
  y = _mm256_add_epi16(y, _mm256_add_epi16(_mm256_slli_epi16(b, 4), _mm256_set1_epi16(kLumaBias)));
  return _mm256_srli_epi16(y, 8);
}

VISTREL_AVX2 inline __m256i chroma8(__m256i sb, __m256i sg, __m256i sr, int16_t kb, int16_t kg,
                                    int16_t kr) {
  __m256i v = _mm256_add_epi32(_mm256_madd_epi16(sb, _mm256_set1_epi16(kb)),
                               _mm256_madd_epi16(sg, _mm256_set1_epi16(kg)));
  v = _mm256_add_epi32(v, _mm256_add_epi32(_mm256_madd_epi16(sr, _mm256_set1_epi16(kr)),
                                           _mm256_set1_epi32(kChromaBias)));
  return _mm256_srai_epi32(v, 10);
}

// 32 pixels a step. The 256-bit packs work within 128-bit halves, which
// leaves groups of four pixels (luma) or two blocks (chroma) in the order
// 0 2 4 6 1 3 5 7; one permute per store puts them back.
VISTREL_AVX2 void nv12Avx2(const Nv12Rows& a) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  // Each step reads 128 source bytes per row: two halves of 16 pixels, each loaded as 32-byte lo
  // and hi parts.
  for (; x + 32 <= a.w; x += 32) {
    __m256i sb[2], sg[2], sr[2];
    for (int row = 0; row < 2; ++row) {
      const uint8_t* s = (row == 0 ? a.r0 : a.r1) + 4 * x;
      uint8_t* l = (row == 0 ? a.l0 : a.l1) + x;
      __m256i y[2];
      for (int half = 0; half < 2; ++half) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64 * half));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 64 * half + 32));
        __m256i b, g, r;
        planes(lo, hi, b, g, r);
        y[half] = luma16(b, g, r);
        if (row == 0) {
          sb[half] = b, sg[half] = g, sr[half] = r;
        } else {
          sb[half] = _mm256_add_epi16(sb[half], b);
          sg[half] = _mm256_add_epi16(sg[half], g);
          sr[half] = _mm256_add_epi16(sr[half], r);
        }
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(l),
                          _mm256_permutevar8x32_epi32(_mm256_packus_epi16(y[0], y[1]), order));
    }
    const __m256i cb = _mm256_packs_epi32(chroma8(sb[0], sg[0], sr[0], 112, -87, -26),
                                          chroma8(sb[1], sg[1], sr[1], 112, -87, -26));
    const __m256i cr = _mm256_packs_epi32(chroma8(sb[0], sg[0], sr[0], -10, -102, 112),
                                          chroma8(sb[1], sg[1], sr[1], -10, -102, 112));
    const __m256i c =
        _mm256_packus_epi16(_mm256_unpacklo_epi16(cb, cr), _mm256_unpackhi_epi16(cb, cr));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.c + x), _mm256_permutevar8x32_epi32(c, order));
  }
  if (x < a.w) nv12Tail(a, x);
}
#endif

using Nv12Fn = void (*)(const Nv12Rows&);

// Builds without x86-64, and any other value, use the scalar kernel.
Nv12Fn nv12Fn(Nv12Kernel k) {
  switch (k) {
#if defined(__x86_64__)
    case Nv12Kernel::Sse2:
      return nv12Sse2;
    case Nv12Kernel::Avx2:
      return nv12Avx2;
#endif
    default:
      return nv12Scalar;
  }
}

Nv12Kernel bestNv12Kernel() {
  // nv12Kernels lists kernels from narrowest to widest, so the last entry is the widest the
  // processor supports.
  static const Nv12Kernel best = nv12Kernels().back();
  return best;
}

}  // namespace

int defaultWorkerCount() {
  // hardware_concurrency may report 0, which clamps up to 1; 16 hardware threads give 8, capped at
  // maxWorkers.
  int n = static_cast<int>(std::thread::hardware_concurrency()) / 2;
  return std::clamp(n, 1, maxWorkers);
}

int workerCount() { return workers.load(std::memory_order_relaxed); }

void setWorkerCount(int n) {
  workers.store(std::clamp(n, 1, maxWorkers), std::memory_order_relaxed);
}

namespace {

// A packed picture whose every pixel the caller writes.
Bgra allocate(int w, int h) {
  Bgra b;
  if (w <= 0 || h <= 0) return b;
  // The storage is left uninitialized; keep shares ownership of the array through an aliasing
  // pointer, so copies of the Bgra keep it alive.
  std::shared_ptr<uint8_t[]> mem(new uint8_t[static_cast<size_t>(w) * static_cast<size_t>(h) * 4]);
  b.pix = mem.get();
  b.keep = std::shared_ptr<void>(mem, mem.get());
  b.w = w;
  b.h = h;
  b.stride = 4 * w;
  return b;
}

// Opaque black: blue, green, red 0 and alpha 255.
void paintBlack(const Bgra& b) {
  for (int y = 0; y < b.h; ++y) {
    uint8_t* row = b.row(y);
    for (int x = 0; x < b.w; ++x) {
      row[4 * x] = 0;
      row[4 * x + 1] = 0;
      row[4 * x + 2] = 0;
      row[4 * x + 3] = 255;
    }
  }
}

}  // namespace

Bgra Bgra::make(int w, int h) {
  Bgra b = allocate(w, h);
  paintBlack(b);
  return b;
}

Bgra Bgra::sub(const Rect& r) const {
  // A rectangle wholly outside the picture, or a picture without pixels, gives an empty Bgra.
  Rect in = r.intersect(Rect{0, 0, w, h});
  if (in.empty() || pix == nullptr) return Bgra{};
  Bgra s = *this;
  // Only origin and size change: stride stays the parent's, so rows still step over the parent's
  // full width.
  s.pix = pix + static_cast<ptrdiff_t>(in.y0) * stride + 4 * in.x0;
  s.w = in.width();
  s.h = in.height();
  return s;
}

std::pair<int, int> fitSize(int w, int h, int maxW, int maxH) {
  if (w <= 0 || h <= 0) return {0, 0};
  double s = 1.0;
  // Only shrinks, and a limit of 0 or less is no limit: 1920 x 1080 with maxW 1280 gives s = 2/3,
  // so 1280 x 720.
  if (maxW > 0 && maxW < w) s = static_cast<double>(maxW) / w;
  if (maxH > 0 && h * s > maxH) s = static_cast<double>(maxH) / h;
  auto side = [](double v) {
    int n = static_cast<int>(v + 0.5);
    // Sides are rounded, dropped to even and raised to at least 16: a computed 3 becomes 2, then
    // 16, so tiny sides lose the aspect ratio.
    n -= n % 2;
    return n < 16 ? 16 : n;
  };
  return {side(w * s), side(h * s)};
}

namespace {

// The threads that share the row bands with the calling thread. Never
// destroyed: request threads are left running when the program ends and may
// still be inside a band.
WorkerPool& bandPool() {
  static auto* pool = new WorkerPool(maxWorkers - 1);
  return *pool;
}

}  // namespace

void rows(int n, const std::function<void(int y0, int y1)>& band) {
  int k = workerCount();
  if (n < 64 || k == 1) {
    band(0, n);
    return;
  }
  int chunk = (n + k - 1) / k;
  // Bands hold chunk rows each and the last may be shorter: n = 70 with k = 16 gives chunk 5 and
  // 14 bands, fewer than k.
  int parts = (n + chunk - 1) / chunk;
  bandPool().run(parts, [&band, chunk, n](int i) {
    const int y0 = i * chunk;
    band(y0, std::min(y0 + chunk, n));
  });
}

std::vector<Tap> taps(int dst, int src) {
  std::vector<Tap> out(static_cast<size_t>(std::max(dst, 0)));
  for (int x = 0; x < dst; ++x) {
    // p is the source position of destination pixel x's centre, in 1/256 pixel, less half a pixel:
    // scaling 4 down to 2 gives p = 128 and 640, so i0 = 0 and 2 with f = 128.
    int64_t p = ((2 * int64_t(x) + 1) * src * 256) / (2 * int64_t(dst)) - 128;
    // Positions left of the first pixel's centre clamp to it: scaling 2 up to 4 gives p = -64 for
    // x = 0, hence i0 = 0 and f = 0.
    if (p < 0) p = 0;
    Tap t{static_cast<int>(p / 256), 0, static_cast<int>(p % 256)};
    if (t.i0 + 1 < src) {
      t.i1 = t.i0 + 1;
    } else {
      // At the right edge both taps use the last pixel and the fraction is dropped: for 2 up to 4
      // and x = 3, p = 320 gives i0 = i1 = 1.
      t.i1 = src - 1;
      t.f = 0;
    }
    if (t.i0 >= src) t.i0 = src - 1;
    out[static_cast<size_t>(x)] = t;
  }
  return out;
}

namespace {

// A tightly packed picture over memory someone else keeps.
Bgra over(uint8_t* pix, int w, int h) {
  Bgra b;
  b.pix = pix;
  b.w = w;
  b.h = h;
  b.stride = 4 * w;
  return b;
}

// `out` is src.w / 2 x src.h / 2.
void halveInto(const Bgra& src, const Bgra& out) {
  rows(out.h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const uint8_t* a = src.row(2 * y);
      const uint8_t* c = src.row(2 * y + 1);
      uint8_t* d = out.row(y);
      for (int x = 0; x < out.w; ++x) {
        const uint8_t* p = a + 8 * x;
        const uint8_t* q = c + 8 * x;
        for (int ch = 0; ch < 3; ++ch) {
          // The +2 rounds the average of four; an odd last column or row of src is never read.
          d[4 * x + ch] = static_cast<uint8_t>((p[ch] + p[4 + ch] + q[ch] + q[4 + ch] + 2) / 4);
        }
        d[4 * x + 3] = 255;
      }
    }
  });
}

// `src` is not empty.
void bilinearInto(const Bgra& src, const Bgra& out) {
  const int w = out.w;
  std::vector<Tap> cols = taps(w, src.w);
  std::vector<Tap> rowTaps = taps(out.h, src.h);
  rows(out.h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const Tap& ry = rowTaps[static_cast<size_t>(y)];
      const uint8_t* s0 = src.row(ry.i0);
      const uint8_t* s1 = src.row(ry.i1);
      uint8_t* d = out.row(y);
      for (int x = 0; x < w; ++x) {
        const Tap& cx = cols[static_cast<size_t>(x)];
        const uint8_t* a = s0 + 4 * cx.i0;
        const uint8_t* b = s0 + 4 * cx.i1;
        const uint8_t* c = s1 + 4 * cx.i0;
        const uint8_t* e = s1 + 4 * cx.i1;
        for (int ch = 0; ch < 3; ++ch) {
          // Each weight pair sums to 256, so the two passes scale by 65536 before the rounding
          // shift by 16; the largest value, 256 * 65280, fits in int.
          int top = (256 - cx.f) * a[ch] + cx.f * b[ch];
          int bottom = (256 - cx.f) * c[ch] + cx.f * e[ch];
          d[4 * x + ch] = static_cast<uint8_t>(((256 - ry.f) * top + ry.f * bottom + 32768) >> 16);
        }
        d[4 * x + 3] = 255;
      }
    }
  });
}

// The sizes `resize` halves a w0 x h0 picture through on its way to w x h.
std::vector<std::pair<int, int>> halvings(int w0, int h0, int w, int h) {
  std::vector<std::pair<int, int>> out;
  // Stops once another halving would take either side below the target: 1920 x 1080 toward 400 x
  // 300 halves once to 960 x 540, since 540 < 600. The positive-size checks keep a zero size from
  // looping forever.
  while (w0 >= 2 * w && h0 >= 2 * h && w0 > 0 && h0 > 0 && w > 0 && h > 0) {
    w0 /= 2;
    h0 /= 2;
    out.emplace_back(w0, h0);
  }
  return out;
}

}  // namespace

Bgra halve(const Bgra& src) {
  Bgra out = allocate(src.w / 2, src.h / 2);
  if (!out.empty()) halveInto(src, out);
  return out;
}

Bgra bilinear(const Bgra& src, int w, int h) {
  if (src.empty()) return Bgra::make(w, h);
  Bgra out = allocate(w, h);
  if (!out.empty()) bilinearInto(src, out);
  return out;
}

size_t resizeWork(int srcW, int srcH, int w, int h) {
  size_t n = 0;
  // Scratch bytes for resizeInto: every halved size at 4 bytes a pixel, including a last step that
  // may be written straight into out.
  for (auto [hw, hh] : halvings(srcW, srcH, w, h)) n += size_t(hw) * size_t(hh) * 4;
  return n;
}

void resizeInto(const Bgra& src, const Bgra& out, uint8_t* work) {
  if (out.empty()) return;
  if (src.empty()) {
    paintBlack(out);
    return;
  }
  Bgra cur = src;
  const auto steps = halvings(src.w, src.h, out.w, out.h);
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto [hw, hh] = steps[i];
    // A last halving that lands on the size goes straight to `out`.
    Bgra next = i + 1 == steps.size() && hw == out.w && hh == out.h ? out : over(work, hw, hh);
    // work moves past each step's picture even when that step wrote into out, so it matches
    // resizeWork's total.
    work += size_t(hw) * size_t(hh) * 4;
    halveInto(cur, next);
    cur = next;
  }
  if (cur.pix == out.pix) return;
  if (cur.w == out.w && cur.h == out.h) {
    // Strides may differ, hence the row-by-row copy; unlike halving and bilinear, this copy keeps
    // the source's alpha bytes.
    for (int y = 0; y < out.h; ++y) std::memcpy(out.row(y), cur.row(y), size_t(out.w) * 4);
    return;
  }
  bilinearInto(cur, out);
}

Bgra resize(const Bgra& src, int w, int h) {
  Bgra cur = src;
  if (!src.empty()) {
    for (size_t n = halvings(src.w, src.h, w, h).size(); n > 0; --n) cur = halve(cur);
  }
  // With no halving needed and the size already right, src itself is returned and shares its
  // pixels.
  if (cur.w == w && cur.h == h) return cur;
  return bilinear(cur, w, h);
}

std::vector<Nv12Kernel> nv12Kernels() {
  std::vector<Nv12Kernel> out{Nv12Kernel::Scalar};
#if defined(__x86_64__)
  out.push_back(Nv12Kernel::Sse2);  // part of every x86-64 processor
  // __builtin_cpu_supports checks the running processor, so the AVX2 kernel is offered only where
  // it can run.
  if (__builtin_cpu_supports("avx2")) out.push_back(Nv12Kernel::Avx2);
#endif
  return out;
}

const char* kernelName(Nv12Kernel k) {
  switch (k) {
    case Nv12Kernel::Scalar:
      return "scalar";
    case Nv12Kernel::Sse2:
      return "sse2";
    case Nv12Kernel::Avx2:
      return "avx2";
  }
  return "?";
}

void toNV12(const Bgra& src, uint8_t* dst) { toNV12(src, dst, bestNv12Kernel()); }

void toNV12(const Bgra& src, uint8_t* dst, Nv12Kernel kernel) {
  const int w = src.w;
  const int h = src.h;
  uint8_t* luma = dst;
  // dst holds w * h luma bytes, then h / 2 chroma rows of w bytes each, Cb and Cr interleaved; an
  // odd last row of src is not converted.
  uint8_t* chroma = dst + static_cast<ptrdiff_t>(w) * h;
  const Nv12Fn fn = nv12Fn(kernel);
  rows(h / 2, [&](int c0, int c1) {
    // Each band has its own sums buffer because bands may run at the same time on different
    // threads.
    std::vector<int16_t> sums(3 * static_cast<size_t>(w / 2));
    for (int cy = c0; cy < c1; ++cy) {
      uint8_t* l0 = luma + static_cast<ptrdiff_t>(2 * cy) * w;
      fn({src.row(2 * cy), src.row(2 * cy + 1), l0, l0 + w, chroma + static_cast<ptrdiff_t>(cy) * w,
          w, sums.data()});
    }
  });
}

YCbCr toYCbCr(const Bgra& src) {
  YCbCr out;
  out.w = src.w;
  out.h = src.h;
  out.cw = (src.w + 1) / 2;
  out.ch = (src.h + 1) / 2;
  out.y.resize(static_cast<size_t>(out.w) * out.h);
  out.cb.resize(static_cast<size_t>(out.cw) * out.ch);
  out.cr.resize(static_cast<size_t>(out.cw) * out.ch);
  rows(out.ch, [&](int c0, int c1) {
    for (int cy = c0; cy < c1; ++cy) {
      for (int ly = 2 * cy; ly < std::min(2 * cy + 2, src.h); ++ly) {
        const uint8_t* s = src.row(ly);
        uint8_t* d = out.y.data() + static_cast<ptrdiff_t>(ly) * out.w;
        for (int x = 0; x < src.w; ++x) {
          int b = s[4 * x], g = s[4 * x + 1], r = s[4 * x + 2];
          // Full-range luma in 16-bit fixed point: 19595 + 38470 + 7471 = 65536, so white stays
          // 255 and black 0.
          d[x] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
        }
      }
      for (int cx = 0; cx < out.cw; ++cx) {
        int sr = 0, sg = 0, sb = 0, n = 0;
        for (int dy = 0; dy < 2; ++dy) {
          int y = 2 * cy + dy;
          // Blocks on an odd right or bottom edge average only the pixels that exist: in a 3 x 3
          // picture the block at (1, 1) has n = 1.
          if (y >= src.h) continue;
          for (int dx = 0; dx < 2; ++dx) {
            int x = 2 * cx + dx;
            if (x >= src.w) continue;
            const uint8_t* p = src.row(y) + 4 * x;
            sb += p[0];
            sg += p[1];
            sr += p[2];
            ++n;
          }
        }
        int r = sr / n, g = sg / n, b = sb / n;
        size_t at = static_cast<size_t>(cy) * out.cw + cx;
        // Each chroma weight set sums to 0, so a gray pixel gives exactly 128.
        out.cb[at] = clamp255(((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16) + 128);
        out.cr[at] = clamp255(((32768 * r - 27439 * g - 5329 * b + 32768) >> 16) + 128);
      }
    }
  });
  return out;
}

}  // namespace kelvane::vistrel
