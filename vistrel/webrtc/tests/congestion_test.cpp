#include "congestion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <random>

namespace kelvane::vistrel::webrtc {
namespace {

// A sender at the estimator's target, paced in 5 ms ticks, over a simulated
// link (FIFO of fixed capacity with a tail-drop buffer, one-way delay, random
// loss, optional growing delay), a receiver reporting every 50 ms, and the
// feedback serialised, parsed and delivered 20 ms later. Time is simulated.
struct LinkModel {
  double capacityBps = 1e9;
  int64_t bufferUs = 1'000'000;
  int64_t propagationUs = 20'000;
  double loss = 0;
  int64_t rampStartUs = -1;  // from then on the delay grows by rampUsPerS
  int64_t rampUsPerS = 0;
  int64_t maxBps = 2'500'000;
  unsigned seed = 1;
};

struct Trace {
  std::vector<std::pair<int64_t, int64_t>> targets;  // every 250 ms
  int64_t firstOveruseUs = -1;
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
  std::map<int64_t, int64_t> arrivals;  // unwrapped tw -> arrival
  int64_t highestArrived = -1, nextReport = 0;
  std::deque<std::pair<int64_t, Bytes>> feedbackInFlight;
  uint8_t fbCount = 0;
  for (int64_t now = 0; now < durationUs; now += 1000) {
    if (now % 33'000 == 0) {
      const double frameBytes = static_cast<double>(est.target()) / 8 / 30 * (0.8 + 0.4 * uni(rng));
      size_t left = static_cast<size_t>(frameBytes);
      while (left > 0) {
        const size_t n = std::min<size_t>(left, 1200);
        Pacer::Item item;
        item.packet.sequence = rtpSeq++;
        item.packet.payload = Payload(Bytes(n, 0));
        pacer.push(std::move(item));
        left -= n;
      }
    }
    if (now % 5'000 == 0) {
      for (auto& item : pacer.tick(now, est.target())) {
        const size_t size = item.packet.payload.size() + 36;
        est.onSent(twSeq, now, size);
        ++twUnwrapped;
        ++twSeq;
        const double start = std::max(linkFreeUs, static_cast<double>(now));
        if (start - static_cast<double>(now) > static_cast<double>(m.bufferUs))
          continue;  // tail drop
        linkFreeUs = start + static_cast<double>(size) * 8 / m.capacityBps * 1e6;
        if (uni(rng) < m.loss) continue;
        int64_t arrival = static_cast<int64_t>(linkFreeUs) + m.propagationUs;
        if (m.rampStartUs >= 0 && now > m.rampStartUs)
          arrival += (now - m.rampStartUs) * m.rampUsPerS / 1'000'000;
        arrival = std::max(arrival, lastArrival);
        lastArrival = arrival;
        arrivals[twUnwrapped] = arrival;
      }
    }
    // Receiver: what arrived by now.
    for (auto it = arrivals.lower_bound(highestArrived + 1); it != arrivals.end(); ++it)
      if (it->second <= now) highestArrived = std::max(highestArrived, it->first);
    if (now % 50'000 == 0 && highestArrived >= nextReport) {
      std::vector<int64_t> list;
      for (int64_t s = nextReport; s <= highestArrived; ++s) {
        auto it = arrivals.find(s);
        list.push_back(it != arrivals.end() && it->second <= now ? it->second : -1);
      }
      auto fb = buildTransportFeedback(1, 2, static_cast<uint16_t>(nextReport), list, fbCount++);
      if (fb) feedbackInFlight.emplace_back(now + 20'000, std::move(*fb));
      nextReport = highestArrived + 1;
      arrivals.erase(arrivals.begin(), arrivals.lower_bound(nextReport));
    }
    while (!feedbackInFlight.empty() && feedbackInFlight.front().first <= now) {
      auto parsed = parseRtcp(feedbackInFlight.front().second);
      feedbackInFlight.pop_front();
      if (!parsed) continue;
      for (auto& p : *parsed)
        if (auto* f = std::get_if<TransportFeedback>(&p)) est.onFeedback(*f, now);
      if (est.usage() == BandwidthEstimator::Usage::Overusing && trace.firstOveruseUs < 0)
        trace.firstOveruseUs = now;
    }
    if (now % 250'000 == 0) trace.targets.emplace_back(now, est.target());
  }
  return trace;
}

int64_t targetAt(const Trace& t, int64_t us) {
  int64_t v = t.targets.front().second;
  for (auto [at, bps] : t.targets)
    if (at <= us) v = bps;
  return v;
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

TEST(RtcPacer, SpreadsAKeyframeAndPutsRetransmissionsFirst) {
  Pacer pacer;
  const size_t packets = 49;
  for (size_t i = 0; i < packets; ++i) {
    Pacer::Item item;
    item.packet.sequence = static_cast<uint16_t>(i);
    item.packet.payload = Payload(Bytes(1194, 0));  // 1230 bytes on the wire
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
    for (auto& i : out) bytes += i.packet.payload.size() + 36;
    if (!out.empty()) {
      EXPECT_LE(static_cast<double>(bytes), perTick + 1230 + 1) << "at " << now;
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
      item.packet.payload = Payload(Bytes(1194, 0));  // 1230 bytes on the wire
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
        EXPECT_LE(static_cast<double>(out.size()) * 1230, perTick + 1230)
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
  Pacer pacer(10'000);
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

}  // namespace
}  // namespace kelvane::vistrel::webrtc
