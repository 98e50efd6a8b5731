// Capture and encoding figures at 1920x1080 on a private Xvfb server with the
// fake Studio window:
//  1. capture rate and grab time of the window stream;
//  2. x264 milliseconds per picture for each profile on 1 and 2 threads;
//  3. processor time per frame of capture + convert + encode, side by side
//     with ffmpeg's x11grab + libx264 (ultrafast, zerolatency) over the same
//     number of frames of the same window, as a ratio.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capturer.h"
#include "encoder.h"
#include "fake_studio_launcher.h"
#include "image.h"
#include "native/x11_capture.h"
#include "xvfb_server.h"

extern char** environ;

namespace {

using namespace kelvane::vistrel;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kW = 1920;
constexpr int kH = 1080;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double selfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User plus system time of another process, from /proc.
double processCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// A moving scene in NV12, so the encoder has real work.
std::vector<std::vector<uint8_t>> scenes(int count) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    Bgra b = Bgra::make(kW, kH);
    for (int y = 0; y < kH; ++y) {
      uint8_t* row = b.row(y);
      for (int x = 0; x < kW; ++x) {
        row[4 * x] = uint8_t(x + i * 4);
        row[4 * x + 1] = uint8_t((x ^ y) + i);
        row[4 * x + 2] = uint8_t(y * 2 - i * 3);
      }
    }
    std::vector<uint8_t> nv12(size_t(kW) * kH * 3 / 2);
    toNV12(b, nv12.data());
    out.push_back(std::move(nv12));
  }
  return out;
}

void captureRate(uint32_t window) {
  native::X11CaptureSource::Stats stats;
  native::X11CaptureSource source(&stats);
  std::string err;
  auto stream = source.start(window, kW, kH, 30, err);
  if (!stream) {
    std::printf("capture: cannot start: %s\n", err.c_str());
    return;
  }
  int64_t seq = stream->wait(0, 5000);
  auto start = Steady::now();
  int64_t first = seq;
  while (Steady::now() - start < std::chrono::seconds(3)) {
    int64_t r = stream->wait(seq, 500);
    if (r < 0) break;
    if (r > 0) seq = r;
  }
  double took = seconds(Steady::now() - start);
  stream->stop();
  uint64_t grabs = stats.grabs.load();
  std::printf(
      "capture %dx%d: %.1f frames/s over %.1f s; grab %.2f ms average, %.2f ms worst (%llu "
      "grabs)\n",
      kW, kH, double(seq - first) / took, took,
      grabs ? double(stats.grabNs.load()) / double(grabs) / 1e6 : 0.0,
      double(stats.maxGrabNs.load()) / 1e6, static_cast<unsigned long long>(grabs));
}

void encoderSpeed() {
  auto pictures = scenes(30);
  for (const char* profile : {"baseline", "main", "high"}) {
    for (int threads : {1, 2}) {
      auto e = newEncoder(kW, kH, 30, 4000000, profile, threads);
      double total = 0;
      double worst = 0;
      const int n = 90;
      for (int i = 0; i < n; ++i) {
        auto t0 = Steady::now();
        auto units = e->encode(pictures[size_t(i) % pictures.size()].data(), int64_t(i) * 333333,
                               i % 45 == 0);
        double ms = seconds(Steady::now() - t0) * 1000;
        total += ms;
        worst = std::max(worst, ms);
      }
      std::printf("x264 %dx%d %-8s %d thread%s: %.2f ms per picture average, %.2f ms worst\n", kW,
                  kH, profile, threads, threads == 1 ? " " : "s", total / n, worst);
    }
  }
}

struct Run {
  double cpu = 0;     // the pipeline's own process
  double server = 0;  // the X server's share
  int frames = 0;
  double convertMs = 0;  // wall time per frame in toNV12 (ours only)
  double encodeMs = 0;   // wall time per frame in the encoder (ours only)
};

