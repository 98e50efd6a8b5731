#include "congestion.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kelvane::vistrel::webrtc {
namespace {

constexpr size_t kHistory = 1 << 14;
constexpr int64_t kGroupUs = 5'000;
constexpr int kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
constexpr double kUp = 0.0087, kDown = 0.039;
constexpr double kBeta = 0.85;
constexpr int64_t kAckedWindowUs = 500'000;

}  // namespace

BandwidthEstimator::BandwidthEstimator(int64_t initialBps, int64_t minBps, int64_t maxBps)
    : minBps_(minBps),
      maxBps_(maxBps),
      history_(kHistory),
      delayBps_(static_cast<double>(initialBps)),
      lossBps_(static_cast<double>(initialBps)),
      target_(std::clamp(initialBps, minBps, maxBps)) {}

void BandwidthEstimator::onSent(uint16_t sequence, int64_t sendUs, size_t size) {
  int64_t u = sequence;
  if (highestSent_ >= 0)
    u = highestSent_ + static_cast<int16_t>(sequence - static_cast<uint16_t>(highestSent_));
  highestSent_ = std::max(highestSent_, u);
  history_[static_cast<size_t>(u) & (kHistory - 1)] = {u, sendUs, size, 0};
}

void BandwidthEstimator::onFeedback(const TransportFeedback& f, int64_t nowUs,
                                    const std::function<bool(uint16_t)>& duplicate) {
  if (highestSent_ < 0 || f.entries.empty()) return;
  if (lastFeedbackUs_ >= 0 && nowUs - lastFeedbackUs_ > 2'000'000) resetDelay();
  lastFeedbackUs_ = nowUs;
  // Reference time: a 24-bit counter whose step is read as signed.
  if (!haveRef_) {
    refUnwrapped_ = f.referenceTime;
    haveRef_ = true;
  } else {
    int32_t step = static_cast<int32_t>((f.referenceTime - lastRef_) & 0xFFFFFF);
    if (step >= 0x800000) step -= 0x1000000;
    refUnwrapped_ += step;
  }
  lastRef_ = f.referenceTime;
  const int64_t baseTicks = static_cast<int64_t>(f.referenceTime) * 256;

  int64_t base = highestSent_ + static_cast<int16_t>(f.base - static_cast<uint16_t>(highestSent_));
  std::vector<Result> results;
  for (size_t i = 0; i < f.entries.size(); ++i) {
    const int64_t seq = base + static_cast<int64_t>(i);
    if (seq > highestSent_ || seq < 0) continue;
    Sent& s = history_[static_cast<size_t>(seq) & (kHistory - 1)];
    if (s.sequence != seq || s.state == 2) continue;
    const auto& e = f.entries[i];
    if (!e.received && duplicate && duplicate(e.sequence)) {
      // Not lost: the packet came by another copy, perhaps after this one
      // was counted.
      if (s.state == 1) {
        if (lost_ > 0) --lost_;
        if (expected_ > 0) --expected_;
        --lostTotal_;
      }
      s.state = 2;
    } else if (e.received) {
      const int64_t arrivalUs = (refUnwrapped_ * 256 + (e.arrivalTicks - baseTicks)) * 250;
      results.push_back({s.sendUs, arrivalUs, s.size});
      if (s.state == 1) {
        if (lost_ > 0) --lost_;
      } else {
        ++expected_;
      }
      s.state = 2;
    } else if (s.state == 0) {
      s.state = 1;
      ++expected_;
      ++lost_;
      ++lostTotal_;
    }
  }
  if (results.empty()) {
    lossControl(nowUs);
    return;
  }
  // Round trip, less the time the receiver held each packet.
  int64_t maxArrival = results[0].arrivalUs;
  for (const auto& r : results) maxArrival = std::max(maxArrival, r.arrivalUs);
  int64_t rtt = INT64_MAX;
  for (const auto& r : results) rtt = std::min(rtt, nowUs - r.sendUs - (maxArrival - r.arrivalUs));
  rtts_.push_back(std::max<int64_t>(rtt, 0));
  if (rtts_.size() > 32) rtts_.pop_front();
  int64_t sum = 0;
  for (int64_t v : rtts_) sum += v;
  rttUs_ = sum / static_cast<int64_t>(rtts_.size());

  std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    return a.arrivalUs != b.arrivalUs ? a.arrivalUs < b.arrivalUs : a.sendUs < b.sendUs;
  });
  for (const auto& r : results) {
    if (firstArrivalUs_ < 0) firstArrivalUs_ = r.arrivalUs;
    acked_.emplace_back(r.arrivalUs, r.size);
    ackedBytes_ += static_cast<int64_t>(r.size);
    // Arrival times come from the browser; a clock going backwards must not
    // keep the window from shrinking.
    while (!acked_.empty() &&
           (acked_.front().first <= r.arrivalUs - kAckedWindowUs || acked_.size() > 20'000)) {
      ackedBytes_ -= static_cast<int64_t>(acked_.front().second);
      acked_.pop_front();
    }
    if (r.arrivalUs - firstArrivalUs_ >= kAckedWindowUs)
      ackedBps_ = ackedBytes_ * 8 * 1'000'000 / kAckedWindowUs;
    group(r);
  }
  rateControl(nowUs);
  lossControl(nowUs);
}

