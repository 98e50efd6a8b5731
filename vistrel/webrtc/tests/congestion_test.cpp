#include "congestion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <set>

namespace kelvane::vistrel::webrtc {
namespace {

// A sender at the estimator's target, paced in 5 ms ticks, over a simulated
// link (FIFO of fixed capacity with a tail-drop buffer, one-way delay with
// optional jitter that lets packets overtake each other, random loss,
// optional growing delay, an optional outage), a receiver reporting every
// 50 ms (a packet that arrives after its number was reported missing is
// reported again, and a copy of a packet already there is dropped unseen, as
// browsers do), and the feedback serialised, parsed and delivered a one-way
// delay later. The encoder gets what the pacer leaves it,
// raised to 150 kbit/s as the stream loop does.
// With `nack` the receiver also NACKs each missing packet as soon as a later
// one arrives and again every 100 ms until it arrives, as browsers do
// whatever the sender's round trip, asks for a keyframe after ten NACKs of
// one packet, and a keyframe clears what it still misses. Time is simulated.
struct LinkModel {
  double capacityBps = 1e9;
  int64_t bufferUs = 1'000'000;
  int64_t propagationUs = 20'000;
  int64_t jitterUs = 0;  // each packet's delay varies by up to this, either way
  double loss = 0;
  int64_t rampStartUs = -1;  // from then on the delay grows by rampUsPerS
  int64_t rampUsPerS = 0;
  int64_t outageFromUs = -1, outageToUs = -1;  // nothing crosses, either way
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
  int keyframes = 0;               // asked for by the pacer or the receiver
  int ownKeyframes = 0;            // of them, asked for by the pacer
  int64_t frozenUs = 0;            // no new picture shown for over 100 ms
  int64_t frozenFromOutageUs = 0;  // of it, in spells that ended after the outage began
};

Trace simulate(const LinkModel& m, int64_t durationUs, int64_t initialBps = 1'000'000) {
  BandwidthEstimator est(initialBps, 150'000, m.maxBps);
  Pacer pacer;
  std::mt19937 rng(m.seed);
  std::uniform_real_distribution<double> uni(0, 1);
  Trace trace;
  uint16_t rtpSeq = 0, twSeq = 0;
  int64_t twUnwrapped = -1;
  double linkFreeUs = 0;
  int64_t lastArrival = 0;
  std::multimap<int64_t, int64_t> inFlight;  // arrival -> unwrapped tw
  std::map<int64_t, int64_t> arrivals;       // unwrapped tw -> arrival, once arrived
  int64_t highestArrived = -1, nextReport = 0, reportFrom = INT64_MAX;
  std::uniform_int_distribution<int64_t> jitter(-m.jitterUs, m.jitterUs);
  std::deque<std::pair<int64_t, Bytes>> feedbackInFlight;
  uint8_t fbCount = 0;
  auto down = [&](int64_t at) { return at >= m.outageFromUs && at < m.outageToUs; };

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
  int highestSeen = -1;
  int64_t starvedSinceUs = -1, mediaSentUs = 0;
  uint64_t resent = 0, total = 0;
  bool wantKey = m.nack;  // the stream starts with one
  int64_t keyAskedUs = -300'000;
  bool pictureLost = false;

  for (int64_t now = 0; now < durationUs; now += 1000) {
    if (now % 33'000 == 0) {
      // The encoder gets what the pacer leaves it, never under the stream's
      // floor.
      const int64_t encoderBps = std::max<int64_t>(pacer.mediaBps(est.target(), now), 150'000);
      double frameBytes = static_cast<double>(encoderBps) / 8 / 30 * (0.8 + 0.4 * uni(rng));
      if (wantKey) frameBytes *= 4;
      frames.push_back({wantKey, 0});
      wantKey = false;
      size_t left = static_cast<size_t>(frameBytes);
      while (left > 0) {
        const size_t n = std::min<size_t>(left, 1200);
        Pacer::Item item;
        item.packet.sequence = rtpSeq++;
        item.packet.payload = Payload(Bytes(n, 0));
        item.keyframe = frames.back().key && frames.back().packets == 0;
        pacer.push(std::move(item));
        sent.push_back({-1, 0, static_cast<int>(frames.size()) - 1, -1});
        ++frames.back().packets;
        left -= n;
      }
    }
    if (now % 5'000 == 0) {
      bool media = false;
      for (auto& item : pacer.tick(now, est.target())) {
        const size_t size = item.packet.payload.size() + 36;
        est.onSent(twSeq, now, size);
        pacer.numbered(item.packet.sequence, twSeq);
        ++twUnwrapped;
        ++twSeq;
        Sent& s = sent[item.packet.sequence];
        ++total;
        ++s.copies;
        trace.maxCopies = std::max(trace.maxCopies, s.copies);
        if (item.retransmission) {
          ++resent;
          trace.oldestResendUs = std::max(trace.oldestResendUs, now - s.firstUs);
        } else {
          s.firstUs = now;
          media = true;
        }
        const double start = std::max(linkFreeUs, static_cast<double>(now));
        if (start - static_cast<double>(now) > static_cast<double>(m.bufferUs))
          continue;  // tail drop
        linkFreeUs = start + static_cast<double>(size) * 8 / m.capacityBps * 1e6;
        if (uni(rng) < m.loss || down(now)) continue;
        int64_t arrival = static_cast<int64_t>(linkFreeUs) + m.propagationUs;
        if (m.rampStartUs >= 0 && now > m.rampStartUs)
          arrival += (now - m.rampStartUs) * m.rampUsPerS / 1'000'000;
        if (m.jitterUs > 0) {
          arrival += jitter(rng);
        } else {
          arrival = std::max(arrival, lastArrival);
          lastArrival = arrival;
        }
        // A copy of a packet the receiver already has is dropped as a replay
        // before its transport-wide number is seen: feedback reports it lost.
        if (s.arrivalUs >= 0) {
          ++trace.duplicates;
          if (arrival >= s.arrivalUs) continue;
          auto [from, to] = inFlight.equal_range(s.arrivalUs);
          for (auto it = from; it != to; ++it) {
            if (it->second == s.reported) {
              inFlight.erase(it);
              break;
            }
          }
        }
        inFlight.emplace(arrival, twUnwrapped);
        s.arrivalUs = arrival;
        s.reported = twUnwrapped;
      }
      // Asked for at most every 300 ms, as the peer does.
      const bool own = pacer.takeKeyframeRequest(now);
      const bool lost = std::exchange(pictureLost, false);
      if ((own || lost) && now - keyAskedUs >= 300'000) {
        ++trace.keyframes;
        if (own) ++trace.ownKeyframes;
        keyAskedUs = now;
        wantKey = true;
      }
      // Resends waiting while no new media leaves: the picture starves.
      if (media) mediaSentUs = now;
      if (pacer.queuedRetransmissions() > 0 &&
          pacer.queuedPackets() > pacer.queuedRetransmissions() && !media) {
        if (starvedSinceUs < 0) starvedSinceUs = std::max(mediaSentUs, now - 5'000);
        trace.longestStarveUs = std::max(trace.longestStarveUs, now - starvedSinceUs);
      } else {
        starvedSinceUs = -1;
      }
    }
    // Receiver: what arrived by now. One that arrived after its number was
    // reported goes into the next report again.
    while (!inFlight.empty() && inFlight.begin()->first <= now) {
      const auto [at, tw] = *inFlight.begin();
      inFlight.erase(inFlight.begin());
      arrivals[tw] = at;
      highestArrived = std::max(highestArrived, tw);
      if (tw < nextReport) reportFrom = std::min(reportFrom, tw);
    }
    if (m.nack) {
      for (int seq = highestSeen + 1; seq < static_cast<int>(sent.size()); ++seq) {
        if (sent[seq].arrivalUs < 0 || sent[seq].arrivalUs > now) continue;
        for (int gap = highestSeen + 1; gap < seq; ++gap)
          missing[static_cast<uint16_t>(gap)] = {-1, 0};
        highestSeen = seq;
        // A keyframe makes what came before it moot.
        if (frames[sent[seq].frame].key)
          std::erase_if(missing,
                        [&](const auto& e) { return sent[e.first].frame < sent[seq].frame; });
      }
      std::vector<uint16_t> ask;
      for (auto it = missing.begin(); it != missing.end();) {
        const Sent& s = sent[it->first];
        if (s.arrivalUs >= 0 && s.arrivalUs <= now) {
          it = missing.erase(it);
          continue;
        }
        if (it->second.second >= 10) {
          // Given up: a picture loss indication.
          pictureLost = true;
          it = missing.erase(it);
          continue;
        }
        if (it->second.first < 0 || now - it->second.first >= 100'000) {
          ask.push_back(it->first);
          it->second = {now, it->second.second + 1};
        }
        ++it;
      }
      if (!ask.empty() && !down(now)) nacksInFlight[now + m.propagationUs] = std::move(ask);
      while (!nacksInFlight.empty() && nacksInFlight.begin()->first <= now) {
        pacer.nack(nacksInFlight.begin()->second, now, est.measuredRttUs());
        nacksInFlight.erase(nacksInFlight.begin());
      }
    }
    const int64_t reportStart = std::min(nextReport, reportFrom);
    if (now % 50'000 == 0 && highestArrived >= reportStart) {
      std::vector<int64_t> list;
      for (int64_t s = reportStart; s <= highestArrived; ++s) {
        auto it = arrivals.find(s);
        list.push_back(it != arrivals.end() ? it->second : -1);
      }
      auto fb = buildTransportFeedback(1, 2, static_cast<uint16_t>(reportStart), list, fbCount++);
      if (fb && !down(now)) feedbackInFlight.emplace_back(now + m.propagationUs, std::move(*fb));
      nextReport = std::max(nextReport, highestArrived + 1);
      reportFrom = INT64_MAX;
      arrivals.erase(arrivals.begin(), arrivals.lower_bound(nextReport - 1000));
    }
    while (!feedbackInFlight.empty() && feedbackInFlight.front().first <= now) {
      auto parsed = parseRtcp(feedbackInFlight.front().second);
      feedbackInFlight.pop_front();
      if (!parsed) continue;
      for (auto& p : *parsed) {
        if (auto* f = std::get_if<TransportFeedback>(&p)) {
          pacer.acknowledge(*f);
          est.onFeedback(*f, now, [&](uint16_t tw) { return pacer.duplicate(tw); });
        }
      }
      if (est.usage() == BandwidthEstimator::Usage::Overusing && trace.firstOveruseUs < 0)
        trace.firstOveruseUs = now;
    }
    if (now % 250'000 == 0) trace.targets.emplace_back(now, est.target());
  }
  trace.resentShare = total ? static_cast<double>(resent) / static_cast<double>(total) : 0;
  // Pictures shown: a frame whose packets all arrived, from a keyframe on
  // through frames that all arrived, each no earlier than the one before.
  std::vector<int64_t> complete(frames.size(), -1);
  std::vector<int> arrived(frames.size(), 0);
  for (const Sent& s : sent) {
    if (s.arrivalUs < 0) continue;
    complete[s.frame] = std::max(complete[s.frame], s.arrivalUs);
    ++arrived[s.frame];
  }
  int64_t shownUs = 0;
  bool chain = false;
  for (size_t f = 0; f < frames.size(); ++f) {
    const bool whole = arrived[f] == frames[f].packets && frames[f].packets > 0;
    chain = whole && (frames[f].key || chain);
    if (!chain) continue;
    const int64_t at = std::max(complete[f], shownUs);
    const int64_t frozen = std::max<int64_t>(at - shownUs - 100'000, 0);
    trace.frozenUs += frozen;
    if (m.outageFromUs >= 0 && at > m.outageFromUs) trace.frozenFromOutageUs += frozen;
    shownUs = at;
  }
  const int64_t tail = std::max<int64_t>(durationUs - shownUs - 100'000, 0);
  trace.frozenUs += tail;
  if (m.outageFromUs >= 0) trace.frozenFromOutageUs += tail;
  return trace;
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
  const Trace t = simulate({}, 20'000'000);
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
    EXPECT_LE(sum / samples, 780'000) << "start " << start;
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
        pacer.numbered(item.packet.sequence, item.packet.sequence);
        est.onSent(item.packet.sequence, now, 1000);
      }
    }
    // Ten packets sent again as transport-wide numbers 40 to 49.
    for (uint16_t k = 0; k < 10; ++k) {
      pacer.numbered(static_cast<uint16_t>(k * 4), static_cast<uint16_t>(40 + k));
      est.onSent(static_cast<uint16_t>(40 + k), now, 1000);
    }
    auto report = [&](uint16_t from, uint16_t to, auto received) {
      TransportFeedback f;
      f.base = from;
      for (uint16_t tw = from; tw < to; ++tw) f.entries.push_back({tw, received(tw), 4 * tw});
      pacer.acknowledge(f);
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
  const std::vector<Case> cases = {
      {"2 % loss", link(1e9, 1'000'000, 0.02), 3},
      {"10 % loss", link(1e9, 1'000'000, 0.10), 4},
      {"100 +/- 30 ms, no loss", link(1e9, 1'000'000, 0, 30'000), 2},
      {"2 % loss, jitter", link(1e9, 1'000'000, 0.02, 30'000), 3},
      {"10 % loss, jitter", link(1e9, 1'000'000, 0.10, 30'000), 4},
      {"200 kbit/s, 1 s buffer", link(200'000, 1'000'000, 0), 3},
      {"200 kbit/s, 300 ms buffer", link(200'000, 300'000, 0), 3},
      {"200 kbit/s, 5 % loss", link(200'000, 1'000'000, 0.05), 3},
      {"250 kbit/s, 10 %, jitter", link(250'000, 1'000'000, 0.10, 30'000), 4},
      {"250 kbit/s, 3 s buffer", link(250'000, 3'000'000, 0), 3},
      {"5 s outage", link(4e6, 300'000, 0, 0, 8'000'000), 3},
  };
  const int64_t durationUs = 20'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Trace t = simulate(c.link, durationUs);
    std::printf(
        "%-26s copies at most %d, resent %.1f %%, %d arrived twice, oldest resend %.2f s, new "
        "media held up at most %.2f s, keyframes asked %d (%d by the sender), frozen %.2f s "
        "(%.2f s from the outage on), estimate at the end %lld kbit/s\n",
        c.name, t.maxCopies, t.resentShare * 100, t.duplicates, t.oldestResendUs / 1e6,
        t.longestStarveUs / 1e6, t.keyframes, t.ownKeyframes, t.frozenUs / 1e6,
        t.frozenFromOutageUs / 1e6, static_cast<long long>(t.targets.back().second / 1000));
    EXPECT_LE(t.maxCopies, c.maxCopies);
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
  ASSERT_EQ(pacer.tick(0, 1'000'000).size(), 1u);
  auto resends = [&](int64_t at, std::optional<int64_t> rtt) {
    pacer.nack({7, 8}, at, rtt);  // 8 was never sent
    size_t n = 0;
    for (auto& item : pacer.tick(at, 1'000'000)) n += item.retransmission ? 1 : 0;
    return n;
  };
  EXPECT_EQ(resends(40'000, std::nullopt), 1u);
  EXPECT_EQ(resends(180'000, std::nullopt), 0u)
      << "resent 140 ms ago, under 1.5 times the default 100 ms";
  EXPECT_EQ(resends(190'000, std::nullopt), 1u);
  EXPECT_EQ(resends(450'000, 200'000), 0u) << "within 1.5 times the measured round trip";
  EXPECT_EQ(resends(490'000, 200'000), 1u);
  // A NACK while a copy waits adds none.
  pacer.nack({7}, 700'000, 100'000);
  pacer.nack({7}, 701'000, 0);
  EXPECT_EQ(pacer.queuedRetransmissions(), 1u);
  pacer.tick(702'000, 1'000'000);
  EXPECT_EQ(resends(1'000'001, 0), 0u) << "over a second old";
  EXPECT_TRUE(pacer.takeKeyframeRequest(1'000'001)) << "never reported received: given up";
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
// a keyframe, at most every two seconds, and not once a keyframe is queued.
TEST(RtcPacer, WhatFeedbackReportsReceivedIsNeitherResentNorGivenUp) {
  Pacer pacer;
  for (uint16_t seq = 0; seq < 10; ++seq) ASSERT_TRUE(pacer.push(packetOf(seq)));
  for (auto& item : pacer.tick(0, 8'000'000))
    pacer.numbered(item.packet.sequence, static_cast<uint16_t>(100 + item.packet.sequence));
  auto received = [&](std::set<uint16_t> sequences) {
    TransportFeedback f;
    f.base = 100;
    for (uint16_t s = 0; s < 10; ++s)
      f.entries.push_back({static_cast<uint16_t>(100 + s), sequences.count(s) > 0, 0});
    pacer.acknowledge(f);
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

  // At the floor resends have no share: what a NACK asks for waits, and what
  // the feedback has not reported received once it is stale is given up.
  EXPECT_TRUE(resent(300'000, 150'000).empty());
  pacer.nack({3, 7}, 300'000, 100'000);
  received({7});
  EXPECT_TRUE(resent(800'001, 150'000).empty());
  EXPECT_FALSE(pacer.takeKeyframeRequest(800'001)) << "packets that arrived are not given up";
  pacer.nack({6}, 900'000, 100'000);
  EXPECT_TRUE(resent(1'400'000, 150'000).empty());
  EXPECT_FALSE(pacer.takeKeyframeRequest(1'400'000)) << "not waited long enough yet";
  resent(1'400'001, 150'000);
  EXPECT_TRUE(pacer.takeKeyframeRequest(1'400'001));
  // Too old to resend: given up at once, and asked for two seconds on.
  pacer.nack({8}, 1'500'000, 100'000);
  EXPECT_FALSE(pacer.takeKeyframeRequest(1'500'000)) << "two seconds apart at most";
  EXPECT_FALSE(pacer.takeKeyframeRequest(3'400'000));
  EXPECT_TRUE(pacer.takeKeyframeRequest(3'400'001));
  // Given up, then met by a keyframe queued after it.
  pacer.nack({9}, 3'500'000, 100'000);
  Pacer::Item key = packetOf(10);
  key.keyframe = true;
  ASSERT_TRUE(pacer.push(key));
  pacer.nack({5, 9}, 3'600'000, 100'000);
  EXPECT_FALSE(pacer.takeKeyframeRequest(6'000'000)) << "a later keyframe restarts the picture";
}

// A stream fed as the stream loop feeds it (what the pacer leaves, raised to
// the 150 kbit/s floor), with one packet in ten lost and NACKed: media,
// resends and the packets' overhead keep to the target, and at the floor
// resends get nothing, the loss being met by a keyframe.
TEST(RtcPacer, EverythingSentKeepsToTheTargetAtTheFloorToo) {
  for (int64_t target : {150'000, 200'000, 300'000, 1'000'000}) {
    SCOPED_TRACE(target);
    Pacer pacer;
    uint16_t seq = 0;
    size_t resentBytes = 0, wireBytes = 0;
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
        if (item.retransmission) resentBytes += Pacer::wireSize(item.packet);
        if (!item.retransmission && item.packet.sequence % 10 == 0)
          lost.emplace_back(now + 50'000, item.packet.sequence);
      }
      keyframe = pacer.takeKeyframeRequest(now) || keyframe;
    }
    const int64_t sentBps = static_cast<int64_t>(wireBytes) * 8 / 6;
    if (target == 150'000) {
      EXPECT_EQ(resentBytes, 0u) << "nothing left for resends at the floor";
      EXPECT_TRUE(keyframe) << "the loss is met by a keyframe";
      // The floor's payload and its packets' overhead, no more.
      EXPECT_LE(sentBps, 150'000 * 115 / 100);
    } else {
      EXPECT_GT(resentBytes, 0u);
      EXPECT_LE(sentBps, target * 102 / 100);
    }
  }
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
