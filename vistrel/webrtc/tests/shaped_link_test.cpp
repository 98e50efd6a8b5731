// The estimate against a real shaped link: the peer and the receiver talk on
// loopback through a relay of the test's own, which holds what the peer
// sends to 800 kbit/s with at most 100 ms queued, as a token bucket qdisc
// would, without needing one in the kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "peer.h"
#include "private_network.h"
#include "receiver.h"

namespace kelvane::vistrel::webrtc {
namespace {

using namespace std::chrono_literals;

// An access unit of `bytes` that the packetiser treats as one slice.
Bytes syntheticUnit(size_t bytes, bool key, std::mt19937& rng) {
  Bytes au = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
  for (size_t i = 0; i < bytes; ++i) au.push_back(static_cast<uint8_t>(rng() | 1));
  return au;
}

int loopbackSocket(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

// Two loopback ports: the sender is told the receiver lives at one, the
// receiver that the sender lives at the other. What the sender sends waits
// its turn on a link of `rateBps` and is dropped when it would wait longer
// than `queueUs`; the other way passes at once.
class ShapingRelay {
 public:
  ShapingRelay(double rateBps, int64_t queueUs) : rateBps_(rateBps), queueUs_(queueUs) {
    toSender_ = loopbackSocket(senderFacing_);
    toReceiver_ = loopbackSocket(receiverFacing_);
    if (toSender_ >= 0 && toReceiver_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~ShapingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (toSender_ >= 0) close(toSender_);
    if (toReceiver_ >= 0) close(toReceiver_);
  }
  bool ok() const { return thread_.joinable(); }
  uint16_t senderFacingPort() const { return senderFacing_; }
  uint16_t receiverFacingPort() const { return receiverFacing_; }
  void setEnds(uint16_t senderPort, uint16_t receiverPort) {
    senderPort_ = senderPort;
    receiverPort_ = receiverPort;
  }
  uint64_t dropped() const { return dropped_; }

 private:
  static void sendTo(int fd, uint16_t port, const Bytes& b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    const auto epoch = Clock::now();
    auto nowUs = [&] {
      return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch).count();
    };
    std::deque<std::pair<int64_t, Bytes>> queue;  // departure, datagram
    double linkFreeUs = 0;
    Bytes buf(65536);
    while (!stop_) {
      int waitMs = 20;
      if (!queue.empty())
        waitMs =
            static_cast<int>(std::clamp<int64_t>((queue.front().first - nowUs()) / 1000, 0, 20));
      pollfd fds[2] = {{toSender_, POLLIN, 0}, {toReceiver_, POLLIN, 0}};
      poll(fds, 2, waitMs);
      if (fds[0].revents & POLLIN) {
        const ssize_t n = recv(toSender_, buf.data(), buf.size(), 0);
        const int64_t now = nowUs();
        const double start = std::max(linkFreeUs, static_cast<double>(now));
        if (n <= 0 || !senderPort_ || !receiverPort_) {
        } else if (start - static_cast<double>(now) > static_cast<double>(queueUs_)) {
          ++dropped_;
        } else {
          linkFreeUs = start + static_cast<double>(n) * 8 / rateBps_ * 1e6;
          queue.emplace_back(static_cast<int64_t>(linkFreeUs), Bytes(buf.begin(), buf.begin() + n));
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = recv(toReceiver_, buf.data(), buf.size(), 0);
        if (n > 0 && senderPort_)
          sendTo(toSender_, senderPort_, Bytes(buf.begin(), buf.begin() + n));
      }
      for (const int64_t now = nowUs(); !queue.empty() && queue.front().first <= now;) {
        sendTo(toReceiver_, receiverPort_, queue.front().second);
        queue.pop_front();
      }
    }
  }

  double rateBps_;
  int64_t queueUs_;
  int toSender_ = -1, toReceiver_ = -1;
  uint16_t senderFacing_ = 0, receiverFacing_ = 0;
  std::atomic<uint16_t> senderPort_{0}, receiverPort_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Points every loopback host candidate of `sdp` at `port`; the port it
// named before, 0 when none.
uint16_t redirectCandidates(std::string& sdp, uint16_t port) {
  static const std::regex candidate(R"( 127\.0\.0\.1 (\d+) typ host)");
  std::smatch m;
  if (!std::regex_search(sdp, m, candidate)) return 0;
  const auto before = static_cast<uint16_t>(std::stoi(m[1]));
  sdp = std::regex_replace(sdp, candidate, " 127.0.0.1 " + std::to_string(port) + " typ host");
  return before;
}

TEST(ShapedLink, EstimateFollowsAnEightHundredKilobitLink) {
  REQUIRE_PRIVATE_NETWORK();
  setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  ShapingRelay relay(800'000, 100'000);
  ASSERT_TRUE(relay.ok());
  std::string error;
  auto rx = Receiver::create({}, error);
  ASSERT_TRUE(rx) << error;
  std::string offer = rx->offer();
  const uint16_t receiverPort = redirectCandidates(offer, relay.senderFacingPort());
  ASSERT_NE(receiverPort, 0) << offer;
  PeerRequest r;
  r.sdp = offer;
  auto created = Peer::create(r, {}, {});
  ASSERT_TRUE(created.peer) << created.error;
  std::string answer = created.answer;
  const uint16_t senderPort = redirectCandidates(answer, relay.receiverFacingPort());
  ASSERT_NE(senderPort, 0) << answer;
  relay.setEnds(senderPort, receiverPort);
  ASSERT_TRUE(rx->accept(answer, error)) << error;

  auto& p = *created.peer;
  std::vector<std::pair<double, int64_t>> samples;  // seconds since connected, bit/s
  std::mt19937 rng(7);
  bool first = true;
  std::chrono::steady_clock::time_point connectedAt;
  const auto giveUp = std::chrono::steady_clock::now() + 40s;
  for (int frame = 0; std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(33ms);
    if (!p.connected()) continue;
    if (first) connectedAt = std::chrono::steady_clock::now();
    const size_t bytes = static_cast<size_t>(p.bitrate() / 8 / 30);
    p.write(syntheticUnit(bytes, first, rng), frame * 33'333, first);
    first = false;
    if (++frame % 8 == 0) {
      samples.emplace_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - connectedAt).count(),
          p.bitrate());
      if (samples.back().first > 25) break;
    }
  }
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
      mean, static_cast<long long>(lowest), static_cast<unsigned long long>(relay.dropped()));
  EXPECT_GE(mean, 450'000);
  EXPECT_LE(mean, 950'000);
  EXPECT_LT(lowest, 1'000'000) << "the estimate came down from its start";
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
