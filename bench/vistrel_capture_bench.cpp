// Capture and encoding figures on a private Xvfb server with the fake Studio
// window:
//  1. capture rate and grab time of the window stream at 1920x1080, on
//     displays of depth 24 (read in place) and of depth 16 and 30 (converted
//     by the visual's masks);
//  2. x264 milliseconds per picture for each profile on 1 and 2 threads;
//  3. side by side at 1280x720, 1920x1080 and 2560x1440: the whole
//     process's processor time per picture over 300 pictures at 30 a second,
//     of our pipeline (capture, convert and encode, one encoder thread and
//     one conversion worker, as the program opens them for one viewer) and
//     of exactly `ffmpeg -f x11grab -video_size WxH -framerate 30 -i DISPLAY
//     -frames:v 300 -c:v libx264 -preset ultrafast -tune zerolatency
//     -threads 1 -f null -`, with the ratio per size.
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

void captureRate(uint32_t window, int depth) {
  native::X11CaptureSource::Stats stats;
  native::X11CaptureSource source(&stats);
  std::string err;
  auto stream = source.start(window, kW, kH, 30, err);
  if (!stream) {
    std::printf("capture depth %d: cannot start: %s\n", depth, err.c_str());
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
      "capture %dx%d depth %d: %.1f frames/s over %.1f s; grab %.2f ms average (converting "
      "%.2f ms), %.2f ms worst (%llu grabs)\n",
      kW, kH, depth, double(seq - first) / took, took,
      grabs ? double(stats.grabNs.load()) / double(grabs) / 1e6 : 0.0,
      grabs ? double(stats.convertNs.load()) / double(grabs) / 1e6 : 0.0,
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
  double cpu = 0;     // the whole process
  double server = 0;  // the X server's share
  int frames = 0;
  double convertMs = 0;  // wall time per picture in toNV12 (ours only)
  double encodeMs = 0;   // wall time per picture in the encoder (ours only)
};

// Our pipeline on the whole window, paced at 30 pictures a second from due
// times as the stream loop paces itself.
Run ours(uint32_t window, int w, int h, pid_t server, int frames) {
  native::X11CaptureSource source;
  Target t;
  t.found = true;
  t.root = window;
  t.capture = window;
  t.frame = Rect{0, 0, w, h};
  t.scale = 1;
  setWorkerCount(1);
  Capturer cap([t] { return t; }, source);
  cap.wantWindow = 1;  // the whole window, like the grab of the screen area
  auto enc = newEncoder(w, h, 30, 2500000, "high");
  std::vector<uint8_t> nv12(size_t(w) * size_t(h) * 3 / 2);
  cap.start();
  SnapshotRef s = cap.await(0, std::chrono::seconds(5));
  Run r;
  double cpu0 = selfCpu();
  double server0 = processCpu(server);
  uint64_t last = s ? s->seq : 0;
  s.reset();
  const auto period = std::chrono::nanoseconds(1000000000 / 30);
  auto due = Steady::now();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(due);
    SnapshotRef snap = cap.await(last, std::chrono::seconds(2));
    if (!snap) break;
    // The stream loop's rule: one frame time after the last due time, or
    // after this picture when it came more than a frame time late.
    const auto taken = Steady::now();
    due = due + period <= taken ? taken + period : due + period;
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
  enc->close();
  return r;
}

Run theirs(const std::string& display, int w, int h, pid_t server, int frames) {
  std::vector<std::string> args = {"ffmpeg",
                                   "-f",
                                   "x11grab",
                                   "-video_size",
                                   std::to_string(w) + "x" + std::to_string(h),
                                   "-framerate",
                                   "30",
                                   "-i",
                                   display,
                                   "-frames:v",
                                   std::to_string(frames),
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-tune",
                                   "zerolatency",
                                   "-threads",
                                   "1",
                                   "-f",
                                   "null",
                                   "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Run r;
  double server0 = processCpu(server);
  pid_t pid = 0;
  // Nothing to read on its input, and its progress lines would drown the
  // figures.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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
  std::printf("workers: %d\n", workerCount());
  for (int depth : {24, 16, 30}) {
    kelvane::testing::XvfbServer xvfb("2560x1600x" + std::to_string(depth));
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    kelvane::testing::FakeStudio studio((root / "app").string(), xvfb.display(),
                                        (root / "home").string(),
                                        {"--size", "1920x1080", "--fps", "30"});
    captureRate(studio.windows()[0], depth);
  }
  encoderSpeed();
  const int frames = 300;
  std::printf(
      "side by side, %d pictures at 30 a second, processor time per picture of the whole\n"
      "process (ours: one encoder thread, one conversion worker; aim: ratio <= 0.75):\n",
      frames);
  for (auto [w, h] : {std::pair(1280, 720), std::pair(1920, 1080), std::pair(2560, 1440)}) {
    kelvane::testing::XvfbServer xvfb("2600x1480x24");
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    kelvane::testing::FakeStudio studio(
        (root / "app").string(), xvfb.display(), (root / "home").string(),
        {"--size", std::to_string(w) + "x" + std::to_string(h), "--fps", "30"});
    Run a = ours(studio.windows()[0], w, h, xvfb.pid(), frames);
    Run b = theirs(xvfb.display(), w, h, xvfb.pid(), frames);
    if (a.frames == 0 || b.frames == 0) {
      std::printf("  %dx%d: a run failed (ours %d pictures, ffmpeg %d)\n", w, h, a.frames,
                  b.frames);
      continue;
    }
    double pa = a.cpu / a.frames * 1000, pb = b.cpu / b.frames * 1000;
    double sa = a.server / a.frames * 1000, sb = b.server / b.frames * 1000;
    std::printf(
        "  %dx%d: ours %.2f ms (convert %.2f ms, encode %.2f ms wall; X server %.2f ms), ffmpeg "
        "%.2f ms (X server %.2f ms): ratio %.2f, %s\n",
        w, h, pa, a.convertMs, a.encodeMs, sa, pb, sb, pa / pb,
        pa / pb <= 0.75 ? "met" : "NOT met");
    std::fflush(stdout);
  }
  fs::remove_all(root);
  return 0;
}
