// Colour conversion and scaling of captured pictures, per worker count:
// toNV12 at 1920x1080 with each kernel, a 3840x2160 to 1920x1080 resize and
// the JPEG form. "Time" is the wall time of one conversion, "CPU" the whole
// process's processor time for it (every band's thread counted).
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
  const auto kernel = static_cast<kelvane::vistrel::Nv12Kernel>(state.range(1));
  state.SetLabel(kelvane::vistrel::kernelName(kernel));
  Bgra src = pattern(1920, 1080);
  std::vector<uint8_t> nv12(size_t(1920) * 1080 * 3 / 2);
  for (auto _ : state) {
    kelvane::vistrel::toNV12(src, nv12.data(), kernel);
    benchmark::DoNotOptimize(nv12.data());
  }
}

void toNV12Args(benchmark::internal::Benchmark* b) {
  for (auto k : kelvane::vistrel::nv12Kernels())
    for (int workers = 1; workers <= 6; ++workers) b->Args({workers, static_cast<int64_t>(k)});
  b->ArgNames({"workers", "kernel"});
}

void resize4kTo1080p(benchmark::State& state) {
  kelvane::vistrel::setWorkerCount(static_cast<int>(state.range(0)));
  Bgra src = pattern(3840, 2160);
  for (auto _ : state) {
    Bgra out = kelvane::vistrel::resize(src, 1920, 1080);
    benchmark::DoNotOptimize(out.pix);
  }
}

void toYCbCrAt1080p(benchmark::State& state) {
  kelvane::vistrel::setWorkerCount(static_cast<int>(state.range(0)));
  Bgra src = pattern(1920, 1080);
  for (auto _ : state) {
    auto out = kelvane::vistrel::toYCbCr(src);
    benchmark::DoNotOptimize(out.y.data());
  }
}

BENCHMARK(toNV12At1080p)
    ->Apply(toNV12Args)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(resize4kTo1080p)
    ->DenseRange(1, 6)
    ->ArgName("workers")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(toYCbCrAt1080p)
    ->DenseRange(1, 6)
    ->ArgName("workers")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
