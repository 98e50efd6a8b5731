#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace kelvane::vistrel::webrtc::testing {

// A link of the test's own between a sender and a receiver on loopback: each
// side is told the other lives at one of the relay's two ports. What the
// sender sends may be held to a rate with a bounded queue (tail drop); both
// ways may be delayed with jitter (packets overtake each other), lose
// datagrams at random, or stop altogether.
// The relay runs ahead of ordinary threads (`runAhead`), and a datagram's
// arrival is the kernel's receive time, so a relay thread that still runs
// late on a busy machine neither wastes the link's rate nor queues what the
// link would have passed.
class LinkRelay {
 public:
  struct Conditions {
    double rateBps = 0;         // toward the receiver; 0 for no limit
    int64_t queueUs = 100'000;  // the longest a datagram waits for the rate
    int64_t delayUs = 0;        // one way, each way
    int64_t jitterUs = 0;       // the delay varies by up to this either way
    double loss = 0;            // each way
    bool down = false;          // nothing crosses, either way
  };
  struct Stats {
    uint64_t dropped = 0;    // by the rate's queue
    uint64_t sentBytes = 0;  // datagrams from the sender, whatever the link did to them
    uint64_t rtpPackets = 0;
    uint64_t copies = 0;  // RTP packets whose sequence number came before
    int maxCopies = 0;    // of one RTP sequence number, as the sender sent them
  };

  explicit LinkRelay(Conditions conditions, unsigned seed = 1);
  ~LinkRelay();
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  bool ok() const { return thread_.joinable(); }
  // Where the sender sends (the receiver's address in its eyes), and where
  // the receiver sends.
  uint16_t senderFacingPort() const { return senderFacing_; }
  uint16_t receiverFacingPort() const { return receiverFacing_; }
  // The two ends' own ports; nothing is relayed before both are known.
  void setEnds(uint16_t senderPort, uint16_t receiverPort);
  // New conditions from now on; what is on its way keeps its times.
  void set(const Conditions& conditions);
  Stats stats() const;

 private:
  void run();

  mutable std::mutex mu_;
  Conditions conditions_;
  Stats stats_;
  std::array<uint8_t, 65536> copies_{};
  std::mt19937 rng_;
  int toSender_ = -1, toReceiver_ = -1;
  uint16_t senderFacing_ = 0, receiverFacing_ = 0;
  std::atomic<uint16_t> senderPort_{0}, receiverPort_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Puts the calling thread ahead of ordinary ones (first-in, first-out real
// time scheduling) where the process may; threads it starts inherit that.
// For stand-ins of what lies outside this machine (a link, a browser on
// another computer), so the machine's own load does not reach them.
void runAhead();

// Points every loopback UDP host candidate of `sdp` at `port`; the port the
// first one named before, 0 when none.
uint16_t redirectCandidates(std::string& sdp, uint16_t port);

}  // namespace kelvane::vistrel::webrtc::testing
