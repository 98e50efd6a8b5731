#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "rect.h"

namespace kelvane::vistrel {

inline constexpr int maxWorkers = 6;
// Number of row bands the image operations split large pictures into
// (1..maxWorkers). The calling thread works on one band; the others go to a
// small pool of threads kept for the program's life.
int workerCount();
void setWorkerCount(int n);
// Half the logical processors, at least 1 and at most 6.
int defaultWorkerCount();

// 8-bit blue, green, red, alpha picture. Copying it copies the description,
// not the pixels; `keep` holds the memory alive when the image owns it.
struct Bgra {
  uint8_t* pix = nullptr;
  int w = 0;
  int h = 0;
  int stride = 0;
  std::shared_ptr<void> keep;

  // A new tightly packed, opaque black image.
  static Bgra make(int w, int h);
  bool empty() const { return pix == nullptr || w <= 0 || h <= 0; }
  uint8_t* row(int y) const { return pix + static_cast<ptrdiff_t>(y) * stride; }
  // The part inside `r` (pixels), sharing the memory; the zero image when
  // `r` misses the picture.
  Bgra sub(const Rect& r) const;
};

// One entry of a bilinear filter table: source indices and the weight of i1
// in 1/256.
struct Tap {
  int i0 = 0;
  int i1 = 0;
  int f = 0;
  bool operator==(const Tap&) const = default;
};

// Planar 4:2:0 YCbCr picture (full range), the input form of JPEG stills.
struct YCbCr {
  int w = 0;
  int h = 0;
  int cw = 0;  // chroma plane width, ceil(w / 2)
  int ch = 0;  // chroma plane height, ceil(h / 2)
  std::vector<uint8_t> y;
  std::vector<uint8_t> cb;
  std::vector<uint8_t> cr;
};

std::pair<int, int> fitSize(int w, int h, int maxW, int maxH);
// Calls band(y0, y1) over row ranges that together cover 0..n once each, in
// parallel for large n.
void rows(int n, const std::function<void(int y0, int y1)>& band);
std::vector<Tap> taps(int dst, int src);
Bgra halve(const Bgra& src);
Bgra bilinear(const Bgra& src, int w, int h);
// May return `src` itself when no scaling is needed.
Bgra resize(const Bgra& src, int w, int h);
// What `resize` gives, written into `out` (of the wanted size) instead of
// new memory; the halving steps on the way use `work`, which holds at least
// resizeWork(src.w, src.h, out.w, out.h) bytes. Pictures that are scaled
// again and again reuse memory this way.
void resizeInto(const Bgra& src, const Bgra& out, uint8_t* work);
size_t resizeWork(int srcW, int srcH, int w, int h);
// BT.709 limited range NV12; `dst` holds at least w * h * 3 / 2 bytes; w and h even.
// Runs the fastest kernel this processor has.
void toNV12(const Bgra& src, uint8_t* dst);
// The conversion's kernels. The portable one is the reference; the vector
// ones give the same bytes.
enum class Nv12Kernel { Scalar, Sse2, Avx2 };
// The kernels this processor runs, slowest (the reference) first.
std::vector<Nv12Kernel> nv12Kernels();
const char* kernelName(Nv12Kernel k);
void toNV12(const Bgra& src, uint8_t* dst, Nv12Kernel kernel);
// JFIF full range, planar 4:2:0.
YCbCr toYCbCr(const Bgra& src);

}  // namespace kelvane::vistrel