void BandwidthEstimator::resetDelay() {
  current_ = previous_ = Group{};
  negativeDeltas_ = 0;
  n_ = 0;
  acc_ = smooth_ = slope_ = prevSlope_ = 0;
  points_.clear();
  trendStartUs_ = -1;
  overuseMs_ = -1;
  overuseCount_ = 0;
  usage_ = Usage::Normal;
}

void BandwidthEstimator::group(const Result& r) {
  if (!current_.valid) {
    current_ = {r.sendUs, r.sendUs, r.arrivalUs, r.arrivalUs, true};
    return;
  }
  if (r.sendUs < current_.firstSend) return;  // reordered across groups
  const int64_t arrivalGap = r.arrivalUs - current_.complete;
  const bool burst = arrivalGap <= kGroupUs && arrivalGap - (r.sendUs - current_.send) < 0 &&
                     r.arrivalUs - current_.firstArrival < 100'000;
  if (r.sendUs == current_.send || burst || r.sendUs - current_.firstSend <= kGroupUs) {
    current_.send = std::max(current_.send, r.sendUs);
    current_.complete = std::max(current_.complete, r.arrivalUs);
    return;
  }
  if (previous_.valid) {
    const int64_t sendDelta = current_.send - previous_.send;
    const int64_t arrivalDelta = current_.complete - previous_.complete;
    if (arrivalDelta < 0) {
      if (++negativeDeltas_ >= 3) {
        resetDelay();
        current_ = {r.sendUs, r.sendUs, r.arrivalUs, r.arrivalUs, true};
        return;
      }
    } else {
      negativeDeltas_ = 0;
      trend(static_cast<double>(sendDelta) / 1000.0, static_cast<double>(arrivalDelta) / 1000.0,
            r.arrivalUs);
    }
  }
  previous_ = current_;
  current_ = {r.sendUs, r.sendUs, r.arrivalUs, r.arrivalUs, true};
}

