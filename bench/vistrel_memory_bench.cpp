// The capture program's memory while viewers come and go, against the fake
// Studio window. Each cycle: four of our own receivers join (standard and
// hd, 15 and 30 pictures a second), watch for a while with a still every
// 2 s and one recording; two leave by the host's close and two by going
// quiet (their connection fails). Then the program is left idle until it
// stops its capturer, and its resident memory, threads and descriptors are
// printed. An idle program should come back near the same figures after
// every cycle.
// Needs root: it makes a loopback-only network namespace and a private X11
// socket folder of its own. Build in the release preset for real figures.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_studio_launcher.h"
#include "json_line.h"
#include "live_bench_support.h"
#include "receiver.h"
#include "subprocess.h"
#include "xvfb_server.h"

using namespace std::chrono_literals;
using kelvane::vistrel::webrtc::Receiver;
using SteadyClock = std::chrono::steady_clock;

namespace {

using kelvane::bench::ProgramLink;

std::string jsonText(const std::string& s) {
  std::string out;
  kelvane::vistrel::appendJsonString(out, s);
  return out;
}

std::string member(const std::string& line, const std::string& key) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// A number from /proc/PID/status ("VmRSS", "Threads"), or -1.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

int descriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

struct Figures {
  long rssKb;
  long threads;
  int fds;
};

Figures figures(pid_t pid) {
  return {statusField(pid, "VmRSS"), statusField(pid, "Threads"), descriptors(pid)};
}

void print(const char* what, const Figures& f) {
  std::printf("%-10s rss %7.1f MB  threads %3ld  descriptors %3d\n", what, double(f.rssKb) / 1024,
              f.threads, f.fds);
  std::fflush(stdout);
}

// Waits until the program has stopped its capturer `stops` times in all.
bool idle(ProgramLink& link, int stops) {
  const auto until = SteadyClock::now() + 60s;
  while (SteadyClock::now() < until) {
    if (link.logged("capture: stopped after") >= stops) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

bool cycle(ProgramLink& link, int seconds) {
  struct Viewer {
    int fps;
    const char* quality;
  };
  std::vector<std::unique_ptr<Receiver>> rx;
  std::vector<std::string> peers;
  for (const Viewer& v :
       {Viewer{30, "hd"}, Viewer{15, "standard"}, Viewer{30, "standard"}, Viewer{15, "hd"}}) {
    std::string error;
    auto r = Receiver::create({}, error);
    if (!r) {
      std::fprintf(stderr, "no receiver: %s\n", error.c_str());
      return false;
    }
    const std::string reply = link.ask(
        "\"op\":\"offer\",\"sdp\":" + jsonText(r->offer()) + ",\"fps\":" + std::to_string(v.fps) +
        ",\"quality\":\"" + v.quality + "\",\"playout\":\"immediate\",\"ice_servers\":[]");
    if (!r->accept(member(reply, "answer"), error)) {
      std::fprintf(stderr, "no answer: %s %s\n", reply.c_str(), error.c_str());
      return false;
    }
    peers.push_back(member(reply, "peer"));
    rx.push_back(std::move(r));
  }
  const auto start = SteadyClock::now();
  for (int i = 0; SteadyClock::now() - start < std::chrono::seconds(seconds); ++i) {
    const char* area = i % 2 == 0 ? "view" : "window";
    const char* quality = i % 4 < 2 ? "hd" : "standard";
    link.ask(std::string("\"op\":\"frame\",\"area\":\"") + area + "\",\"quality\":\"" + quality +
             "\"");
    if (i == 1) {
      const std::string path = member(link.ask("\"op\":\"record\",\"seconds\":2"), "path");
      if (!path.empty()) std::filesystem::remove(path);
    }
    std::this_thread::sleep_for(2s);
  }
  for (const auto& r : rx) {
    if (r->stats().frames == 0) std::fprintf(stderr, "a viewer got no picture\n");
  }
  link.ask("\"op\":\"close\",\"peer\":" + jsonText(peers[0]));
  link.ask("\"op\":\"close\",\"peer\":" + jsonText(peers[1]));
  // The other two go quiet; the program ends them when their connections fail.
  for (auto& r : rx) r->close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: vistrel_memory_bench PATH-OF-VISTREL [CYCLES] [SECONDS] [DEPTH]\n");
    return 2;
  }
  const int cycles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const int seconds = argc > 3 ? std::max(2, std::atoi(argv[3])) : 10;
  // The display's depth: 24, or 16 or 30, whose pictures are converted.
  const std::string depth = argc > 4 ? argv[4] : "24";
  const auto madeRoot = kelvane::bench::liveBenchRoot("vistrel-memory-bench");
  if (!madeRoot) return 1;
  namespace fs = std::filesystem;
  const fs::path root = *madeRoot;
  fs::create_directories(root / "tmp");
  fs::permissions(root / "tmp", fs::perms::owner_all);
  int status = 0;
  {
    kelvane::testing::XvfbServer xvfb("2560x1600x" + depth);
    kelvane::testing::FakeStudio studio(root.string(), xvfb.display(), (root / "home").string(),
                                        {"--size", "2000x1200"});
    kelvane::testing::Subprocess::Options o;
    o.argv = {argv[1]};
    o.env["DISPLAY"] = xvfb.display();
    o.env["HOME"] = (root / "home").string();
    o.env["TMPDIR"] = (root / "tmp").string();
    kelvane::testing::Subprocess program(o);
    ProgramLink link(program);
    std::printf(
        "capture program on a display of depth %s, idle after each cycle of 4 viewers for %d s "
        "with stills and a recording\n",
        depth.c_str(), seconds);
    link.ask("\"op\":\"warm\"");
    if (!idle(link, 1)) {
      std::fprintf(stderr, "the capturer never stopped\n");
      status = 1;
    }
    print("start", figures(program.pid()));
    for (int c = 1; c <= cycles && status == 0; ++c) {
      if (!cycle(link, seconds) || !idle(link, c + 1)) {
        std::fprintf(stderr, "cycle %d did not end idle\n", c);
        status = 1;
        break;
      }
      print(("cycle " + std::to_string(c)).c_str(), figures(program.pid()));
    }
    program.closeStdin();
    program.wait(10s);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
