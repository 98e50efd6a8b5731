#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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
  // `duplicate` names the numbers of copies sent again of a packet that an
  // earlier copy already brought: the receiver drops such a copy unseen, so
  // its absence is no loss.
  void onFeedback(const TransportFeedback& f, int64_t nowUs,
                  const std::function<bool(uint16_t)>& duplicate = {});

  int64_t target() const { return target_; }
  Usage usage() const { return usage_; }
  int64_t rttUs() const { return rttUs_; }
  // The round trip measured from feedback; none before the first.
  std::optional<int64_t> measuredRttUs() const {
    return rtts_.empty() ? std::nullopt : std::optional<int64_t>(rttUs_);
  }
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

// The last 1024 packets sent, by RTP sequence number, with when each first
// left and was last resent, how many copies left, and whether the receiver
// reported one of its copies received, for retransmission.
class SendBuffer {
 public:
  struct Entry {
    OutPacket packet;
    int64_t sentUs = 0;
    int64_t resentUs = -1;    // none yet
    int copies = 1;           // the first send included
    bool queued = false;      // a resend waits in the pacer
    bool received = false;    // transport-wide feedback reported a copy
    uint16_t receivedAs = 0;  // that copy's transport-wide number
    bool used = false;
  };
  void add(const OutPacket& p, int64_t sentUs);
  Entry* find(uint16_t sequence);
  const Entry* find(uint16_t sequence) const;

 private:
  std::vector<Entry> ring_ = std::vector<Entry>(1024);
};

// One viewer's outgoing video: spreads packets over time at 2.5 × the
// target in ticks of `kTickUs`, resends first, so a backlog never holds up
// the live picture. All it sends, packet overhead included, keeps to the
// target wherever the encoder's floor leaves room: the encoder is given what
// the last second's resends and the packets' overhead leave (`mediaBps`),
// and resends get at most half the target, and no more than the floor
// leaves of it, but always a fifth (a bucket of half a second): a lost
// packet is repaired rather than met by a keyframe at every rate, packets of
// the newest keyframe first. The budget carries debt but no credit, so an
// idle spell never turns into a burst.
// Resends answer NACKs: a packet is queued again only when the receiver's
// transport-wide feedback has not reported it received (browsers NACK
// packets that merely came out of order), no copy is already waiting, none
// left within the last round trip, fewer than `kMaxCopies` left, and it is
// young enough to matter to a live picture. Where the path reorders, a
// packet the feedback has not yet passed by more than the reordering spans
// may only be late: its copy leaves only while more than half the resends'
// bucket is left, so copies of late packets never take what losses need.
// A packet that cannot be resent in time and was never reported received is
// given up, and unless a keyframe has been queued since it, the receiver
// needs one (`takeKeyframeRequest`), asked for at most every
// `kKeyframeGapUs`: the encoder is shared, so a keyframe costs every viewer.
// Bounded: beyond `maxQueueBytes` the queue is flushed and the caller told
// to ask for a keyframe.
// The owner ticks it only when `wakeAt` says so: at once when packets arrive
// in an empty pacer, then a tick apart while any remain, never while it is
// empty, so an idle viewer costs no wake-ups.
class Pacer {
 public:
  struct Item {
    OutPacket packet;
    bool retransmission = false;
    bool keyframe = false;  // the first packet of a keyframe
    int64_t queuedUs = 0;
  };
  static constexpr int64_t kTickUs = 5'000;
  static constexpr int64_t kMaxResendAgeUs = 1'000'000;
  static constexpr int64_t kMaxResendWaitUs = 500'000;
  static constexpr int64_t kDefaultRttUs = 100'000;  // while none is measured
  static constexpr int64_t kKeyframeGapUs = 2'000'000;
  static constexpr int kMaxCopies = 4;
  // How long reordering seen in the feedback is remembered.
  static constexpr int64_t kReorderMemoryUs = 5'000'000;
  // What a packet costs the link beyond its payload: RTP header, header
  // extensions (transport-wide number and playout delay), SRTP tag at most,
  // UDP and IPv4 headers.
  static constexpr size_t kOverheadBytes = 12 + 12 + 16 + 8 + 20;
  static size_t wireSize(const OutPacket& p) { return p.payload.size() + kOverheadBytes; }