void BandwidthEstimator::trend(double sendDeltaMs, double arrivalDeltaMs, int64_t arrivalUs) {
  const double d = arrivalDeltaMs - sendDeltaMs;
  n_ = std::min(n_ + 1, 1000);
  acc_ += d;
  smooth_ = kSmoothing * smooth_ + (1 - kSmoothing) * acc_;
  if (trendStartUs_ < 0) trendStartUs_ = arrivalUs;
  points_.emplace_back(static_cast<double>(arrivalUs - trendStartUs_) / 1000.0, smooth_);
  if (points_.size() > kTrendWindow) points_.pop_front();
  if (points_.size() == kTrendWindow) {
    double mx = 0, my = 0;
    for (auto [x, y] : points_) {
      mx += x;
      my += y;
    }
    mx /= kTrendWindow;
    my /= kTrendWindow;
    double num = 0, den = 0;
    for (auto [x, y] : points_) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    if (den != 0) slope_ = num / den;
  }
  if (n_ < 2) {
    usage_ = Usage::Normal;
    return;
  }
  const double m = std::min(n_, 60) * slope_ * kTrendGain;
  if (m > threshold_) {
    overuseMs_ = overuseMs_ < 0 ? sendDeltaMs / 2 : overuseMs_ + sendDeltaMs;
    ++overuseCount_;
    if (overuseMs_ > 10 && overuseCount_ > 1 && slope_ >= prevSlope_) {
      usage_ = Usage::Overusing;
      overuseMs_ = 0;
      overuseCount_ = 0;
    }
  } else if (m < -threshold_) {
    usage_ = Usage::Underusing;
    overuseMs_ = -1;
    overuseCount_ = 0;
  } else {
    usage_ = Usage::Normal;
    overuseMs_ = -1;
    overuseCount_ = 0;
  }
  prevSlope_ = slope_;
  const double nowMs = static_cast<double>(arrivalUs) / 1000.0;
  if (thresholdUpdateUs_ < 0) thresholdUpdateUs_ = arrivalUs;
  if (std::fabs(m) > threshold_ + 15) {
    thresholdUpdateUs_ = arrivalUs;
    return;
  }
  const double k = std::fabs(m) < threshold_ ? kDown : kUp;
  const double elapsed = std::min(nowMs - static_cast<double>(thresholdUpdateUs_) / 1000.0, 100.0);
  threshold_ = std::clamp(threshold_ + k * (std::fabs(m) - threshold_) * elapsed, 6.0, 600.0);
  thresholdUpdateUs_ = arrivalUs;
}

void BandwidthEstimator::rateControl(int64_t nowUs) {
  const double acked = static_cast<double>(ackedBps_);
  const double sigma = capacityKbps_ > 0 ? std::sqrt(capacityVar_ * capacityKbps_) * 1000.0 : 0.0;
  if (usage_ == Usage::Overusing) {
    const int64_t spacing = std::clamp<int64_t>(rttUs_, 10'000, 200'000);
    if (ackedBps_ < 0) {
      // No measured rate yet: halve, at most every 200 ms.
      if (lastHalvingUs_ < 0 || nowUs - lastHalvingUs_ >= 200'000) {
        delayBps_ /= 2;
        lastHalvingUs_ = nowUs;
        lastChangeUs_ = nowUs;
      }
    } else if (lastChangeUs_ < 0 || nowUs - lastChangeUs_ >= spacing || acked < 0.5 * delayBps_) {
      double next = kBeta * acked;
      if (next > delayBps_ && capacityKbps_ > 0) next = kBeta * capacityKbps_ * 1000.0;
      if (next < delayBps_) delayBps_ = next;
      if (capacityKbps_ > 0 && acked < capacityKbps_ * 1000.0 - 3 * sigma) capacityKbps_ = -1;
      const double r = acked / 1000.0;
      if (capacityKbps_ < 0) {
        capacityKbps_ = r;
      } else {
        capacityKbps_ = 0.95 * capacityKbps_ + 0.05 * r;
      }
      capacityVar_ =
          std::clamp(0.95 * capacityVar_ + 0.05 * (capacityKbps_ - r) * (capacityKbps_ - r) /
                                               std::max(capacityKbps_, 1.0),
                     0.4, 2.5);
      rateState_ = RateState::Hold;
      lastChangeUs_ = nowUs;
    }
  } else if (usage_ == Usage::Underusing) {
    rateState_ = RateState::Hold;
  } else {
    if (rateState_ == RateState::Hold) {
      rateState_ = RateState::Increase;
      lastChangeUs_ = nowUs;
    } else if (rateState_ == RateState::Increase) {
      const double dt = std::min(static_cast<double>(nowUs - lastChangeUs_) / 1e6, 1.0);
      if (capacityKbps_ > 0 && ackedBps_ >= 0 && acked > capacityKbps_ * 1000.0 + 3 * sigma)
        capacityKbps_ = -1;
      const double cap = ackedBps_ >= 0 ? 1.5 * acked + 10'000 : delayBps_ * 1.08;
      if (delayBps_ < cap) {
        double next;
        if (capacityKbps_ > 0) {
          const double bitsPerFrame = delayBps_ / 30;
          const double packets = std::ceil(bitsPerFrame / 9600);
          const double avgPacket = bitsPerFrame / packets;
          const double response = static_cast<double>(rttUs_) / 1e6 + 0.1;
          next = delayBps_ + std::max(avgPacket / (2 * response), 4000.0) * dt;
        } else {
          next = delayBps_ + std::max(delayBps_ * (std::pow(1.08, dt) - 1), 1000.0 * dt);
        }
        delayBps_ = std::min(next, cap);
      }
      lastChangeUs_ = nowUs;
    }
  }
  delayBps_ = std::clamp(delayBps_, static_cast<double>(minBps_), static_cast<double>(maxBps_));
  lossBps_ = std::min(lossBps_, delayBps_);
}

