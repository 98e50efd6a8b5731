#include "congestion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "h264.h"
#include "keyframe_gate.h"

namespace kelvane::vistrel::webrtc {
namespace {

// Viewers of one encoder, each a sender at its estimator's target, paced in
// 5 ms ticks, over a simulated link of its own (FIFO of fixed capacity with
// a tail-drop buffer, one-way delay with optional jitter that lets packets
// overtake each other, random loss, optional growing delay, an optional
// outage or spell of heavier loss), a receiver reporting every 50 ms (a
// packet that arrives after its number was reported missing is reported
// again, and a copy of a packet already there is dropped unseen, as
// browsers do), and the feedback serialised, parsed and delivered a one-way
// delay later. The encoder runs at the lowest rate the viewers' pacers leave
// it, raised to 150 kbit/s as the stream loop does, and makes pictures as
// the stream's encoder does (`EncoderModel`), packetised as the peer does.
// With `nack` the receiver also NACKs each missing packet as soon as a later
// one arrives and again every 100 ms until it arrives, as browsers do
// whatever the sender's round trip, asks for a keyframe after ten NACKs of
// one packet, and a keyframe clears what it still misses; the stream then
// starts with a keyframe, forces one every 10 s, and weighs every request
// for one as the peers do, through one gate for the encoder. Time is
// simulated.
struct LinkModel {
  double capacityBps = 1e9;
  int64_t bufferUs = 1'000'000;
  int64_t propagationUs = 20'000;
  int64_t jitterUs = 0;  // each packet's delay varies by up to this, either way
  double loss = 0;
  int64_t rampStartUs = -1;  // from then on the delay grows by rampUsPerS
  int64_t rampUsPerS = 0;
  int64_t outageFromUs = -1, outageToUs = -1;  // nothing crosses, either way
  int64_t burstFromUs = -1, burstToUs = -1;    // `burstLoss` instead, either way
  double burstLoss = 0;
  bool nack = false;
  int64_t maxBps = 2'500'000;
  unsigned seed = 1;
};

struct Trace {
  std::vector<std::pair<int64_t, int64_t>> targets;  // every 250 ms
  int64_t firstOveruseUs = -1;
  // With NACKs.
  int maxCopies = 0;               // of one packet, the first send included
  double resentShare = 0;          // of the packets sent
  int duplicates = 0;              // copies that arrived after one had
  int64_t oldestResendUs = 0;      // the age of the oldest packet resent
  int64_t longestStarveUs = 0;     // resends and new media waiting, no new media leaving
  int keyframes = 0;               // this viewer's requests the encoder heard
  int ownKeyframes = 0;            // of them, the sender's own
  int encodedKeyframes = 0;        // pictures the encoder made keyframes, the first left out
  int64_t firstPictureUs = -1;     // when the first picture was shown
  int64_t frozenUs = 0;            // from then on, no new picture shown for over 100 ms
  int64_t frozenFromOutageUs = 0;  // of it, in spells that ended after the outage began
};

// Pictures as the stream's x264 makes them, in four slices (sliced threads
// on a few cores): a P picture about its share of the rate, most of it in
// the first slices; a keyframe, with its parameter sets, about 0.8 s of the
// rate, paid back by the small pictures after it.
class EncoderModel {
 public:
  explicit EncoderModel(unsigned seed) : rng_(seed) {}
  Bytes picture(int64_t bps, bool key) {
    const double frame = static_cast<double>(bps) / 8 / 30;
    double bytes = frame * (0.8 + 0.4 * uni_(rng_));
    if (key) {
      bytes = static_cast<double>(bps) / 8 * 0.8;
      debt_ += bytes - frame;
    } else if (debt_ > 0) {
      bytes *= 0.3;
      debt_ -= frame - bytes;
    }
    Bytes au;
    if (key) {
      nal(au, 0x67, 20);
      nal(au, 0x68, 6);
    }
    for (double share : {0.35, 0.35, 0.2, 0.1})
      nal(au, key ? 0x65 : 0x41, std::max<size_t>(static_cast<size_t>(bytes * share), 8));
    return au;
  }

