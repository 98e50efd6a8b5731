// The viewer peer's costs: packetising and protecting one 1080p access unit
// for one viewer, the time from a browser's offer to our answer, and the
// whole sending cost per viewer (packetising once, pacer, protection and the
// network send) of a 1080p30 stream to 1 and 4 viewers whose receivers run
// in a child process, so the figures hold the sending side alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "dtls.h"
#include "h264.h"
#include "media_fixtures.h"
#include "peer.h"
#include "private_network.h"
#include "receiver.h"
#include "rtp.h"
#include "subprocess.h"

namespace {

using namespace kelvane::vistrel::webrtc;

// One 1080p keyframe and one following unit from x264 at 8 Mbit/s.
const std::vector<uint8_t>& unit1080p(bool key) {
  static std::vector<uint8_t> units[2];
  if (units[0].empty()) {
    testing::H264Source source(1920, 1080, 30, "main", 8000);
    bool k = false;
    units[1] = source.next(true, k);
    units[0] = source.next(false, k);
  }
  return units[key ? 1 : 0];
}

void sendCostPerAccessUnit1080p(benchmark::State& state) {
  const auto& au = unit1080p(state.range(0) != 0);
  Bytes key(30, 0x42);
  SrtpSession tx(SrtpProfile::AesCm128HmacSha1_80, key, false);
  uint16_t seq = 0, tw = 0;
  size_t packets = 0;
  for (auto _ : state) {
    auto payloads = packetizeH264(au);
    for (size_t i = 0; i < payloads.size(); ++i) {
      OutPacket p;
      p.payloadType = 116;
      p.marker = i + 1 == payloads.size();
      p.sequence = seq++;
      p.timestamp = 90000;
      p.ssrc = 1;
      p.payload = Payload(std::move(payloads[i]));
      Bytes wire = serializeRtp(p, 4, tw++);
      tx.protectRtp(wire);
      benchmark::DoNotOptimize(wire.data());
      ++packets;
    }
  }
  state.counters["bytes_per_unit"] = static_cast<double>(au.size());
  state.counters["packets_per_unit"] =
      benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
}
BENCHMARK(sendCostPerAccessUnit1080p)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("keyframe")
    ->Unit(benchmark::kMicrosecond);

// Needs a network namespace of its own (root): gathering happens on loopback.
void offerToAnswer(benchmark::State& state) {
  std::string error;
  auto rx = Receiver::create({}, error);
  if (!rx) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string offer = rx->offer();
  for (auto _ : state) {
    PeerRequest r;
    r.sdp = offer;
    auto created = Peer::create(r, {}, {});
    if (!created.peer) {
      state.SkipWithError(created.error.c_str());
      return;
    }
    benchmark::DoNotOptimize(created.answer.data());
    state.PauseTiming();
    created.peer->end("host");
    created.peer.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(offerToAnswer)->Unit(benchmark::kMillisecond)->Iterations(20);

// SDP on one line: CRLF as a tab.
std::string oneLine(std::string s) {
  for (size_t at; (at = s.find("\r\n")) != std::string::npos;) s.replace(at, 2, "\t");
  return s;
}
std::string sdpOf(std::string s) {
  for (size_t at; (at = s.find('\t')) != std::string::npos;) s.replace(at, 1, "\r\n");
  return s;
}

// The child: `n` receivers; offers out, answers in, then it receives until
// its input ends and prints the pictures each one got.
int receivers(int n) {
  std::vector<std::unique_ptr<Receiver>> rx;
  for (int i = 0; i < n; ++i) {
    std::string error;
    auto r = Receiver::create({}, error);
    if (!r) {
      std::cerr << "receiver: " << error << "\n";
      return 1;
    }
    std::cout << oneLine(r->offer()) << std::endl;
    rx.push_back(std::move(r));
  }
  for (auto& r : rx) {
    std::string answer, error;
    if (!std::getline(std::cin, answer) || !r->accept(sdpOf(answer), error)) {
      std::cerr << "receiver: " << error << "\n";
      return 1;
    }
  }
  std::string rest;
  while (std::getline(std::cin, rest)) {
  }
  for (auto& r : rx) std::cout << r->stats().frames << " ";
  std::cout << std::endl;
  for (auto& r : rx) r->close();
  return 0;
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct ViewerRun {
  double cpuPercent = 0;  // of one core, this process
  double kbps = 0;        // encoded rate sent to each viewer
  double packets = 0;     // per second and viewer
  double wakes = 0;       // pacer ticks per second and viewer
  std::string frames;     // pictures each receiver completed
};

// Streams pre-encoded 1080p30 units to `n` viewers the way the stream loop
// does: one shared packetisation per unit, then each viewer's write.
std::optional<ViewerRun> streamTo(int n, const std::vector<std::vector<uint8_t>>& units,
                                  std::chrono::seconds warmUp, std::chrono::seconds measured) {
  using namespace std::chrono;
  kelvane::testing::Subprocess::Options o;
  o.argv = {"/proc/self/exe", "--receivers", std::to_string(n)};
  kelvane::testing::Subprocess child(o);
  std::vector<std::shared_ptr<Peer>> peers;
  std::atomic<int> keyRequests{0};
  for (int i = 0; i < n; ++i) {
    auto offer = child.readLine(10s);
    if (!offer) {
      std::cerr << "no offer: " << child.stderrText() << "\n";
      return std::nullopt;
    }
    PeerRequest r;
    r.sdp = sdpOf(*offer);
    r.fps = 30;
    r.quality = "hd";
    auto created = Peer::create(r, [&keyRequests] { keyRequests.fetch_add(1); }, {});
    if (!created.peer) {
      std::cerr << "no peer: " << created.error << "\n";
      return std::nullopt;
    }
    peers.push_back(created.peer);
    child.write(oneLine(created.answer) + "\n");
  }
  const auto until = steady_clock::now() + 10s;
  for (auto& p : peers)
    while (!p->connected() && steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  size_t bytes = 0;
  double cpu0 = 0;
  auto start = steady_clock::now(), measuring = start + warmUp, end = measuring + measured;
  bool started = false;
  Peer::Stats stats0;
  auto total = [&peers] {
    Peer::Stats t;
    for (auto& p : peers) {
      t.packets += p->stats().packets;
      t.pacerWakes += p->stats().pacerWakes;
    }
    return t;
  };
  size_t next = 0;
  int handled = 0;
  for (int64_t i = 0;; ++i) {
    const auto due = start + microseconds(i * 1'000'000 / 30);
    std::this_thread::sleep_until(due);
    if (!started && due >= measuring) {
      started = true;
      cpu0 = processCpuSeconds();
      stats0 = total();
      bytes = 0;
    }
    if (due >= end) break;
    // A keyframe request restarts the sequence at its keyframe.
    if (keyRequests.load() != handled) {
      handled = keyRequests.load();
      next = 0;
    }
    const auto& au = units[next];
    next = (next + 1) % units.size();
    SharedPayloads shared;
    for (auto& p : peers) p->write(au, i * 1'000'000 / 30, &au == &units[0], shared);
    bytes += au.size();
  }
  ViewerRun run;
  run.cpuPercent = (processCpuSeconds() - cpu0) / duration<double>(measured).count() * 100;
  const double seconds = duration<double>(measured).count();
  run.kbps = static_cast<double>(bytes) * 8 / 1000 / seconds;
  if (n > 0) {
    const Peer::Stats stats1 = total();
    run.packets = static_cast<double>(stats1.packets - stats0.packets) / seconds / n;
    run.wakes = static_cast<double>(stats1.pacerWakes - stats0.pacerWakes) / seconds / n;
  }
  child.closeStdin();
  run.frames = child.readLine(10s).value_or("?");
  for (auto& p : peers) p->end("host");
  child.wait(10s);
  return run;
}

void perViewerCost() {
  // A keyframe and two seconds of pictures from x264 at 2.5 Mbit/s.
  std::vector<std::vector<uint8_t>> units;
  {
    testing::H264Source source(1920, 1080, 30, "high", 2500);
    for (int i = 0; i < 60; ++i) {
      bool key = false;
      units.push_back(source.next(i == 0, key));
    }
  }
  std::printf("\nSending 1080p30 to viewers (process CPU, receivers in another process)\n");
  std::map<int, double> cpu;
  for (int n : {0, 1, 4}) {
    auto run = streamTo(n, units, std::chrono::seconds(3), std::chrono::seconds(6));
    if (!run) {
      std::printf("  %d viewers: could not be set up\n", n);
      return;
    }
    cpu[n] = run->cpuPercent;
    std::printf(
        "  %d viewers: %.2f%% of a core; each viewer %.0f kbit/s, %.0f packets/s, %.0f pacer "
        "wakes/s; pictures received: %s\n",
        n, run->cpuPercent, run->kbps, run->packets, run->wakes, run->frames.c_str());
  }
  std::printf("  first viewer: %.2f%% of a core\n", cpu[1] - cpu[0]);
  std::printf("  each extra viewer: %.2f%% of a core (aim: at most 1%%)\n", (cpu[4] - cpu[1]) / 3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--receivers") return receivers(std::atoi(argv[2]));
  const bool network = kelvane::testing::enterPrivateNetwork(false);
  if (network) setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (network)
    perViewerCost();
  else
    std::printf("per-viewer cost: needs a network namespace of its own (run as root)\n");
  return 0;
}
