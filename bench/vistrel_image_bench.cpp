// Colour conversion and scaling of captured pictures, per worker count:
// toNV12 at 1920x1080 and a 3840x2160 to 1920x1080 resize.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "image.h"

namespace {

using kelvane::vistrel::Bgra;

Bgra pattern(int w, int h) {
  Bgra img = Bgra::make(w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.row(y);
    for (int x = 0; x < w; ++x) {
      row[4 * x] = static_cast<uint8_t>(x * 7 + y * 3);
      row[4 * x + 1] = static_cast<uint8_t>(x ^ y);
      row[4 * x + 2] = static_cast<uint8_t>((x + y) * 11);
      row[4 * x + 3] = 255;
    }
  }
  return img;
}

void toNV12At1080p(benchmark::State& state) {
  kelvane::vistrel::setWorkerCount(static_cast<int>(state.range(0)));
  Bgra src = pattern(1920, 1080);
  std::vector<uint8_t> nv12(size_t(1920) * 1080 * 3 / 2);
  for (auto _ : state) {
    kelvane::vistrel::toNV12(src, nv12.data());
    benchmark::DoNotOptimize(nv12.data());
  }
  state.counters["workers"] = static_cast<double>(state.range(0));
}

void resize4kTo1080p(benchmark::State& state) {
  kelvane::vistrel::setWorkerCount(static_cast<int>(state.range(0)));
  Bgra src = pattern(3840, 2160);
  for (auto _ : state) {
    Bgra out = kelvane::vistrel::resize(src, 1920, 1080);
    benchmark::DoNotOptimize(out.pix);
  }
  state.counters["workers"] = static_cast<double>(state.range(0));
}

void toYCbCrAt1080p(benchmark::State& state) {
  kelvane::vistrel::setWorkerCount(static_cast<int>(state.range(0)));
  Bgra src = pattern(1920, 1080);
  for (auto _ : state) {
    auto out = kelvane::vistrel::toYCbCr(src);
    benchmark::DoNotOptimize(out.y.data());
  }
}

BENCHMARK(toNV12At1080p)->DenseRange(1, 6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(resize4kTo1080p)->DenseRange(1, 6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(toYCbCrAt1080p)->DenseRange(1, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