Run ours(uint32_t window, pid_t server, int frames) {
  native::X11CaptureSource source;
  Target t;
  t.found = true;
  t.root = window;
  t.capture = window;
  t.frame = Rect{0, 0, kW, kH};
  t.scale = 1;
  Capturer cap([t] { return t; }, source);
  cap.wantWindow = 1;  // the whole 1920x1080 window, like the grab of the screen area
  auto enc = newEncoder(kW, kH, 30, 2500000, "high");
  std::vector<uint8_t> nv12(size_t(kW) * kH * 3 / 2);
  cap.start();
  SnapshotRef s = cap.await(0, std::chrono::seconds(5));
  Run r;
  double cpu0 = selfCpu();
  double server0 = processCpu(server);
  uint64_t last = s ? s->seq : 0;
  s.reset();
  for (int i = 0; i < frames; ++i) {
    SnapshotRef snap = cap.await(last, std::chrono::seconds(2));
    if (!snap) break;
    last = snap->seq;
    auto t0 = Steady::now();
    toNV12(snap->img, nv12.data());
    snap.reset();
    auto t1 = Steady::now();
    enc->encode(nv12.data(), int64_t(i) * 333333, i == 0);
    r.convertMs += seconds(t1 - t0) * 1000;
    r.encodeMs += seconds(Steady::now() - t1) * 1000;
    ++r.frames;
  }
  if (r.frames > 0) {
    r.convertMs /= r.frames;
    r.encodeMs /= r.frames;
  }
  r.cpu = selfCpu() - cpu0;
  r.server = processCpu(server) - server0;
  cap.close();
  return r;
}

Run theirs(const std::string& display, pid_t server, int frames) {
  std::vector<std::string> args = {"ffmpeg",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-nostdin",
                                   "-f",
                                   "x11grab",
                                   "-framerate",
                                   "30",
                                   "-video_size",
                                   "1920x1080",
                                   "-i",
                                   display + "+20,20",
                                   "-frames:v",
                                   std::to_string(frames),
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-tune",
                                   "zerolatency",
                                   "-f",
                                   "null",
                                   "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run r;
  double server0 = processCpu(server);
  pid_t pid = 0;
  // Its complaints about repeated timestamps of a grab that fell behind
  // would drown the figures.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::printf("ffmpeg: cannot start\n");
    return r;
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.server = processCpu(server) - server0;
  r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.frames = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? frames : 0;
  return r;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  fs::path root = fs::temp_directory_path() / ("vistrel-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "home");
  {
    kelvane::testing::XvfbServer xvfb("2560x1600x24");
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    // The window sits at 20,20: ffmpeg grabs exactly that screen area.
    kelvane::testing::FakeStudio studio((root / "app").string(), xvfb.display(),
                                        (root / "home").string(),
                                        {"--size", "1920x1080", "--fps", "30"});
    uint32_t window = studio.windows()[0];

    std::printf("workers: %d\n", workerCount());
    captureRate(window);
    encoderSpeed();

    const int frames = 150;
    Run a = ours(window, xvfb.pid(), frames);
    Run b = theirs(xvfb.display(), xvfb.pid(), frames);
    if (a.frames == 0 || b.frames == 0) {
      std::printf("side by side: a run failed (vistrel %d frames, ffmpeg %d frames)\n", a.frames,
                  b.frames);
    } else {
      double pa = a.cpu / a.frames * 1000, pb = b.cpu / b.frames * 1000;
      double sa = a.server / a.frames * 1000, sb = b.server / b.frames * 1000;
      std::printf(
          "side by side, %d frames of 1920x1080 (processor time per frame):\n"
          "  vistrel capture+convert+encode (x264 high): %.2f ms (+ X server %.2f ms);\n"
          "    wall time per frame: convert %.2f ms, encode %.2f ms\n"
          "  ffmpeg x11grab + libx264 ultrafast zerolatency: %.2f ms (+ X server %.2f ms)\n"
          "  ratio vistrel/ffmpeg: %.2f (with the X server: %.2f)\n",
          a.frames, pa, sa, a.convertMs, a.encodeMs, pb, sb, pa / pb, (pa + sa) / (pb + sb));
    }
  }
  fs::remove_all(root);
  return 0;
}
