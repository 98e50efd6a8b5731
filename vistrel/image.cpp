#include "image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "worker_pool.h"

namespace kelvane::vistrel {

namespace {

std::atomic<int> workers{defaultWorkerCount()};

inline uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// BT.709 limited-range luma, always 16..235.
inline uint8_t luma709(int r, int g, int b) {
  return static_cast<uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

void lumaRow(const uint8_t* __restrict src, uint8_t* __restrict dst, int w) {
  for (int x = 0; x < w; ++x) dst[x] = luma709(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
}

// One row of interleaved Cb, Cr from two picture rows; `sums` has room for
// 3 * pairs values. Summing first and converting after keeps both loops
// simple enough to become vector code.
void chromaRow(const uint8_t* __restrict r0, const uint8_t* __restrict r1, uint8_t* __restrict c,
               int16_t* __restrict sums, int pairs) {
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

}  // namespace

int defaultWorkerCount() {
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
  std::shared_ptr<uint8_t[]> mem(new uint8_t[static_cast<size_t>(w) * static_cast<size_t>(h) * 4]);
  b.pix = mem.get();
  b.keep = std::shared_ptr<void>(mem, mem.get());
  b.w = w;
  b.h = h;
  b.stride = 4 * w;
  return b;
}

}  // namespace

Bgra Bgra::make(int w, int h) {
  Bgra b = allocate(w, h);
  // Opaque black: blue, green, red 0 and alpha 255.
  for (int y = 0; y < b.h; ++y) {
    uint8_t* row = b.row(y);
    for (int x = 0; x < w; ++x) {
      row[4 * x] = 0;
      row[4 * x + 1] = 0;
      row[4 * x + 2] = 0;
      row[4 * x + 3] = 255;
    }
  }
  return b;
}

Bgra Bgra::sub(const Rect& r) const {
  Rect in = r.intersect(Rect{0, 0, w, h});
  if (in.empty() || pix == nullptr) return Bgra{};
  Bgra s = *this;
  s.pix = pix + static_cast<ptrdiff_t>(in.y0) * stride + 4 * in.x0;
  s.w = in.width();
  s.h = in.height();
  return s;
}

std::pair<int, int> fitSize(int w, int h, int maxW, int maxH) {
  if (w <= 0 || h <= 0) return {0, 0};
  double s = 1.0;
  if (maxW > 0 && maxW < w) s = static_cast<double>(maxW) / w;
  if (maxH > 0 && h * s > maxH) s = static_cast<double>(maxH) / h;
  auto side = [](double v) {
    int n = static_cast<int>(v + 0.5);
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
  int parts = (n + chunk - 1) / chunk;
  bandPool().run(parts, [&band, chunk, n](int i) {
    const int y0 = i * chunk;
    band(y0, std::min(y0 + chunk, n));
  });
}

std::vector<Tap> taps(int dst, int src) {
  std::vector<Tap> out(static_cast<size_t>(std::max(dst, 0)));
  for (int x = 0; x < dst; ++x) {
    int64_t p = ((2 * int64_t(x) + 1) * src * 256) / (2 * int64_t(dst)) - 128;
    if (p < 0) p = 0;
    Tap t{static_cast<int>(p / 256), 0, static_cast<int>(p % 256)};
    if (t.i0 + 1 < src) {
      t.i1 = t.i0 + 1;
    } else {
      t.i1 = src - 1;
      t.f = 0;
    }
    if (t.i0 >= src) t.i0 = src - 1;
    out[static_cast<size_t>(x)] = t;
  }
  return out;
}

Bgra halve(const Bgra& src) {
  Bgra out = allocate(src.w / 2, src.h / 2);
  if (out.empty()) return out;
  rows(out.h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const uint8_t* a = src.row(2 * y);
      const uint8_t* c = src.row(2 * y + 1);
      uint8_t* d = out.row(y);
      for (int x = 0; x < out.w; ++x) {
        const uint8_t* p = a + 8 * x;
        const uint8_t* q = c + 8 * x;
        for (int ch = 0; ch < 3; ++ch) {
          d[4 * x + ch] = static_cast<uint8_t>((p[ch] + p[4 + ch] + q[ch] + q[4 + ch] + 2) / 4);
        }
        d[4 * x + 3] = 255;
      }
    }
  });
  return out;
}

Bgra bilinear(const Bgra& src, int w, int h) {
  if (src.empty()) return Bgra::make(w, h);
  Bgra out = allocate(w, h);
  if (out.empty()) return out;
  std::vector<Tap> cols = taps(w, src.w);
  std::vector<Tap> rowTaps = taps(h, src.h);
  rows(h, [&](int y0, int y1) {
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
          int top = (256 - cx.f) * a[ch] + cx.f * b[ch];
          int bottom = (256 - cx.f) * c[ch] + cx.f * e[ch];
          d[4 * x + ch] = static_cast<uint8_t>(((256 - ry.f) * top + ry.f * bottom + 32768) >> 16);
        }
        d[4 * x + 3] = 255;
      }
    }
  });
  return out;
}

Bgra resize(const Bgra& src, int w, int h) {
  Bgra cur = src;
  while (cur.w >= 2 * w && cur.h >= 2 * h && !cur.empty() && w > 0 && h > 0) cur = halve(cur);
  if (cur.w == w && cur.h == h) return cur;
  return bilinear(cur, w, h);
}

void toNV12(const Bgra& src, uint8_t* dst) {
  const int w = src.w;
  const int h = src.h;
  uint8_t* luma = dst;
  uint8_t* chroma = dst + static_cast<ptrdiff_t>(w) * h;
  rows(h / 2, [&](int c0, int c1) {
    std::vector<int16_t> sums(3 * static_cast<size_t>(w / 2));
    for (int cy = c0; cy < c1; ++cy) {
      const uint8_t* r0 = src.row(2 * cy);
      const uint8_t* r1 = src.row(2 * cy + 1);
      uint8_t* l0 = luma + static_cast<ptrdiff_t>(2 * cy) * w;
      uint8_t* l1 = l0 + w;
      uint8_t* c = chroma + static_cast<ptrdiff_t>(cy) * w;
      // Luma and chroma in separate simple loops: the compiler turns each
      // into vector code, which the interleaved form kept it from.
      lumaRow(r0, l0, w);
      lumaRow(r1, l1, w);
      chromaRow(r0, r1, c, sums.data(), w / 2);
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
          d[x] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
        }
      }
      for (int cx = 0; cx < out.cw; ++cx) {
        int sr = 0, sg = 0, sb = 0, n = 0;
        for (int dy = 0; dy < 2; ++dy) {
          int y = 2 * cy + dy;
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
        out.cb[at] = clamp255(((-11059 * r - 21709 * g + 32768 * b + 32768) >> 16) + 128);
        out.cr[at] = clamp255(((32768 * r - 27439 * g - 5329 * b + 32768) >> 16) + 128);
      }
    }
  });
  return out;
}

}  // namespace kelvane::vistrel
