// The estimate against a real shaped link: the peer and the receiver talk on
// loopback through a relay of the test's own, which holds what the peer
// sends to 800 kbit/s with at most 100 ms queued, as a token bucket qdisc
// would, without needing one in the kernel.
// A busy machine must not reach what is measured. Running late, a relay in
// user space wasted the link's rate and queued what the link would have
// passed, then let it out in bursts; late arrival times at the receiver, a
// late source of pictures (which then sends less than the estimate) and a
// late event loop of the peer (whose pacing then leaves in bursts the short
// queue drops) do the same. The estimator reads each as congestion and backs
// off. So the relay takes arrival times from the kernel, and the relay, the
// receiver, the source and the peer's event loop run ahead of ordinary
// threads: the test measures how the estimate follows the link, not how the
// machine schedules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "link_relay.h"
#include "peer.h"
#include "private_network.h"
#include "receiver.h"

namespace kelvane::vistrel::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::LinkRelay;
using testing::redirectCandidates;
using testing::runAhead;

// An access unit of `bytes` that the packetiser treats as one slice.
Bytes syntheticUnit(size_t bytes, bool key, std::mt19937& rng) {
  Bytes au = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  for (size_t i = 0; i < bytes; ++i) au.push_back(static_cast<uint8_t>(rng() | 1));
  return au;
}

// What `make` returns, made on a thread ahead of the machine's load: the
// threads it starts (an event loop) run ahead too.
template <class Make>
auto madeAhead(Make make) {
  decltype(make()) made;
  std::thread([&] {
    runAhead();
    made = make();
  }).join();
  return made;
}

TEST(ShapedLink, EstimateFollowsAnEightHundredKilobitLink) {
  REQUIRE_PRIVATE_NETWORK();
  setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  LinkRelay relay({.rateBps = 800'000, .queueUs = 100'000});
  ASSERT_TRUE(relay.ok());
  std::string error;
  auto rx = madeAhead([&] { return Receiver::create({}, error); });
  ASSERT_TRUE(rx) << error;
  std::string offer = rx->offer();
  const uint16_t receiverPort = redirectCandidates(offer, relay.senderFacingPort());
  ASSERT_NE(receiverPort, 0) << offer;
  PeerRequest r;
  r.sdp = offer;
  auto created = madeAhead([&] { return Peer::create(r, {}, {}); });
  ASSERT_TRUE(created.peer) << created.error;
  std::string answer = created.answer;
  const uint16_t senderPort = redirectCandidates(answer, relay.receiverFacingPort());
  ASSERT_NE(senderPort, 0) << answer;
  relay.setEnds(senderPort, receiverPort);
  ASSERT_TRUE(rx->accept(answer, error)) << error;

  auto& p = *created.peer;
  std::vector<std::pair<double, int64_t>> samples;  // seconds since connected, bit/s
  // Pictures of the estimate's size at 30 a second.
  std::thread([&] {
    runAhead();
    std::mt19937 rng(7);
    const auto giveUp = std::chrono::steady_clock::now() + 40s;
    while (!p.connected() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(10ms);
    const auto connectedAt = std::chrono::steady_clock::now();
    for (int frame = 0; std::chrono::steady_clock::now() < giveUp; ++frame) {
      std::this_thread::sleep_until(connectedAt + frame * 33'333us);
      const size_t bytes = static_cast<size_t>(p.bitrate() / 8 / 30);
      p.write(syntheticUnit(bytes, frame == 0, rng), frame * 33'333, frame == 0);
      if (frame % 8 == 7) {
        samples.emplace_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - connectedAt).count(),
            p.bitrate());
        if (samples.back().first > 25) break;
      }
    }
  }).join();
  p.end("host");
  rx->close();

  double sum = 0;
  int n = 0;
  int64_t lowest = INT64_MAX;
  for (auto [at, bps] : samples) {
    lowest = std::min(lowest, bps);
    if (at < 10) continue;
    sum += static_cast<double>(bps);
    ++n;
  }
  ASSERT_GT(n, 10) << "the stream did not run long enough";
  const double mean = sum / n;
  std::printf(
      "estimate over the shaped link from 10 s: mean %.0f bit/s, lowest %lld; the link dropped "
      "%llu datagrams\n",
      mean, static_cast<long long>(lowest), static_cast<unsigned long long>(relay.stats().dropped));
  EXPECT_GE(mean, 450'000);
  EXPECT_LE(mean, 950'000);
  EXPECT_LT(lowest, 1'000'000) << "the estimate came down from its start";
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