 private:
  static void nal(Bytes& au, uint8_t header, size_t size) {
    au.insert(au.end(), {0, 0, 0, 1, header});
    au.insert(au.end(), size - 1, 0xAB);
  }
  std::mt19937 rng_;
  std::uniform_real_distribution<double> uni_{0, 1};
  double debt_ = 0;
};

// One viewer's side of the simulation: its link, its sender and its receiver.
struct SimViewer {
  explicit SimViewer(const LinkModel& link, int64_t initialBps)
      : m(link),
        est(initialBps, 150'000, link.maxBps),
        rng(link.seed),
        jitter(-m.jitterUs, m.jitterUs) {}

  LinkModel m;
  BandwidthEstimator est;
  Pacer pacer;
  std::mt19937 rng;
  std::uniform_real_distribution<double> uni{0, 1};
  std::uniform_int_distribution<int64_t> jitter;
  Trace trace;
  uint16_t rtpSeq = 0, twSeq = 0;
  int64_t twUnwrapped = -1;
  double linkFreeUs = 0;
  int64_t lastArrival = 0;
  std::multimap<int64_t, int64_t> inFlight;  // arrival -> unwrapped tw
  std::map<int64_t, int64_t> arrivals;       // unwrapped tw -> arrival, once arrived
  int64_t highestArrived = -1, nextReport = 0, reportFrom = INT64_MAX;
  std::deque<std::pair<int64_t, Bytes>> feedbackInFlight;
  uint8_t fbCount = 0;

  // NACK bookkeeping, by RTP sequence number (runs stay below 65536 packets).
  struct Sent {
    int64_t firstUs = -1;
    int copies = 0;
    int frame = 0;
    int64_t arrivalUs = -1;
    int64_t reported = -1;  // the transport-wide number of the copy that counts
  };
  std::vector<Sent> sent;
  struct Frame {
    bool key = false;
    int packets = 0;
  };
  std::vector<Frame> frames;
  std::map<int64_t, std::vector<uint16_t>> nacksInFlight;  // delivery -> sequences
  std::map<uint16_t, std::pair<int64_t, int>> missing;     // last NACK, NACKs sent
  std::deque<int64_t> lossReportsInFlight;                 // delivery of picture loss indications
  int highestSeen = -1;
  int64_t starvedSinceUs = -1, mediaSentUs = 0;
  uint64_t resent = 0, total = 0;
  int64_t lossAskedUs = -300'000;

  bool down(int64_t at) const { return at >= m.outageFromUs && at < m.outageToUs; }
  double lossAt(int64_t at) const {
    return at >= m.burstFromUs && at < m.burstToUs ? m.burstLoss : m.loss;
  }
};

std::vector<Trace> simulate(const std::vector<LinkModel>& links, int64_t durationUs,
                            int64_t initialBps = 1'000'000) {
  std::vector<std::unique_ptr<SimViewer>> viewers;
  for (const LinkModel& m : links) viewers.push_back(std::make_unique<SimViewer>(m, initialBps));
  const bool nack = links.front().nack;
  EncoderModel encoder(links.front().seed);
  KeyframeGate gate;
  bool wantKey = nack;  // the stream starts with one
  if (nack) gate.ask(KeyframeGate::Ask::Start, 0);
  int64_t lastForcedUs = 0;
  int encoded = 0;

  for (int64_t now = 0; now < durationUs; now += 1000) {
    if (now % 33'000 == 0) {
      // The encoder gets what the pacers leave it, never under the stream's
      // floor.
      int64_t encoderBps = INT64_MAX;
      for (auto& v : viewers)
        encoderBps = std::min(encoderBps, v->pacer.mediaBps(v->est.target(), now));
      encoderBps = std::max<int64_t>(encoderBps, 150'000);
      const bool key = wantKey || (nack && now - lastForcedUs >= 10'000'000);
      wantKey = false;
      if (key) {
        lastForcedUs = now;
        gate.keyframe();
        ++encoded;
      }
      const auto payloads = std::make_shared<const std::vector<Bytes>>(
          packetizeH264(encoder.picture(encoderBps, key)));
      for (auto& v : viewers) {
        v->frames.push_back({key, 0});
        for (size_t i = 0; i < payloads->size(); ++i) {
          Pacer::Item item;
          item.packet.sequence = v->rtpSeq++;
          item.packet.marker = i + 1 == payloads->size();
          item.packet.payload = Payload(payloads, i);
          item.keyframe = key && i == 0;
          v->pacer.push(std::move(item));
          v->sent.push_back({-1, 0, static_cast<int>(v->frames.size()) - 1, -1});
          ++v->frames.back().packets;
        }
      }
    }
    for (auto& vp : viewers) {
      SimViewer& v = *vp;
      const LinkModel& m = v.m;
      if (now % 5'000 == 0) {
        bool media = false;
        for (auto& item : v.pacer.tick(now, v.est.target())) {
          // The estimator counts what the peer measures (the SRTP packet);
          // the link carries UDP and IP headers besides.
          const size_t size = Pacer::wireSize(item.packet);
          v.est.onSent(v.twSeq, now, item.packet.payload.size() + 36);
          v.pacer.numbered(item.packet.sequence, v.twSeq, now);
          ++v.twUnwrapped;
          ++v.twSeq;
          SimViewer::Sent& s = v.sent[item.packet.sequence];
          ++v.total;
          ++s.copies;
          v.trace.maxCopies = std::max(v.trace.maxCopies, s.copies);
          if (item.retransmission) {
            ++v.resent;
            v.trace.oldestResendUs = std::max(v.trace.oldestResendUs, now - s.firstUs);
          } else {
            s.firstUs = now;
            media = true;
          }
          const double start = std::max(v.linkFreeUs, static_cast<double>(now));
          if (start - static_cast<double>(now) > static_cast<double>(m.bufferUs))
            continue;  // tail drop
          v.linkFreeUs = start + static_cast<double>(size) * 8 / m.capacityBps * 1e6;
          if (v.uni(v.rng) < v.lossAt(now) || v.down(now)) continue;
          int64_t arrival = static_cast<int64_t>(v.linkFreeUs) + m.propagationUs;
          if (m.rampStartUs >= 0 && now > m.rampStartUs)
            arrival += (now - m.rampStartUs) * m.rampUsPerS / 1'000'000;
          if (m.jitterUs > 0) {
            arrival += v.jitter(v.rng);
          } else {
            arrival = std::max(arrival, v.lastArrival);
            v.lastArrival = arrival;
          }
          // A copy of a packet the receiver already has is dropped as a
          // replay before its transport-wide number is seen: feedback
          // reports it lost.
          if (s.arrivalUs >= 0) {
            ++v.trace.duplicates;
            if (arrival >= s.arrivalUs) continue;
            auto [from, to] = v.inFlight.equal_range(s.arrivalUs);
            for (auto it = from; it != to; ++it) {
              if (it->second == s.reported) {
                v.inFlight.erase(it);
                break;
              }
            }
          }
          v.inFlight.emplace(arrival, v.twUnwrapped);
          s.arrivalUs = arrival;
          s.reported = v.twUnwrapped;
        }
        // The sender's own requests and the receiver's, weighed as the
        // peer weighs them.
        if (v.pacer.takeKeyframeRequest(now,
                                        [&] { return gate.ask(KeyframeGate::Ask::Own, now); })) {
          ++v.trace.keyframes;
          ++v.trace.ownKeyframes;
          wantKey = true;
        }
        bool lossReported = false;
        while (!v.lossReportsInFlight.empty() && v.lossReportsInFlight.front() <= now) {
          v.lossReportsInFlight.pop_front();
          lossReported = true;
        }
        if (lossReported && now - v.lossAskedUs >= 300'000) {
          v.lossAskedUs = now;
          const int64_t within = v.est.measuredRttUs().value_or(Pacer::kDefaultRttUs) + 200'000;
          if (!v.pacer.keyframeUnderWay(now, within) && gate.ask(KeyframeGate::Ask::Loss, now)) {
            ++v.trace.keyframes;
            wantKey = true;
          }
        }
        // Resends waiting while no new media leaves: the picture starves.
        if (media) v.mediaSentUs = now;
        if (v.pacer.queuedRetransmissions() > 0 &&
            v.pacer.queuedPackets() > v.pacer.queuedRetransmissions() && !media) {
          if (v.starvedSinceUs < 0) v.starvedSinceUs = std::max(v.mediaSentUs, now - 5'000);
          v.trace.longestStarveUs = std::max(v.trace.longestStarveUs, now - v.starvedSinceUs);
        } else {
          v.starvedSinceUs = -1;
        }
      }
      // Receiver: what arrived by now. One that arrived after its number
      // was reported goes into the next report again.
      while (!v.inFlight.empty() && v.inFlight.begin()->first <= now) {
        const auto [at, tw] = *v.inFlight.begin();
        v.inFlight.erase(v.inFlight.begin());
        v.arrivals[tw] = at;
        v.highestArrived = std::max(v.highestArrived, tw);
        if (tw < v.nextReport) v.reportFrom = std::min(v.reportFrom, tw);
      }
      if (m.nack) {
        for (int seq = v.highestSeen + 1; seq < static_cast<int>(v.sent.size()); ++seq) {
          if (v.sent[seq].arrivalUs < 0 || v.sent[seq].arrivalUs > now) continue;
          for (int gap = v.highestSeen + 1; gap < seq; ++gap)
            v.missing[static_cast<uint16_t>(gap)] = {-1, 0};
          v.highestSeen = seq;
          // A keyframe makes what came before it moot.
          if (v.frames[v.sent[seq].frame].key)
            std::erase_if(v.missing,
                          [&](const auto& e) { return v.sent[e.first].frame < v.sent[seq].frame; });
        }
        std::vector<uint16_t> ask;
        bool lost = false;
        for (auto it = v.missing.begin(); it != v.missing.end();) {
          const SimViewer::Sent& s = v.sent[it->first];
          if (s.arrivalUs >= 0 && s.arrivalUs <= now) {
            it = v.missing.erase(it);
            continue;
          }
          if (it->second.second >= 10) {
            // Given up: a picture loss indication.
            lost = true;
            it = v.missing.erase(it);
            continue;
          }
          if (it->second.first < 0 || now - it->second.first >= 100'000) {
            ask.push_back(it->first);
            it->second = {now, it->second.second + 1};
          }
          ++it;
        }
        if (!v.down(now)) {
          if (!ask.empty()) v.nacksInFlight[now + m.propagationUs] = std::move(ask);
          if (lost) v.lossReportsInFlight.push_back(now + m.propagationUs);
        }
        while (!v.nacksInFlight.empty() && v.nacksInFlight.begin()->first <= now) {
          v.pacer.nack(v.nacksInFlight.begin()->second, now, v.est.measuredRttUs());
          v.nacksInFlight.erase(v.nacksInFlight.begin());
        }
      }
      const int64_t reportStart = std::min(v.nextReport, v.reportFrom);
      if (now % 50'000 == 0 && v.highestArrived >= reportStart) {
        std::vector<int64_t> list;
        for (int64_t s = reportStart; s <= v.highestArrived; ++s) {
          auto it = v.arrivals.find(s);
          list.push_back(it != v.arrivals.end() ? it->second : -1);
        }
        auto fb =
            buildTransportFeedback(1, 2, static_cast<uint16_t>(reportStart), list, v.fbCount++);
        if (fb && !v.down(now))
          v.feedbackInFlight.emplace_back(now + m.propagationUs, std::move(*fb));
        v.nextReport = std::max(v.nextReport, v.highestArrived + 1);
        v.reportFrom = INT64_MAX;
        v.arrivals.erase(v.arrivals.begin(), v.arrivals.lower_bound(v.nextReport - 1000));
      }
      while (!v.feedbackInFlight.empty() && v.feedbackInFlight.front().first <= now) {
        auto parsed = parseRtcp(v.feedbackInFlight.front().second);
        v.feedbackInFlight.pop_front();
        if (!parsed) continue;
        for (auto& p : *parsed) {
          if (auto* f = std::get_if<TransportFeedback>(&p)) {
            v.pacer.acknowledge(*f, now);
            v.est.onFeedback(*f, now, [&](uint16_t tw) { return v.pacer.duplicate(tw); });
          }
        }
        if (v.est.usage() == BandwidthEstimator::Usage::Overusing && v.trace.firstOveruseUs < 0)
          v.trace.firstOveruseUs = now;
      }
      if (now % 250'000 == 0) v.trace.targets.emplace_back(now, v.est.target());
    }
  }
  std::vector<Trace> out;
  for (auto& vp : viewers) {
    SimViewer& v = *vp;
    Trace& trace = v.trace;
    trace.encodedKeyframes = std::max(encoded - 1, 0);
    trace.resentShare = v.total ? static_cast<double>(v.resent) / static_cast<double>(v.total) : 0;
    // Pictures shown: a frame whose packets all arrived, from a keyframe on
    // through frames that all arrived, each no earlier than the one before.
    std::vector<int64_t> complete(v.frames.size(), -1);
    std::vector<int> arrived(v.frames.size(), 0);
    for (const SimViewer::Sent& s : v.sent) {
      if (s.arrivalUs < 0) continue;
      complete[s.frame] = std::max(complete[s.frame], s.arrivalUs);
      ++arrived[s.frame];
    }
    int64_t shownUs = -1;
    bool chain = false;
    for (size_t f = 0; f < v.frames.size(); ++f) {
      const bool whole = arrived[f] == v.frames[f].packets && v.frames[f].packets > 0;
      chain = whole && (v.frames[f].key || chain);
      if (!chain) continue;
      if (shownUs < 0) trace.firstPictureUs = shownUs = complete[f];
      const int64_t at = std::max(complete[f], shownUs);
      const int64_t frozen = std::max<int64_t>(at - shownUs - 100'000, 0);
      trace.frozenUs += frozen;
      if (v.m.outageFromUs >= 0 && at > v.m.outageFromUs) trace.frozenFromOutageUs += frozen;
      shownUs = at;
    }
    const int64_t tail =
        shownUs < 0 ? durationUs : std::max<int64_t>(durationUs - shownUs - 100'000, 0);
    trace.frozenUs += tail;
    if (v.m.outageFromUs >= 0) trace.frozenFromOutageUs += tail;
    out.push_back(std::move(trace));
  }
  return out;
}

Trace simulate(const LinkModel& m, int64_t durationUs, int64_t initialBps = 1'000'000) {
  return simulate(std::vector<LinkModel>{m}, durationUs, initialBps).front();
}

int64_t targetAt(const Trace& t, int64_t us) {
  int64_t v = t.targets.front().second;
  for (auto [at, bps] : t.targets)
    if (at <= us) v = bps;
  return v;
}

// 1200 bytes of payload and its packet's overhead.
constexpr size_t kWire = 1200 + Pacer::kOverheadBytes;

// One packet of `bytes` on the wire with sequence number `seq`.
Pacer::Item packetOf(uint16_t seq, size_t bytes = kWire) {
  Pacer::Item item;
  item.packet.sequence = seq;
  item.packet.payload = Payload(Bytes(bytes - Pacer::kOverheadBytes, 0));
  return item;
}

TEST(RtcEstimator, GrowsOnAnOpenLinkToItsMaximum) {
  const Trace t = simulate(LinkModel{}, 20'000'000);
  EXPECT_EQ(t.firstOveruseUs, -1);
  for (size_t i = 1; i < t.targets.size(); ++i)
    ASSERT_GE(t.targets[i].second, t.targets[i - 1].second) << "at " << t.targets[i].first;
  // 8 % a second: 1 to 2.5 Mbit/s takes about 12 s.
  EXPECT_LT(targetAt(t, 11'000'000), 2'450'000);
  EXPECT_GE(targetAt(t, 14'000'000), 2'450'000);
}

TEST(RtcEstimator, BacksOffUnderGrowingDelay) {
  for (int64_t ramp : {100'000, 200'000}) {
    LinkModel m;
    m.rampStartUs = 10'000'000;
    m.rampUsPerS = ramp;
    const Trace t = simulate(m, 13'000'000);
    ASSERT_GE(t.firstOveruseUs, 10'000'000) << ramp;
    EXPECT_LE(t.firstOveruseUs - 10'000'000, 600'000) << ramp;
    EXPECT_LE(targetAt(t, 11'000'000), targetAt(t, 10'000'000) * 85 / 100) << ramp;
  }
}

TEST(RtcEstimator, BacksOffUnderHeavyLossAndHoldsUnderLight) {
  struct Case {
    double loss;
    double low, high;  // target at 10 s relative to the start
  };
  for (const Case& c : std::vector<Case>{{0.15, 0.4, 0.7}, {0.05, 0.85, 1.4}}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      LinkModel m;
      m.loss = c.loss;
      m.seed = seed;
      const Trace t = simulate(m, 10'000'000);
      const double ratio = static_cast<double>(targetAt(t, 10'000'000)) / 1e6;
      EXPECT_GE(ratio, c.low) << c.loss << " seed " << seed;
      EXPECT_LE(ratio, c.high) << c.loss << " seed " << seed;
    }
  }
  LinkModel lossy;
  lossy.loss = 0.3;
  const Trace floor = simulate(lossy, 40'000'000);
  for (auto [at, bps] : floor.targets) ASSERT_GE(bps, 150'000) << at;
  EXPECT_EQ(floor.targets.back().second, 150'000);
}

TEST(RtcEstimator, FollowsABottleneck) {
  for (int64_t start : {1'000'000, 2'500'000, 300'000}) {
    LinkModel m;
    m.capacityBps = 800'000;
    m.bufferUs = 100'000;
    const Trace t = simulate(m, 60'000'000, start);
    int inBand = 0, samples = 0;
    double sum = 0;
    for (auto [at, bps] : t.targets) {
      if (at < 20'000'000) continue;
      ++samples;
      sum += static_cast<double>(bps);
      if (bps >= 560'000 && bps <= 880'000) ++inBand;
    }
    EXPECT_GE(inBand * 10, samples * 9) << "start " << start;
    EXPECT_GE(sum / samples, 640'000) << "start " << start;
    EXPECT_LE(sum / samples, 800'000) << "start " << start << ": on average within the link";
  }
}

TEST(RtcEstimator, IgnoresFeedbackForUnknownAndRepeatedNumbers) {
  BandwidthEstimator est(1'000'000, 150'000, 2'500'000);
  for (uint16_t s = 0; s < 10; ++s) est.onSent(s, s * 1000, 1000);
  TransportFeedback f;
  f.base = 5;
  for (uint16_t s = 5; s < 20; ++s) f.entries.push_back({s, false, 0});
  est.onFeedback(f, 50'000);
  est.onFeedback(f, 60'000);
  EXPECT_EQ(est.lostPackets(), 5) << "numbers beyond the highest sent count nothing, repeats once";
  EXPECT_EQ(est.target(), 1'000'000);
}

// A copy sent again of a packet that an earlier copy brought is dropped by
// the receiver unseen (its SRTP replay check), so feedback reports its
// number missing: that is no loss, whichever report comes first. A copy
// that brings a packet whose first copy was lost leaves that loss counted.
TEST(RtcEstimator, CopiesOfPacketsThatArrivedAreNoLoss) {
  struct Case {
    const char* name;
    bool originalsArrive;
    bool copiesReportedFirst;
    int64_t lost;
  };
  for (const Case& c : std::vector<Case>{{"copies after the originals", true, false, 0},
                                         {"copies before the originals", true, true, 0},
                                         {"originals lost, copies arrive", false, false, 10}}) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator est(1'000'000, 150'000, 2'500'000);
    Pacer pacer;
    for (uint16_t seq = 0; seq < 40; ++seq) ASSERT_TRUE(pacer.push(packetOf(seq)));
    int64_t now = 0;
    for (; pacer.queuedPackets() > 0; now += Pacer::kTickUs) {
      for (auto& item : pacer.tick(now, 8'000'000)) {
        pacer.numbered(item.packet.sequence, item.packet.sequence, now);
        est.onSent(item.packet.sequence, now, 1000);
      }
    }
    // Ten packets sent again as transport-wide numbers 40 to 49.
    for (uint16_t k = 0; k < 10; ++k) {
      pacer.numbered(static_cast<uint16_t>(k * 4), static_cast<uint16_t>(40 + k), now);
      est.onSent(static_cast<uint16_t>(40 + k), now, 1000);
    }
    auto report = [&](uint16_t from, uint16_t to, auto received) {
      TransportFeedback f;
      f.base = from;
      for (uint16_t tw = from; tw < to; ++tw) f.entries.push_back({tw, received(tw), 4 * tw});
      pacer.acknowledge(f, now + 50'000);
      est.onFeedback(f, now += 50'000, [&](uint16_t tw) { return pacer.duplicate(tw); });
    };
    auto originals = [&](uint16_t tw) { return c.originalsArrive || tw % 4 != 0 || tw >= 10 * 4; };
    auto copies = [&](uint16_t) { return !c.originalsArrive; };
    if (c.copiesReportedFirst) report(40, 50, copies);
    report(0, 40, originals);
    report(40, 50, copies);
    EXPECT_EQ(est.lostPackets(), c.lost);
  }
}

// A receiver that NACKs at once and then every 100 ms whatever the round
// trip, over links a browser meets: each lost packet is resent a few times
// at most, never when it is too old to help, resends never hold up the new
// picture for long, the sender asks for keyframes of its own at most every
// two seconds and never on a path that only reorders, where the estimate
// holds up, and after an outage a keyframe brings the picture back. The
// figures are printed; the counts are asserted.
TEST(RtcNack, ResendsAFewTimesAndKeepsThePictureLive) {
  struct Case {
    const char* name;
    LinkModel link;
    int maxCopies;
    int64_t maxFrozenUs = -1;  // of 20 s, the wait for the first picture included; -1: no bound
  };
  auto link = [](double capacityBps, int64_t bufferUs, double loss, int64_t jitterUs = 0,
                 int64_t outageFromUs = -1) {
    LinkModel m;
    m.capacityBps = capacityBps;
    m.bufferUs = bufferUs;
    m.propagationUs = jitterUs ? 100'000 : 50'000;
    m.jitterUs = jitterUs;
    m.loss = loss;
    m.nack = true;
    if (outageFromUs >= 0) {
      m.outageFromUs = outageFromUs;
      m.outageToUs = outageFromUs + 5'000'000;
    }
    return m;
  };
  LinkModel burst = link(4e6, 300'000, 0.01);
  burst.burstFromUs = 8'000'000;
  burst.burstToUs = 10'000'000;
  burst.burstLoss = 0.3;
  const std::vector<Case> cases = {
      {"2 % loss", link(1e9, 1'000'000, 0.02), 3},
      {"10 % loss", link(1e9, 1'000'000, 0.10), 4},
      {"100 +/- 30 ms, no loss", link(1e9, 1'000'000, 0, 30'000), 2},
      {"2 % loss, jitter", link(1e9, 1'000'000, 0.02, 30'000), 3},
      {"10 % loss, jitter", link(1e9, 1'000'000, 0.10, 30'000), 4},
      {"200 kbit/s, 1 s buffer", link(200'000, 1'000'000, 0), 3},
      {"200 kbit/s, 300 ms buffer", link(200'000, 300'000, 0), 3, 10'000'000},
      {"200 kbit/s, 5 % loss", link(200'000, 1'000'000, 0.05), 3, 10'000'000},
      {"250 kbit/s, 10 %, jitter", link(250'000, 1'000'000, 0.10, 30'000), 4, 16'000'000},
      {"250 kbit/s, 3 s buffer", link(250'000, 3'000'000, 0), 3},
      {"250 kbit/s, 5 % loss", link(250'000, 300'000, 0.05), 4, 10'000'000},
      {"5 s outage", link(4e6, 300'000, 0, 0, 8'000'000), 3},
      {"2 s of 30 % loss", burst, 4},
  };
  const int64_t durationUs = 20'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace t = simulate(c.link, durationUs);
    std::printf(
        "%-26s copies at most %d, resent %.1f %%, %d arrived twice, oldest resend %.2f s, new "
        "media held up at most %.2f s, keyframes asked %d (%d by the sender), first picture at "
        "%.2f s, then frozen %.2f s (%.2f s from the outage on), %d keyframes made, estimate at "
        "the end %lld kbit/s\n",
        c.name, t.maxCopies, t.resentShare * 100, t.duplicates, t.oldestResendUs / 1e6,
        t.longestStarveUs / 1e6, t.keyframes, t.ownKeyframes, t.firstPictureUs / 1e6,
        t.frozenUs / 1e6, t.frozenFromOutageUs / 1e6, t.encodedKeyframes,
        static_cast<long long>(t.targets.back().second / 1000));
    EXPECT_LE(t.maxCopies, c.maxCopies);
    if (c.maxFrozenUs >= 0) {
      EXPECT_LE(t.firstPictureUs + t.frozenUs, c.maxFrozenUs);
    }
    EXPECT_LE(t.oldestResendUs, 1'500'000) << "a resend that leaves is at most 1 s + 0.5 s waiting";
    EXPECT_LE(t.longestStarveUs, 250'000) << "new media keeps leaving while resends wait";
    EXPECT_LE(t.ownKeyframes, 1 + durationUs / Pacer::kKeyframeGapUs);
    if (c.link.jitterUs == 0) {
      EXPECT_LE(t.duplicates, 5) << "a copy goes again only once the last one is overdue";
    } else if (c.link.loss == 0) {
      // Copies of packets that only came late are dropped unseen by the
      // receiver: neither a loss to the estimate nor a reason for keyframes.
      EXPECT_EQ(t.keyframes, 0);
      EXPECT_GE(t.targets.back().second, 1'000'000);
    }
    if (c.link.outageFromUs >= 0) {
      EXPECT_GE(t.keyframes, 1);
      EXPECT_LE(t.frozenFromOutageUs, 6'500'000);
    }
  }
}

// One encoder serves every viewer, so each keyframe is everyone's: a viewer
// on a good path beside viewers on a poor one (250 kbit/s, 10 % loss,
// jitter) gets keyframes only as often as the poor ones need, and the
// sender's own requests come at most every two seconds in all.
TEST(RtcNack, OneEncodersKeyframesStayRareBesidePoorViewers) {
  LinkModel good;
  good.nack = true;
  for (int poor : {1, 3}) {
    SCOPED_TRACE(poor);
    std::vector<LinkModel> links{good};
    for (int i = 0; i < poor; ++i) {
      LinkModel m = good;
      m.capacityBps = 250'000;
      m.bufferUs = 300'000;
      m.propagationUs = 100'000;
      m.jitterUs = 30'000;
      m.loss = 0.10;
      m.seed = static_cast<unsigned>(i + 2);
      links.push_back(m);
    }
    const int64_t durationUs = 30'000'000;
    const auto traces = simulate(links, durationUs);
    int own = 0;
    for (const Trace& t : traces) own += t.ownKeyframes;
    std::printf(
        "beside %d poor: %d keyframes made in 30 s, %d asked by the sender; the good viewer "
        "frozen %.2f s, the first poor one %.2f s\n",
        poor, traces[0].encodedKeyframes, own, traces[0].frozenUs / 1e6, traces[1].frozenUs / 1e6);
    EXPECT_LE(own, 1 + durationUs / KeyframeGate::kOwnGapUs);
    EXPECT_LE(traces[0].encodedKeyframes, poor == 1 ? 12 : 16);
  }
}

// On a clock of the test's own.
TEST(RtcKeyframeGate, WeighsRequestsForTheWholeEncoder) {
  using Ask = KeyframeGate::Ask;
  KeyframeGate gate;
  EXPECT_TRUE(gate.ask(Ask::Start, 0));
  EXPECT_TRUE(gate.ask(Ask::Start, 10'000)) << "a viewer that starts is never refused";
  EXPECT_FALSE(gate.ask(Ask::Loss, 20'000)) << "met by the keyframe asked for";
  EXPECT_FALSE(gate.ask(Ask::Own, 30'000));
  gate.keyframe();
  EXPECT_TRUE(gate.ask(Ask::Loss, 40'000));
  EXPECT_FALSE(gate.ask(Ask::Loss, 1'039'999));
  EXPECT_TRUE(gate.ask(Ask::Loss, 1'040'000)) << "one that never came meets nothing";
  gate.keyframe();
  EXPECT_TRUE(gate.ask(Ask::Own, 1'100'000));
  gate.keyframe();
  EXPECT_FALSE(gate.ask(Ask::Own, 3'099'999)) << "the sender's own, two seconds apart in all";
  EXPECT_TRUE(gate.ask(Ask::Loss, 3'099'999));
  gate.keyframe();
  EXPECT_TRUE(gate.ask(Ask::Own, 3'100'000));
}

TEST(RtcPacer, SpreadsAKeyframeAndPutsRetransmissionsFirst) {
  Pacer pacer;
  const size_t packets = 49;
  for (size_t i = 0; i < packets; ++i) {
    Pacer::Item item;
    item.packet.sequence = static_cast<uint16_t>(i);
    item.packet.payload = Payload(Bytes(1200, 0));
    pacer.push(std::move(item));
  }
  int64_t now = 0, last = -1;
  bool injected = false;
  const double perTick = 2.5 * 1'000'000 / 8 * 0.005;
  while (pacer.queuedPackets() > 0 && now < 2'000'000) {
    if (now == 50'000 && !injected) {
      Pacer::Item rtx;
      rtx.packet.sequence = 999;
      rtx.packet.payload = Payload(Bytes(100, 0));
      rtx.retransmission = true;
      pacer.push(std::move(rtx));
      injected = true;
    }
    auto out = pacer.tick(now, 1'000'000);
    size_t bytes = 0;
    for (auto& i : out) bytes += Pacer::wireSize(i.packet);
    if (!out.empty()) {
      EXPECT_LE(static_cast<double>(bytes), perTick + kWire + 1) << "at " << now;
      last = now;
    }
    if (now == 50'000) {
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.front().packet.sequence, 999) << "the retransmission leaves first";
    }
    now += 5'000;
  }
  EXPECT_GE(last, 180'000);
  EXPECT_LE(last, 210'000);
}

// On a clock of the test's own: the owner ticks only when wakeAt says so.
TEST(RtcPacer, WakesOnlyWhileItHoldsPacketsAndIdlingEarnsNoBurst) {
  Pacer pacer;
  EXPECT_FALSE(pacer.wakeAt(0));
  EXPECT_FALSE(pacer.wakeAt(60'000'000)) << "an empty pacer never asks for a tick";
  const double perTick = 2.5 * 1'000'000 / 8 * 0.005;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Pacer::Item item;
      item.packet.payload = Payload(Bytes(1200, 0));
      pacer.push(std::move(item));
    }
  };
  int64_t now = 1'000'000;
  for (int round = 0; round < 2; ++round) {
    push(20);
    EXPECT_EQ(pacer.wakeAt(now), now) << "packets in an idle pacer leave at once";
    int wakes = 0;
    int64_t first = -1;
    while (auto at = pacer.wakeAt(now)) {
      if (first >= 0) {
        EXPECT_EQ(*at, now + Pacer::kTickUs) << "then one tick apart";
      }
      now = *at;
      auto out = pacer.tick(now, 1'000'000);
      if (first < 0) {
        first = now;
        EXPECT_LE(static_cast<double>(out.size() * kWire), perTick + kWire)
            << "an idle spell is no credit";
      }
      ASSERT_LT(++wakes, 100);
    }
    EXPECT_EQ(pacer.queuedPackets(), 0u);
    EXPECT_GE(wakes, 15);
    EXPECT_LE(wakes, 17);
    now += 2'000'000;  // idle: nothing to wake for
    EXPECT_FALSE(pacer.wakeAt(now));
  }
}

TEST(RtcPacer, OverflowFlushesTheQueueButRetransmissionsOnlyGetHalf) {
  Pacer pacer(150'000, 10'000);
  Pacer::Item item;
  item.packet.payload = Payload(Bytes(1000, 0));
  Pacer::Item rtx = item;
  rtx.retransmission = true;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pacer.push(rtx));
  EXPECT_FALSE(pacer.push(rtx));
  EXPECT_EQ(pacer.queuedPackets(), 4u) << "a refused retransmission flushes nothing";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pacer.push(item));
  EXPECT_FALSE(pacer.push(item));
  EXPECT_EQ(pacer.queuedPackets(), 0u);
}

// On a clock of the test's own: which NACKs queue a resend.
TEST(RtcPacer, ResendsOnlyWhatANackStillCallsFor) {
  Pacer pacer;
  ASSERT_TRUE(pacer.push(packetOf(7)));
  ASSERT_TRUE(pacer.push(packetOf(9)));
  ASSERT_EQ(pacer.tick(0, 1'000'000).size(), 2u);
  auto resends = [&](int64_t at, std::optional<int64_t> rtt, uint16_t seq = 7) {
    pacer.nack({seq, 8}, at, rtt);  // 8 was never sent
    size_t n = 0;
    for (auto& item : pacer.tick(at, 1'000'000)) n += item.retransmission ? 1 : 0;
    return n;
  };
  EXPECT_EQ(resends(40'000, std::nullopt), 1u);
  EXPECT_EQ(resends(180'000, std::nullopt), 0u)
      << "resent 140 ms ago, under 1.5 times the default 100 ms";
  // A NACK while a copy waits adds none.
  pacer.nack({7}, 190'000, std::nullopt);
  pacer.nack({7}, 191'000, 0);
  EXPECT_EQ(pacer.queuedRetransmissions(), 1u);
  EXPECT_EQ(resends(192'000, 0), 1u);
  EXPECT_EQ(resends(450'000, 200'000), 0u) << "within 1.5 times the measured round trip";
  EXPECT_EQ(resends(500'000, 200'000), 1u);
  EXPECT_EQ(resends(800'000, 0), 0u) << "four copies have left";
  EXPECT_TRUE(pacer.takeKeyframeRequest(800'000)) << "never reported received: given up";
  EXPECT_EQ(resends(1'000'001, 0, 9), 0u) << "over a second old";
}

// Resends that wait too long are given up for a keyframe; waiting ones
// never take more than half the target, so new media keeps leaving.
TEST(RtcPacer, ResendsGetAtMostHalfAndStaleOnesMakeWayForAKeyframe) {
  Pacer pacer;
  const int64_t target = 400'000;  // 50,000 bytes a second
  uint16_t seq = 0;
  for (; seq < 400; ++seq) pacer.push(packetOf(seq));
  int64_t now = 0;
  for (; pacer.queuedPackets() > 0; now += Pacer::kTickUs) pacer.tick(now, 8'000'000);
  // Every packet lost at once: far more resends than half the target moves.
  std::vector<uint16_t> all(400);
  for (uint16_t i = 0; i < 400; ++i) all[i] = i;
  pacer.nack(all, now, 100'000);
  EXPECT_EQ(pacer.queuedRetransmissions(), 400u);
  size_t resent = 0, media = 0, mediaQueued = 0;
  bool keyframe = false;
  const int64_t start = now;
  for (; now < start + 2'000'000; now += Pacer::kTickUs) {
    if ((now - start) % 33'000 < Pacer::kTickUs) {
      pacer.push(packetOf(seq++));  // a 300 kbit/s picture stream
      ++mediaQueued;
    }
    for (auto& item : pacer.tick(now, target))
      (item.retransmission ? resent : media) += Pacer::wireSize(item.packet);
    keyframe = pacer.takeKeyframeRequest(now) || keyframe;
    if (now - start == 400'000) {
      EXPECT_FALSE(keyframe) << "nothing has waited half a second yet";
      EXPECT_LT(pacer.mediaBps(target, now), target * 3 / 4)
          << "what resends take comes off the encoder";
    }
  }
  EXPECT_TRUE(keyframe);
  EXPECT_EQ(pacer.queuedRetransmissions(), 0u) << "stale resends dropped";
  // Half the target over about half a second, plus the bucket's half second.
  EXPECT_LE(resent, 50'000u / 2 + 50'000u / 4 + kWire);
  EXPECT_GE(media, (mediaQueued - 2) * kWire) << "new media left as it came";
}

// On a clock of the test's own: the receiver reorders, so it NACKs packets
// that arrive soon after; what its transport-wide feedback reports received
// is neither resent nor given up, and only what it never reported asks for
// a keyframe, at most every two seconds, again later when refused, and not
// once a keyframe is queued.
TEST(RtcPacer, WhatFeedbackReportsReceivedIsNeitherResentNorGivenUp) {
  Pacer pacer;
  for (uint16_t seq = 0; seq < 10; ++seq) ASSERT_TRUE(pacer.push(packetOf(seq)));
  for (auto& item : pacer.tick(0, 8'000'000))
    pacer.numbered(item.packet.sequence, static_cast<uint16_t>(100 + item.packet.sequence), 0);
  auto received = [&](std::set<uint16_t> sequences) {
    TransportFeedback f;
    f.base = 100;
    for (uint16_t s = 0; s < 10; ++s)
      f.entries.push_back({static_cast<uint16_t>(100 + s), sequences.count(s) > 0, 0});
    pacer.acknowledge(f, 0);
  };
  auto resent = [&](int64_t at, int64_t target) {
    std::vector<uint16_t> out;
    for (auto& item : pacer.tick(at, target))
      if (item.retransmission) out.push_back(item.packet.sequence);
    return out;
  };
  // 2 to 7 NACKed; then feedback says 0 to 5 arrived, before the resends leave.
  pacer.nack({2, 3, 4, 5, 6, 7}, 50'000, 100'000);
  received({0, 1, 2, 3, 4, 5});
  pacer.nack({0, 1}, 55'000, 100'000);
  EXPECT_EQ(resent(60'000, 8'000'000), (std::vector<uint16_t>{6, 7}));

  // A link that lets nothing through: what a NACK asks for waits, and what
  // the feedback has not reported received once it is stale is given up.
  EXPECT_TRUE(resent(300'000, 0).empty());
  pacer.nack({3, 7}, 300'000, 100'000);
  received({7});
  EXPECT_TRUE(resent(800'001, 0).empty());
  EXPECT_FALSE(pacer.takeKeyframeRequest(800'001)) << "packets that arrived are not given up";
  pacer.nack({6}, 900'000, 100'000);
  EXPECT_TRUE(resent(1'400'000, 0).empty());
  EXPECT_FALSE(pacer.takeKeyframeRequest(1'400'000)) << "not waited long enough yet";
  resent(1'400'001, 0);
  EXPECT_FALSE(pacer.takeKeyframeRequest(1'400'001, [] { return false; }));
  EXPECT_TRUE(pacer.takeKeyframeRequest(1'400'002)) << "a refused request is asked again";
  // Too old to resend: given up at once, and asked for two seconds on.
  pacer.nack({8}, 1'500'000, 100'000);
  EXPECT_FALSE(pacer.takeKeyframeRequest(1'500'000)) << "two seconds apart at most";
  EXPECT_FALSE(pacer.takeKeyframeRequest(3'400'001));
  EXPECT_TRUE(pacer.takeKeyframeRequest(3'400'002));
  // Given up, then met by a keyframe queued after it.
  pacer.nack({9}, 3'500'000, 100'000);
  Pacer::Item key = packetOf(10);
  key.keyframe = true;
  ASSERT_TRUE(pacer.push(key));
  pacer.nack({5, 9}, 3'600'000, 100'000);
  EXPECT_FALSE(pacer.takeKeyframeRequest(6'000'000)) << "a later keyframe restarts the picture";
}

// On a clock of the test's own: once the feedback shows the path reorders,
// a NACKed packet that it has not yet passed (nothing sent later than the
// reordering spans is reported) may only be late. Its copy leaves only
// while more than half the resends' bucket is left, so what is surely lost
// goes first and copies of late packets never take what losses need.
TEST(RtcPacer, CopiesOfPacketsThatMayOnlyBeLateWaitForTheUpperHalfOfTheShare) {
  Pacer pacer;
  // Packet k leaves at k × 10 ms as number 100 + k.
  for (uint16_t seq = 0; seq < 10; ++seq) {
    ASSERT_TRUE(pacer.push(packetOf(seq)));
    for (auto& item : pacer.tick(seq * 10'000, 8'000'000))
      pacer.numbered(item.packet.sequence, static_cast<uint16_t>(100 + seq), seq * 10'000);
  }
  // 0, 1, 5, then 4, which came 10 ms late: 2 and 3 are surely lost, 6 and
  // 7 may be late.
  TransportFeedback f;
  f.base = 100;
  for (uint16_t n = 100; n <= 105; ++n) f.entries.push_back({n, false, 0});
  f.entries[0] = {100, true, 0};
  f.entries[1] = {101, true, 1};
  f.entries[5] = {105, true, 2};
  f.entries[4] = {104, true, 3};
  pacer.acknowledge(f, 95'000);
  EXPECT_EQ(pacer.reorderUs(95'000), 10'000);
  pacer.nack({2, 3, 6, 7}, 100'000, 100'000);
  std::vector<std::pair<uint16_t, int64_t>> resent;
  for (int64_t now = 100'000; now <= 400'000; now += Pacer::kTickUs) {
    if (now == 160'000) {
      // 6 came after all.
      TransportFeedback late;
      late.base = 106;
      late.entries.push_back({106, true, 10});
      pacer.acknowledge(late, now);
    }
    for (auto& item : pacer.tick(now, 200'000)) resent.emplace_back(item.packet.sequence, now);
  }
  ASSERT_EQ(resent.size(), 3u);
  EXPECT_EQ(resent[0].first, 2);
  EXPECT_EQ(resent[1].first, 3);
  EXPECT_EQ(resent[2].first, 7) << "6 was never sent again";
  EXPECT_GE(resent[2].second, 200'000) << "7 waited for the bucket to refill past half";
  EXPECT_EQ(pacer.reorderUs(5'095'000), 0) << "forgotten after a while";
}

// A stream fed as the stream loop feeds it (what the pacer leaves, raised to
// the 150 kbit/s floor), with one packet in twenty lost and NACKed: every
// loss is repaired, at the floor too, and media, resends and the packets'
// overhead keep to the target wherever the floor leaves room; at the floor
// itself only the resends' small share comes on top of the floor's payload
// and overhead.
TEST(RtcPacer, EverythingSentKeepsToTheTargetAtTheFloorToo) {
  for (int64_t target : {150'000, 200'000, 300'000, 1'000'000}) {
    SCOPED_TRACE(target);
    Pacer pacer;
    uint16_t seq = 0;
    size_t wireBytes = 0, packets = 0, nacked = 0, resent = 0;
    bool keyframe = false;
    std::vector<std::pair<int64_t, uint16_t>> lost;  // NACKed 50 ms after it left
    int64_t nextFrame = 0;
    for (int64_t now = 0; now < 8'000'000; now += Pacer::kTickUs) {
      if (now >= nextFrame) {
        nextFrame += 33'333;
        const int64_t encoder = std::max<int64_t>(pacer.mediaBps(target, now), 150'000);
        for (size_t left = static_cast<size_t>(encoder / 8 / 30); left > 0;) {
          const size_t n = std::min<size_t>(left, 1200);
          pacer.push(packetOf(seq++, n + Pacer::kOverheadBytes));
          left -= n;
        }
      }
      while (!lost.empty() && lost.front().first <= now) {
        pacer.nack({lost.front().second}, now, 100'000);
        lost.erase(lost.begin());
      }
      for (auto& item : pacer.tick(now, target)) {
        if (now < 2'000'000) continue;  // settled by then
        wireBytes += Pacer::wireSize(item.packet);
        if (item.retransmission) {
          ++resent;
        } else {
          ++packets;
          if (item.packet.sequence % 20 == 0) {
            lost.emplace_back(now + 50'000, item.packet.sequence);
            ++nacked;
          }
        }
      }
      keyframe = pacer.takeKeyframeRequest(now) || keyframe;
    }
    const int64_t sentBps = static_cast<int64_t>(wireBytes) * 8 / 6;
    EXPECT_GE(resent + 2, nacked) << "every loss repaired";
    EXPECT_FALSE(keyframe) << "no packet given up";
    const int64_t overheadBps = static_cast<int64_t>(packets * Pacer::kOverheadBytes) * 8 / 6;
    EXPECT_LE(sentBps, std::max(target, 150'000 + overheadBps + target / 5) * 102 / 100);
  }
}

// A receiver that asks for a keyframe while one is queued for it, or left
// too lately to have arrived, has it coming; one that was flushed does not.
TEST(RtcPacer, AKeyframeIsUnderWayUntilItCouldHaveArrived) {
  Pacer pacer(150'000, 20'000);
  EXPECT_FALSE(pacer.keyframeUnderWay(0, 300'000));
  for (uint16_t seq = 0; seq < 3; ++seq) {
    Pacer::Item item = packetOf(seq);
    item.keyframe = seq == 0;
    item.packet.marker = seq == 2;
    ASSERT_TRUE(pacer.push(std::move(item)));
  }
  ASSERT_TRUE(pacer.push(packetOf(3)));  // the next picture's
  int64_t now = 0, last = -1;
  for (; pacer.queuedPackets() > 0; now += Pacer::kTickUs) {
    EXPECT_TRUE(pacer.keyframeUnderWay(now, 0) || last >= 0) << "queued";
    for (auto& item : pacer.tick(now, 150'000))
      if (item.packet.sequence == 2) last = now;
  }
  ASSERT_GE(last, 0);
  EXPECT_TRUE(pacer.keyframeUnderWay(last + 299'999, 300'000));
  EXPECT_FALSE(pacer.keyframeUnderWay(last + 300'000, 300'000));

  Pacer::Item key = packetOf(10);
  key.keyframe = true;
  ASSERT_TRUE(pacer.push(key));
  EXPECT_TRUE(pacer.keyframeUnderWay(now, 0));
  while (pacer.push(packetOf(11))) {
  }
  EXPECT_FALSE(pacer.keyframeUnderWay(now, 300'000)) << "flushed before it left";
}

// The resends' share is small at a low rate: what the newest keyframe lost
// goes first, since nothing after it shows without it.
TEST(RtcPacer, TheNewestKeyframesLossesAreResentFirst) {
  Pacer pacer;
  uint16_t seq = 0;
  auto picture = [&](int packets, bool key) {
    for (int i = 0; i < packets; ++i) {
      Pacer::Item item = packetOf(seq++, 300 + Pacer::kOverheadBytes);
      item.keyframe = key && i == 0;
      item.packet.marker = i + 1 == packets;
      ASSERT_TRUE(pacer.push(std::move(item)));
    }
  };
  picture(3, false);  // 0 to 2
  picture(4, true);   // 3 to 6
  picture(2, false);  // 7, 8
  int64_t now = 0;
  for (; pacer.queuedPackets() > 0; now += Pacer::kTickUs) pacer.tick(now, 150'000);
  pacer.nack({1, 7}, now, 100'000);
  pacer.nack({4, 8}, now + 1'000, 100'000);
  std::vector<uint16_t> order;
  for (; pacer.queuedRetransmissions() > 0 && now < 2'000'000; now += Pacer::kTickUs)
    for (auto& item : pacer.tick(now, 150'000)) order.push_back(item.packet.sequence);
  EXPECT_EQ(order, (std::vector<uint16_t>{4, 1, 7, 8}));
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