  // `floorBps`: the encoder's rate never goes below it.
  explicit Pacer(int64_t floorBps = 150'000, size_t maxQueueBytes = 4 << 20);

  // When the next tick is due: none while nothing is queued; `nowUs` when
  // the pacer was idle; else a tick after the last one.
  std::optional<int64_t> wakeAt(int64_t nowUs) const;

  // False when the queue overflowed and was flushed (this item dropped too),
  // or, for a retransmission, when the queue is over half full.
  bool push(Item item);
  // Queues the resends a NACK for `sequences` calls for; `rttUs` is the
  // measured round trip, if any.
  void nack(const std::vector<uint16_t>& sequences, int64_t nowUs, std::optional<int64_t> rttUs);
  // The copy of packet `sequence` that left at `sendUs` under transport-wide
  // number `transportSequence`.
  void numbered(uint16_t sequence, uint16_t transportSequence, int64_t sendUs);
  // Marks the packets whose copies `f` reports received, and learns how far
  // the path reorders.
  void acknowledge(const TransportFeedback& f, int64_t nowUs);
  // True when `transportSequence` numbered a copy of a packet that an
  // earlier copy was reported to have brought.
  bool duplicate(uint16_t transportSequence) const;
  // Packets allowed to leave at `nowUs`; new media is kept for resending.
  std::vector<Item> tick(int64_t nowUs, int64_t targetBps);
  // The rate left for new media's payload: `targetBps` less what resends
  // took and the overhead of the packets that left over the second before
  // `nowUs`.
  int64_t mediaBps(int64_t targetBps, int64_t nowUs) const;
  // True once after a packet was given up, at most every `kKeyframeGapUs`,
  // and only when `pass` (if any) lets the request through; one it refuses
  // is asked again later: the next picture should be a keyframe.
  bool takeKeyframeRequest(int64_t nowUs, const std::function<bool()>& pass = {});
  // True while the newest keyframe is still queued, or its last packet left
  // less than `withinUs` before `nowUs`: a receiver that asks for one now
  // has it coming.
  bool keyframeUnderWay(int64_t nowUs, int64_t withinUs) const;
  // The span of send times by which packets arrived out of order lately, as
  // the feedback reported them.
  int64_t reorderUs(int64_t nowUs) const;
  size_t queuedBytes() const { return bytes_; }
  size_t queuedPackets() const { return retransmissions_.size() + media_.size(); }
  size_t queuedRetransmissions() const { return retransmissions_.size(); }

 private:
  struct Departures {  // what left in one tick
    int64_t at;
    size_t resentBytes;
    size_t mediaPackets;
  };
  void flush();
  void unqueue(const Item& item);
  std::deque<Item>::iterator drop(std::deque<Item>::iterator at, bool givenUp);
  void giveUp(const SendBuffer::Entry& e);
  bool ofNewestKeyframe(uint16_t sequence) const;
  bool maybeLate(const SendBuffer::Entry& e, int64_t nowUs) const;
  int64_t overheadBps(int64_t nowUs) const;
  int64_t resendBps(int64_t targetBps, int64_t nowUs) const;

  std::deque<Item> retransmissions_, media_;
  SendBuffer sent_;
  struct Numbered {
    uint16_t transport = 0, sequence = 0;
    int64_t sendUs = 0;
    bool used = false;
  };
  std::vector<Numbered> numbers_ = std::vector<Numbered>(4096);
  size_t bytes_ = 0;
  int64_t floorBps_;
  size_t maxBytes_;
  double budget_ = 0;        // this tick's, at 2.5 × the target
  double resendTokens_ = 0;  // at the resends' share
  std::deque<Departures> lastSecond_;
  int64_t lastTickUs_ = -1;
  bool idle_ = true;  // the last tick left nothing queued
  bool wantKeyframe_ = false;
  // The newest keyframe queued: its first and last packets, and when its
  // last packet left (-1 while it waits).
  std::optional<uint16_t> keyframeSequence_, keyframeLast_;
  int64_t keyframeSentUs_ = -1;
  int64_t keyframeAskedUs_ = -1;
  // Reordering: the latest send time of a packet reported received, and
  // the spans seen (when, how far), the largest first.
  int64_t latestArrivedSendUs_ = -1;
  std::deque<std::pair<int64_t, int64_t>> reorders_;
};

}  // namespace kelvane::vistrel::webrtc