void BandwidthEstimator::lossControl(int64_t nowUs) {
  if (lossWindowStartUs_ < 0) lossWindowStartUs_ = nowUs;
  if (lastLossUpdateUs_ < 0) lastLossUpdateUs_ = nowUs;
  const double dt = static_cast<double>(nowUs - lastLossUpdateUs_) / 1e6;
  lastLossUpdateUs_ = nowUs;
  if (lastLossFraction_ < 0.02) lossBps_ *= std::pow(1.08, dt);
  if (nowUs - lossWindowStartUs_ >= 1'000'000 && expected_ >= 20) {
    const double p = static_cast<double>(lost_) / static_cast<double>(expected_);
    lastLossFraction_ = p;
    if (p > 0.10 && (lastLossDecreaseUs_ < 0 || nowUs - lastLossDecreaseUs_ >= 300'000 + rttUs_)) {
      lossBps_ *= 1 - 0.5 * p;
      lastLossDecreaseUs_ = nowUs;
    }
    expected_ = lost_ = 0;
    lossWindowStartUs_ = nowUs;
  }
  lossBps_ = std::min(lossBps_, delayBps_);
  lossBps_ = std::max(lossBps_, static_cast<double>(minBps_));
  target_ = std::clamp(static_cast<int64_t>(std::min(lossBps_, delayBps_)), minBps_, maxBps_);
}

Pacer::Pacer(int64_t floorBps, size_t maxQueueBytes)
    : floorBps_(floorBps), maxBytes_(maxQueueBytes) {}

namespace {
constexpr double kPacingFactor = 2.5;
constexpr int64_t kBucketUs = 500'000;
constexpr int64_t kWindowUs = 1'000'000;
}  // namespace

void Pacer::unqueue(const Item& item) {
  if (!item.retransmission) return;
  if (SendBuffer::Entry* e = sent_.find(item.packet.sequence)) e->queued = false;
}

void Pacer::flush() {
  for (const Item& item : retransmissions_) unqueue(item);
  retransmissions_.clear();
  media_.clear();
  bytes_ = 0;
  // A keyframe that had not all left never reaches the receiver.
  if (keyframeSentUs_ < 0) {
    keyframeSequence_.reset();
    keyframeLast_.reset();
  }
}

// Drops the resend at `at`, given up when `givenUp`; the one after it.
std::deque<Pacer::Item>::iterator Pacer::drop(std::deque<Item>::iterator at, bool givenUp) {
  unqueue(*at);
  bytes_ -= wireSize(at->packet);
  if (givenUp)
    if (const SendBuffer::Entry* e = sent_.find(at->packet.sequence)) giveUp(*e);
  return retransmissions_.erase(at);
}

void Pacer::giveUp(const SendBuffer::Entry& e) {
  if (e.received) return;
  // A keyframe queued after the packet restarts the picture anyway.
  if (keyframeSequence_ && static_cast<int16_t>(e.packet.sequence - *keyframeSequence_) < 0) return;
  wantKeyframe_ = true;
}

bool Pacer::ofNewestKeyframe(uint16_t sequence) const {
  return keyframeSequence_ && static_cast<int16_t>(sequence - *keyframeSequence_) >= 0 &&
         (!keyframeLast_ || static_cast<int16_t>(*keyframeLast_ - sequence) >= 0);
}

// Where the path reorders, a missing packet may only be late until the
// feedback reports a packet sent later than reordering spans, or this one.
bool Pacer::maybeLate(const SendBuffer::Entry& e, int64_t nowUs) const {
  const int64_t span = reorderUs(nowUs);
  return span > 0 && latestArrivedSendUs_ <= std::max(e.sentUs, e.resentUs) + span;
}

bool Pacer::push(Item item) {
  const size_t size = wireSize(item.packet);
  // Retransmissions are asked for from outside: past half the room they are
  // refused rather than allowed to push the picture out.
  if (item.retransmission && bytes_ + size > maxBytes_ / 2) return false;
  if (bytes_ + size > maxBytes_) {
    flush();
    return false;
  }
  bytes_ += size;
  if (item.retransmission) {
    // Without the newest keyframe nothing after it shows: its packets go
    // before other resends.
    auto at = retransmissions_.end();
    if (ofNewestKeyframe(item.packet.sequence)) {
      at = retransmissions_.begin();
      while (at != retransmissions_.end() && ofNewestKeyframe(at->packet.sequence)) ++at;
    }
    retransmissions_.insert(at, std::move(item));
    return true;
  }
  if (item.keyframe) {
    keyframeSequence_ = item.packet.sequence;
    keyframeLast_.reset();
    keyframeSentUs_ = -1;
    wantKeyframe_ = false;
  }
  if (item.packet.marker && keyframeSequence_ && !keyframeLast_)
    keyframeLast_ = item.packet.sequence;
  media_.push_back(std::move(item));
  return true;
}

void Pacer::nack(const std::vector<uint16_t>& sequences, int64_t nowUs,
                 std::optional<int64_t> rttUs) {
  const int64_t rtt = rttUs.value_or(kDefaultRttUs);
  for (uint16_t seq : sequences) {
    SendBuffer::Entry* e = sent_.find(seq);
    // Browsers ask again every round trip until the packet arrives: one
    // copy waiting or on its way answers them all. On its way for a round
    // trip and half as long again: where the delay varies, some round trips
    // take longer than the measured one.
    if (!e || e->received || e->queued || (e->resentUs >= 0 && nowUs - e->resentUs < rtt * 3 / 2))
      continue;
    // Past a second it is no use to a live picture; and copies that all got
    // lost say the path is too poor for another to fare better.
    if (nowUs - e->sentUs > kMaxResendAgeUs || e->copies >= kMaxCopies ||
        !push({e->packet, true, false, nowUs})) {
      giveUp(*e);
      continue;
    }
    e->queued = true;
  }
}

void Pacer::numbered(uint16_t sequence, uint16_t transportSequence, int64_t sendUs) {
  numbers_[transportSequence % numbers_.size()] = {transportSequence, sequence, sendUs, true};
}

void Pacer::acknowledge(const TransportFeedback& f, int64_t nowUs) {
  std::vector<std::pair<int64_t, int64_t>> arrivals;  // arrival ticks, send time
  for (const auto& entry : f.entries) {
    if (!entry.received) continue;
    const Numbered& n = numbers_[entry.sequence % numbers_.size()];
    if (!n.used || n.transport != entry.sequence) continue;
    arrivals.emplace_back(entry.arrivalTicks, n.sendUs);
    SendBuffer::Entry* e = sent_.find(n.sequence);
    if (!e || e->received) continue;
    e->received = true;
    e->receivedAs = entry.sequence;
  }
  // In the order they arrived: a packet sent before one that came earlier
  // was overtaken, by the time between their sends.
  std::sort(arrivals.begin(), arrivals.end());
  for (const auto& [at, sendUs] : arrivals) {
    if (sendUs < latestArrivedSendUs_) {
      const int64_t span = latestArrivedSendUs_ - sendUs;
      while (!reorders_.empty() && reorders_.back().second <= span) reorders_.pop_back();
      reorders_.emplace_back(nowUs, span);
    }
    latestArrivedSendUs_ = std::max(latestArrivedSendUs_, sendUs);
  }
  while (!reorders_.empty() && reorders_.front().first <= nowUs - kReorderMemoryUs)
    reorders_.pop_front();
}

int64_t Pacer::reorderUs(int64_t nowUs) const {
  // Spans fall from the front to the back: the first one still remembered
  // is the largest.
  for (const auto& [at, span] : reorders_)
    if (at > nowUs - kReorderMemoryUs) return span;
  return 0;
}

bool Pacer::duplicate(uint16_t transportSequence) const {
  const Numbered& n = numbers_[transportSequence % numbers_.size()];
  if (!n.used || n.transport != transportSequence) return false;
  const SendBuffer::Entry* e = sent_.find(n.sequence);
  return e && e->received && static_cast<int16_t>(transportSequence - e->receivedAs) > 0;
}

int64_t Pacer::overheadBps(int64_t nowUs) const {
  size_t packets = 0;
  for (const Departures& d : lastSecond_)
    if (d.at > nowUs - kWindowUs) packets += d.mediaPackets;
  return static_cast<int64_t>(packets * kOverheadBytes * 8 * 1'000'000 / kWindowUs);
}

int64_t Pacer::mediaBps(int64_t targetBps, int64_t nowUs) const {
  size_t resent = 0;
  for (const Departures& d : lastSecond_)
    if (d.at > nowUs - kWindowUs) resent += d.resentBytes;
  return std::max<int64_t>(
      targetBps - static_cast<int64_t>(resent) * 8 * 1'000'000 / kWindowUs - overheadBps(nowUs), 0);
}

// Half the target, and what the encoder's floor and its packets' overhead
// leave of it, but never less than a fifth: with no share at all a lost
// packet of a keyframe is never repaired, and the receiver waits for the
// next keyframe, whose packets fare no better.
int64_t Pacer::resendBps(int64_t targetBps, int64_t nowUs) const {
  return std::clamp<int64_t>(targetBps - floorBps_ - overheadBps(nowUs), targetBps / 5,
                             targetBps / 2);
}

bool Pacer::takeKeyframeRequest(int64_t nowUs, const std::function<bool()>& pass) {
  if (!wantKeyframe_ || (keyframeAskedUs_ >= 0 && nowUs - keyframeAskedUs_ < kKeyframeGapUs))
    return false;
  if (pass && !pass()) return false;
  wantKeyframe_ = false;
  keyframeAskedUs_ = nowUs;
  return true;
}

bool Pacer::keyframeUnderWay(int64_t nowUs, int64_t withinUs) const {
  return keyframeSequence_ && (keyframeSentUs_ < 0 || nowUs - keyframeSentUs_ < withinUs);
}

std::optional<int64_t> Pacer::wakeAt(int64_t nowUs) const {
  if (queuedPackets() == 0) return std::nullopt;
  if (idle_ || lastTickUs_ < 0) return nowUs;
  return lastTickUs_ + kTickUs;
}

std::vector<Pacer::Item> Pacer::tick(int64_t nowUs, int64_t targetBps) {
  std::vector<Item> out;
  const bool first = lastTickUs_ < 0;
  const int64_t elapsed = std::max<int64_t>(first ? kTickUs : nowUs - lastTickUs_, 0);
  lastTickUs_ = nowUs;
  const double rate = static_cast<double>(targetBps) / 8;  // bytes per second
  const double perUs = kPacingFactor * rate / 1e6;
  if (idle_) {
    // Nobody ticked while the pacer was empty: the spell still pays off
    // debt, and still earns at most one tick of credit.
    budget_ = std::min(std::min(budget_, 0.0) + perUs * static_cast<double>(elapsed),
                       perUs * static_cast<double>(kTickUs));
  } else {
    // A late tick (a busy loop) catches up at most 30 ms.
    budget_ =
        std::min(budget_, 0.0) + perUs * static_cast<double>(std::min<int64_t>(elapsed, 30'000));
  }
  while (!lastSecond_.empty() && lastSecond_.front().at <= nowUs - kWindowUs)
    lastSecond_.pop_front();
  // Resends earn their share, up to half a second of it; the bucket starts
  // full, so the first losses are answered at once.
  const double share = static_cast<double>(resendBps(targetBps, nowUs)) / 8;
  const double cap = share * kBucketUs / 1e6;
  resendTokens_ =
      first ? cap : std::min(resendTokens_ + share * static_cast<double>(elapsed) / 1e6, cap);
  // A resend that waited this long is for a picture long gone; one
  // reported received while it waited came after all.
  for (auto it = retransmissions_.begin(); it != retransmissions_.end();) {
    const SendBuffer::Entry* e = sent_.find(it->packet.sequence);
    if (nowUs - it->queuedUs > kMaxResendWaitUs)
      it = drop(it, true);
    else if (e && e->received)
      it = drop(it, false);
    else
      ++it;
  }
  Departures departed{nowUs, 0, 0};
  while (budget_ > 0) {
    // The first resend that may leave. One the feedback cannot yet tell
    // from a late packet leaves only while half the bucket is left, so that
    // copies of late packets never take what lost ones need.
    auto resend = retransmissions_.end();
    if (resendTokens_ > 0) {
      resend = std::find_if(retransmissions_.begin(), retransmissions_.end(), [&](const Item& i) {
        const SendBuffer::Entry* e = sent_.find(i.packet.sequence);
        return resendTokens_ > cap / 2 || !e || !maybeLate(*e, nowUs);
      });
    }
    const bool isResend = resend != retransmissions_.end();
    if (!isResend && media_.empty()) break;
    Item item = std::move(isResend ? *resend : media_.front());
    if (isResend)
      retransmissions_.erase(resend);
    else
      media_.pop_front();
    const size_t size = wireSize(item.packet);
    bytes_ -= size;
    budget_ = std::max(budget_ - static_cast<double>(size), -rate * 0.5);
    if (isResend) {
      resendTokens_ -= static_cast<double>(size);
      departed.resentBytes += size;
      if (SendBuffer::Entry* e = sent_.find(item.packet.sequence)) {
        e->queued = false;
        e->resentUs = nowUs;
        ++e->copies;
      }
    } else {
      ++departed.mediaPackets;
      sent_.add(item.packet, nowUs);
      if (keyframeLast_ && item.packet.sequence == *keyframeLast_) keyframeSentUs_ = nowUs;
    }
    out.push_back(std::move(item));
  }
  if (!out.empty()) lastSecond_.push_back(departed);
  idle_ = queuedPackets() == 0;
  return out;
}

void SendBuffer::add(const OutPacket& p, int64_t sentUs) {
  ring_[p.sequence % ring_.size()] = {p, sentUs, -1, 1, false, false, 0, true};
}

SendBuffer::Entry* SendBuffer::find(uint16_t sequence) {
  return const_cast<Entry*>(std::as_const(*this).find(sequence));
}

const SendBuffer::Entry* SendBuffer::find(uint16_t sequence) const {
  const Entry& e = ring_[sequence % ring_.size()];
  return e.used && e.packet.sequence == sequence ? &e : nullptr;
}

}  // namespace kelvane::vistrel::webrtc
