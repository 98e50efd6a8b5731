#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "rtcp.h"
#include "rtp.h"

namespace kelvane::vistrel::webrtc {

// Send-side bandwidth estimation from transport-wide feedback: a delay-based
// part (inter-group delay variation, trendline, adaptive over-use threshold,
// AIMD) and a loss-based part, the target being the smaller, within bounds.
// Clock-free: every instant is a parameter in microseconds.
class BandwidthEstimator {
 public:
  enum class Usage { Normal, Overusing, Underusing };

  BandwidthEstimator(int64_t initialBps, int64_t minBps, int64_t maxBps);

  // Every RTP packet as it leaves, with its transport-wide number.
  void onSent(uint16_t sequence, int64_t sendUs, size_t size);
  void onFeedback(const TransportFeedback& f, int64_t nowUs);

  int64_t target() const { return target_; }
  Usage usage() const { return usage_; }
  int64_t rttUs() const { return rttUs_; }
  int64_t lostPackets() const { return lostTotal_; }

 private:
  struct Sent {
    int64_t sequence = -1;
    int64_t sendUs = 0;
    size_t size = 0;
    uint8_t state = 0;  // 0 sent, 1 reported lost, 2 received
  };
  struct Result {
    int64_t sendUs, arrivalUs;
    size_t size;
  };
  struct Group {
    int64_t firstSend = 0, send = 0, firstArrival = 0, complete = 0;
    bool valid = false;
  };
  void group(const Result& r);
  void trend(double sendDeltaMs, double arrivalDeltaMs, int64_t arrivalUs);
  void rateControl(int64_t nowUs);
  void lossControl(int64_t nowUs);
  void resetDelay();

  int64_t minBps_, maxBps_;
  std::vector<Sent> history_;
  int64_t highestSent_ = -1;
  bool haveRef_ = false;
  uint32_t lastRef_ = 0;
  int64_t refUnwrapped_ = 0;
  int64_t lastFeedbackUs_ = -1;

  // Round trip.
  std::deque<int64_t> rtts_;
  int64_t rttUs_ = 200'000;

  // Acknowledged rate over the last 500 ms of arrivals.
  std::deque<std::pair<int64_t, size_t>> acked_;
  int64_t ackedBytes_ = 0;
  int64_t firstArrivalUs_ = -1;
  int64_t ackedBps_ = -1;

  // Grouping and trendline.
  Group current_, previous_;
  int negativeDeltas_ = 0;
  int64_t trendStartUs_ = -1;
  int n_ = 0;
  double acc_ = 0, smooth_ = 0, slope_ = 0, prevSlope_ = 0;
  std::deque<std::pair<double, double>> points_;
  double threshold_ = 12.5;
  int64_t thresholdUpdateUs_ = -1;
  double overuseMs_ = -1;
  int overuseCount_ = 0;
  Usage usage_ = Usage::Normal;

  // AIMD.
  enum class RateState { Hold, Increase, Decrease } rateState_ = RateState::Hold;
  double delayBps_;
  int64_t lastChangeUs_ = -1;
  int64_t lastHalvingUs_ = -1;
  double capacityKbps_ = -1, capacityVar_ = 0.4;

  // Loss.
  double lossBps_;
  int64_t expected_ = 0, lost_ = 0, lostTotal_ = 0;
  int64_t lossWindowStartUs_ = -1, lastLossDecreaseUs_ = -1, lastLossUpdateUs_ = -1;
  double lastLossFraction_ = 0;

  int64_t target_;
};

// Spreads packets over time at 2.5 × the target, retransmissions first, in
// ticks of `kTickUs`. The budget carries debt but no credit, so an idle
// spell never turns into a burst. Bounded: beyond `maxQueueBytes` the queue
// is flushed and the caller told to ask for a keyframe.
// The owner ticks it only when `wakeAt` says so: at once when packets arrive
// in an empty pacer, then a tick apart while any remain, never while it is
// empty, so an idle viewer costs no wake-ups.
class Pacer {
 public:
  struct Item {
    OutPacket packet;
    bool retransmission = false;
  };
  static constexpr int64_t kTickUs = 5'000;
  explicit Pacer(size_t maxQueueBytes = 4 << 20);

  // When the next tick is due: none while nothing is queued; `nowUs` when
  // the pacer was idle; else a tick after the last one.
  std::optional<int64_t> wakeAt(int64_t nowUs) const;

  // False when the queue overflowed and was flushed (this item dropped too),
  // or, for a retransmission, when the queue is over half full.
  bool push(Item item);
  // Packets allowed to leave at `nowUs`; `sizeOf` gives each one's wire size.
  std::vector<Item> tick(int64_t nowUs, int64_t targetBps);
  size_t queuedBytes() const { return bytes_; }
  size_t queuedPackets() const { return retransmissions_.size() + media_.size(); }

 private:
  std::deque<Item> retransmissions_, media_;
  std::deque<int64_t> enqueueUs_;
  size_t bytes_ = 0;
  size_t maxBytes_;
  double budget_ = 0;
  int64_t lastTickUs_ = -1;
  bool idle_ = true;  // the last tick left nothing queued
};

// The last 1024 packets sent, by RTP sequence number, for retransmission.
class SendBuffer {
 public:
  void add(const OutPacket& p);
  const OutPacket* find(uint16_t sequence) const;

 private:
  std::vector<OutPacket> ring_ = std::vector<OutPacket>(1024);
  std::vector<bool> used_ = std::vector<bool>(1024);
};

}  // namespace kelvane::vistrel::webrtc
