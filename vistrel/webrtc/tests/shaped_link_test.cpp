// The estimate against a real shaped link: the peer sits in a namespace of
// its own joined to the receiver's by a veth pair whose sending side a token
// bucket holds to 800 kbit/s.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "peer.h"
#include "private_network.h"
#include "receiver.h"

namespace kelvane::vistrel::webrtc {
namespace {

using namespace std::chrono_literals;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// An access unit of `bytes` that the packetiser treats as one slice.
Bytes syntheticUnit(size_t bytes, bool key, std::mt19937& rng) {
  Bytes au = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  for (size_t i = 0; i < bytes; ++i) au.push_back(static_cast<uint8_t>(rng() | 1));
  return au;
}

TEST(ShapedLink, EstimateFollowsAnEightHundredKilobitLink) {
  REQUIRE_PRIVATE_NETWORK();
  if (!run("command -v tc >/dev/null")) GTEST_SKIP() << "tc is not installed";
  const std::string self = std::to_string(getpid());

  std::promise<bool> linkReady;
  std::promise<std::string> offerReady, answerReady;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::pair<double, int64_t>> samples;  // seconds since connected, bit/s

  // The sender lives in a namespace of its own for the whole test; the
  // receiver stays in this one. Sockets belong to the namespace they are
  // made in.
  std::thread sender([&] {
    if (unshare(CLONE_NEWNET) != 0 ||
        !run("ip link set lo up && ip link add vs type veth peer name vr netns " + self +
             " && ip addr add 10.77.0.1/24 dev vs && ip link set vs up && "
             "tc qdisc add dev vs root tbf rate 800kbit burst 4kb latency 100ms")) {
      linkReady.set_value(false);
      return;
    }
    linkReady.set_value(true);
    auto offerFuture = offerReady.get_future();
    if (offerFuture.wait_for(10s) != std::future_status::ready) return;
    PeerRequest r;
    r.sdp = offerFuture.get();
    setenv("VISTREL_ICE_ADDRESSES", "10.77.0.1", 1);
    auto created = Peer::create(r, {}, {});
    answerReady.set_value(created.peer ? created.answer : "error: " + created.error);
    if (!created.peer) return;
    std::mt19937 rng(7);
    bool first = true;
    std::chrono::steady_clock::time_point connectedAt;
    int frame = 0;
    while (!stop) {
      auto& p = *created.peer;
      if (p.connected()) {
        if (first) connectedAt = std::chrono::steady_clock::now();
        const size_t bytes = static_cast<size_t>(p.bitrate() / 8 / 30);
        p.write(syntheticUnit(bytes, first, rng), frame * 33'333, first);
        first = false;
        ++frame;
        if (frame % 8 == 0) {
          std::lock_guard lock(mu);
          samples.emplace_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - connectedAt).count(),
              p.bitrate());
        }
      }
      std::this_thread::sleep_for(33ms);
    }
    created.peer->end("host");
  });

  auto linkFuture = linkReady.get_future();
  if (!linkFuture.get()) {
    sender.join();
    GTEST_SKIP() << "could not build the shaped link";
  }
  bool ok = run("ip addr add 10.77.0.2/24 dev vr && ip link set vr up");
  std::string error;
  setenv("VISTREL_ICE_ADDRESSES", "10.77.0.2", 1);
  auto rx = ok ? Receiver::create({}, error) : nullptr;
  offerReady.set_value(rx ? rx->offer() : std::string("v=0\r\n"));
  const std::string answer = answerReady.get_future().get();
  setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  if (rx && answer.rfind("v=0", 0) == 0) ok = rx->accept(answer, error);
  if (ok && rx) {
    rx->waitFor(
        [&] {
          std::lock_guard lock(mu);
          return !samples.empty() && samples.back().first > 25;
        },
        40s);
  }
  stop = true;
  sender.join();
  ASSERT_TRUE(rx) << error;
  ASSERT_EQ(answer.rfind("v=0", 0), 0u) << answer;
  ASSERT_TRUE(ok) << error;

  std::lock_guard lock(mu);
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
  std::printf("estimate over the shaped link from 10 s: mean %.0f bit/s, lowest %lld\n", mean,
              static_cast<long long>(lowest));
  EXPECT_GE(mean, 450'000);
  EXPECT_LE(mean, 950'000);
  EXPECT_LT(lowest, 1'000'000) << "the estimate came down from its start";
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
