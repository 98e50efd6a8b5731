// The viewer peer's costs: packetising and protecting one 1080p access unit
// for one viewer, and the time from a browser's offer to our answer.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "dtls.h"
#include "h264.h"
#include "media_fixtures.h"
#include "peer.h"
#include "private_network.h"
#include "receiver.h"
#include "rtp.h"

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
      p.payload = std::move(payloads[i]);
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

}  // namespace

int main(int argc, char** argv) {
  if (kelvane::testing::enterPrivateNetwork(false)) setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
