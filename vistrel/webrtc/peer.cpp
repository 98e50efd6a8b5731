/*
 * Runs one viewer's H.264 send path over a WebRTC transport. Peer::create parses the browser's
 * offer, picks the codec and extensions, starts a Transport with the process certificate, writes
 * the answer and schedules periodic work. write packetises access units into the Pacer; pace sends
 * what it releases; onRtcp turns feedback, NACKs and keyframe requests into pacer, estimator and
 * KeyframeGate updates. mu_ guards the timestamp and keyframe-wait state, and pacerMu_ guards
 * pacer and estimator, taken in that order in write; ends run on ender threads the destructor
 * joins.
 */
#include "peer.h"

#include <openssl/rand.h>

#include <random>

#include "rtcp.h"
#include "sdp.h"

namespace kelvane::vistrel::webrtc {
namespace {

// Encodes whole three-byte groups only; the 12 bytes from peerID give exactly 16 characters, with
// no padding.
std::string base64url(const uint8_t* d, size_t n) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i + 2 < n; i += 3) {
    const uint32_t v =
        static_cast<uint32_t>(d[i]) << 16 | static_cast<uint32_t>(d[i + 1]) << 8 | d[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  return out;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The clock that every viewer of one stream shares for its keyframes.
int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// NTP fixed point: whole seconds in the upper 32 bits, and the fraction of a second scaled to 2^32
// in the lower. Example: 500000 µs past a second gives a fraction of 2^31.
uint64_t ntpNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t us =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
  const uint64_t secs = us / 1'000'000 + 2'208'988'800ull;
  const uint64_t frac = ((us % 1'000'000) << 32) / 1'000'000;
  return secs << 32 | frac;
}

}  // namespace

// Any other word gives nullopt, and the playout-delay extension is then left off.
std::optional<std::array<uint8_t, 3>> playoutDelay(std::string_view word) {
  if (word == "immediate") return std::array<uint8_t, 3>{0x00, 0x00, 0x00};
  if (word == "short") return std::array<uint8_t, 3>{0x00, 0x10, 0x01};
  return std::nullopt;
}

std::string peerID() {
  uint8_t b[12];
  // Falls back to std::random_device if OpenSSL's generator fails.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  return base64url(b, sizeof b);
}

// Each refusal returns a Created with error set and no peer; the peer is handed out only after the
// transport has started and the answer is written.
Peer::Created Peer::create(const PeerRequest& request, OnKeyframe onKeyframe, OnEnd onEnd, Log log,
                           PeerTimings timings, std::shared_ptr<KeyframeGate> keyframes) {
  std::shared_ptr<Peer> p(new Peer);
  p->id_ = peerID();
  // fps outside 1 to 30 becomes 30. hd raises the ceiling to 8 Mbit/s, and the starting rate is
  // the lower of the ceiling and 1 Mbit/s.
  p->fps_ = request.fps >= 1 && request.fps <= 30 ? static_cast<int>(request.fps) : 30;
  p->hd_ = request.quality == "hd";
  p->maxBps_ = p->hd_ ? 8'000'000 : 2'500'000;
  p->delay_ = request.delay;
  p->bitrate_ = std::min<int64_t>(p->maxBps_, 1'000'000);
  p->onKeyframe_ = std::move(onKeyframe);
  p->keyframes_ = keyframes ? std::move(keyframes) : std::make_shared<KeyframeGate>();
  p->onEnd_ = std::move(onEnd);
  p->log_ = std::move(log);
  p->timings_ = timings;
  std::random_device rd;
  // Random first sequence number, timestamp offset (kept to 31 bits) and SSRC.
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
  p->sequence_ = static_cast<uint16_t>(rng());
  p->offset_ = static_cast<uint32_t>(rng()) & 0x7FFFFFFF;
  p->ssrc_ = static_cast<uint32_t>(rng());
  p->pacer_ = std::make_unique<Pacer>(p->minBps_);
  p->estimator_ = std::make_unique<BandwidthEstimator>(p->bitrate_.load(), p->minBps_, p->maxBps_);

  Created out;
  auto parsed = parseSdp(request.sdp);
  if (!parsed.description) {
    out.error = "offer refused: " + parsed.error;
    return out;
  }
  const SessionDescription& offer = *parsed.description;
  auto prefs = preferences(request.sdp);
  if (prefs.empty()) {
    out.error = "the browser takes none of these H.264 profiles";
    return out;
  }
  const size_t vi = *firstVideo(offer);
  const MediaSection& video = offer.media[vi];
  if (video.direction != "recvonly" && video.direction != "sendrecv") {
    out.error = "the offer has no video to receive: its video section is " + video.direction;
    return out;
  }
  RemoteTransport remote;
  remote.ufrag = video.iceUfrag;
  remote.pwd = video.icePwd;
  remote.candidates = video.candidates;
  remote.fingerprintAlgorithm = video.fingerprintAlgorithm;
  remote.fingerprint = video.fingerprint;
  std::string setup;
  // An actpass, passive or absent setup gives an active answer with dtlsClient set, and an active
  // offer gives a passive one with it cleared; anything else is refused.
  if (video.setup == "actpass" || video.setup == "passive" || video.setup.empty()) {
    setup = "active";
    remote.dtlsClient = true;
  } else if (video.setup == "active") {
    setup = "passive";
    remote.dtlsClient = false;
  } else {
    out.error = "offer refused: unknown DTLS setup \"" + video.setup + "\"";
    return out;
  }
  if (remote.ufrag.empty() || remote.pwd.empty()) {
    out.error = "offer refused: no ICE credentials";
    return out;
  }
  if (remote.fingerprint.empty()) {
    out.error = "offer refused: no certificate fingerprint";
    return out;
  }
  // One-byte header extensions hold ids 1 to 14 only.
  auto usable = [](int id) { return id >= 1 && id <= 14 ? static_cast<uint8_t>(id) : uint8_t{0}; };
  // 0 means not negotiated: pace then skips transport-wide numbering, and write omits the playout
  // delay.
  p->twccId_ = usable(sendableExtension(video, kTransportCcUri));
  if (p->delay_) p->delayId_ = usable(sendableExtension(video, kPlayoutDelayUri));
  p->payloadType_ = static_cast<uint8_t>(prefs[0].payloadType);
  p->profile_ = profileOf(h264Fmtp(prefs[0].profileLevelId));

  // One cache for the process, so every peer presents the same certificate and fingerprint.
  static CertificateCache certificates;
  const std::shared_ptr<const Certificate> cert = certificates.get();
  if (!cert) {
    out.error = "no certificate";
    return out;
  }
  TransportOptions topt;
  topt.controlling = false;
  topt.iceServers = request.iceServers;
  topt.localAddresses = iceAddressesFromEnvironment();
  topt.disconnectedAfter = timings.disconnectedAfter;
  topt.failedAfter = timings.failedAfter;
  Peer* self = p.get();
  Transport::Callbacks cb;
  cb.onState = [self](ConnectionState s) { self->onState(s); };
  cb.onRtcp = [self](Bytes& b) { self->onRtcp(b); };
  std::string error;
  p->transport_ = Transport::create(topt, cert, std::move(cb), error);
  if (!p->transport_) {
    out.error = error;
    return out;
  }
  // If gathering is unfinished by the limit, the answer carries the candidates found so far.
  if (!p->transport_->waitGathered(timings.gatherLimit))
    p->log("peer " + p->id_ + ": answering before gathering finished");

  AnswerParams a;
  a.codec = prefs[0];
  a.iceUfrag = p->transport_->localUfrag();
  a.icePwd = p->transport_->localPwd();
  a.fingerprint = cert->fingerprint();
  a.setup = setup;
  a.ssrc = p->ssrc_;
  p->cname_ = peerID();
  a.cname = p->cname_;
  a.transportCcId = p->twccId_;
  a.playoutDelayId = p->delayId_;
  a.candidates = p->transport_->localCandidates();
  a.sessionId = rng() >> 2;
  const std::string answer = writeAnswer(offer, vi, a);
  // The transport already exists here, so it is closed before the offer is refused.
  if (!p->transport_->start(remote, error)) {
    p->transport_->close();
    out.error = "offer refused: " + error;
    return out;
  }
  // The watch: estimate polling, the connect deadline and reports. The
  // pacer runs only while it has packets (wakePacer).
  p->transport_->every(timings.estimatePoll, [self] {
    // What resends and the packets' overhead take comes off the encoder's
    // share, so that all this viewer sends keeps to the estimate.
    const int64_t nowUs = self->elapsedUs();
    int64_t media;
    {
      std::lock_guard pl(self->pacerMu_);
      media = self->pacer_->mediaBps(self->estimator_->target(), nowUs);
    }
    self->bitrate_.store(std::max(media, self->minBps_));
    return true;
  });
  // If the transport has not reported Connected by this deadline, the peer ends with
  // connect_timeout.
  p->transport_->every(timings.connectTimeout, [self] {
    if (!self->connected_.load()) self->endAsync("connect_timeout");
    return false;
  });
  p->transport_->every(timings.senderReport, [self] {
    self->sendReport();
    return true;
  });
  out.peer = std::move(p);
  out.answer = answer;
  return out;
}

Peer::~Peer() {
  // Whatever the transport reports while closing must not start an end.
  done_.store(true);
  if (transport_) transport_->close();
  std::vector<std::thread> enders;
  {
    std::lock_guard lock(endersMu_);
    enders.swap(enders_);
  }
  // An ender thread may hold the last reference and run this destructor itself; a thread cannot
  // join itself, so that one is detached.
  for (auto& t : enders) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

void Peer::onState(ConnectionState s) {
  log("peer " + id_ + ": " + stateName(s));
  // Why, so a log tells failed checks from a failed handshake or silence.
  if (s == ConnectionState::Failed) log("peer " + id_ + ": failure: " + transport_->failure());
  switch (s) {
    case ConnectionState::Connected: {
      connected_.store(true);
      {
        std::lock_guard lock(mu_);
        // Nothing is sent until a keyframe arrives, and one is asked for at once.
        waitingKey_ = true;
      }
      requestKeyframe(KeyframeGate::Ask::Start);
      break;
    }
    case ConnectionState::Failed:
      endAsync("failed");
      break;
    case ConnectionState::Closed:
      endAsync("closed");
      break;
    default:
      break;
  }
}

// done_ stops new ender threads once ending or destruction has begun; end's call_once lets only
// the first reach onEnd_.
void Peer::endAsync(const std::string& reason) {
  if (done_.load()) return;
  // The thread keeps the peer alive, so an onEnd that drops the last other
  // reference cannot free it under the end in progress.
  auto self = weak_from_this().lock();
  if (!self) return;
  std::lock_guard lock(endersMu_);
  enders_.emplace_back([self, reason] { self->end(reason); });
}

// On the transport's loop thread, the end moves to an ender thread. Elsewhere the first caller
// sets done_, closes the transport and reports the reason once.
void Peer::end(const std::string& reason) {
  if (transport_ && transport_->onLoopThread()) {
    // From one of our own callbacks: the loop cannot close itself.
    endAsync(reason);
    return;
  }
  std::call_once(endOnce_, [&] {
    done_.store(true);
    if (transport_) transport_->close();
    if (onEnd_) onEnd_(*this, reason);
  });
}

// Handles a viewer's loss report. The compare-exchange lets one of several racing callers through
// per throttle window (wall-clock ns). A keyframe the pacer sent within one round trip plus
// keyframeCover then stands in for a new request; the default round trip is used when none is
// measured.
void Peer::askKeyframe() {
  const int64_t now = nowNs();
  int64_t last = lastKey_.load();
  if (now - last < std::chrono::nanoseconds(timings_.keyframeThrottle).count()) return;
  if (!lastKey_.compare_exchange_strong(last, now)) return;
  {
    // The request may have left before the keyframe came.
    std::lock_guard pl(pacerMu_);
    const int64_t within = estimator_->measuredRttUs().value_or(Pacer::kDefaultRttUs) +
                           std::chrono::microseconds(timings_.keyframeCover).count();
    if (pacer_->keyframeUnderWay(elapsedUs(), within)) return;
  }
  requestKeyframe(KeyframeGate::Ask::Loss);
}

// The shared gate decides whether this reaches the encoder, so many viewers' requests become one.
void Peer::requestKeyframe(KeyframeGate::Ask why) {
  if (keyframes_->ask(why, steadyUs())) keyframeToStream();
}

// Counts the requests passed to the encoder, for stats.
void Peer::keyframeToStream() {
  keyRequests_.fetch_add(1);
  if (onKeyframe_) onKeyframe_();
}

std::optional<std::string> Peer::write(std::span<const uint8_t> au, int64_t ptsUs, bool keyframe) {
  SharedPayloads own;
  return write(au, ptsUs, keyframe, own);
}

// The first viewer to write a unit packetises it into shared; later viewers given the same pointer
// reuse those payloads. A keyframe clears the gate even when this viewer is not sending.
std::optional<std::string> Peer::write(std::span<const uint8_t> au, int64_t ptsUs, bool keyframe,
                                       SharedPayloads& shared) {
  if (keyframe) keyframes_->keyframe();
  if (!connected_.load() || done_.load()) return std::nullopt;
  std::lock_guard lock(mu_);
  // After connecting or an overflow, every unit before the next keyframe is dropped unpacketised.
  if (waitingKey_) {
    if (!keyframe) return std::nullopt;
    waitingKey_ = false;
  }
  if (!started_) {
    firstPts_ = ptsUs;
    started_ = true;
  }
  const uint32_t ts = rtpTimestamp(offset_, ptsUs, firstPts_);
  lastTimestamp_ = ts;
  lastWrite_ = std::chrono::steady_clock::now();
  if (!shared) shared = std::make_shared<const std::vector<Bytes>>(packetizeH264(au));
  const size_t n = shared->size();
  std::lock_guard pl(pacerMu_);
  for (size_t i = 0; i < n; ++i) {
    Pacer::Item item;
    item.packet.payloadType = payloadType_;
    // The marker goes on the unit's last packet and the playout-delay extension only on its first;
    // sequence numbers wrap at 16 bits.
    item.packet.marker = i + 1 == n;
    item.packet.sequence = sequence_;
    item.packet.timestamp = ts;
    item.packet.ssrc = ssrc_;
    if (i == 0 && delayId_ && delay_) {
      item.packet.delayId = delayId_;
      item.packet.delay = *delay_;
    }
    item.packet.payload = Payload(shared, i);
    item.keyframe = keyframe && i == 0;
    ++sequence_;
    if (!pacer_->push(std::move(item))) {
      // The link cannot keep up: what was queued is gone, so the picture
      // must restart from a keyframe.
      waitingKey_ = true;
      requestKeyframe(KeyframeGate::Ask::Start);
      return "the send queue overflowed";
    }
  }
  wakePacer();
  return std::nullopt;
}

// Every caller holds pacerMu_. paceDue_ keeps at most one pace scheduled. The wait is rounded up
// to whole milliseconds (1500 µs becomes 2 ms), so the pacer never wakes early.
void Peer::wakePacer() {
  if (paceDue_) return;
  const int64_t nowUs = elapsedUs();
  const auto at = pacer_->wakeAt(nowUs);
  if (!at) return;
  paceDue_ = true;
  auto run = [this] {
    pace();
    return false;
  };
  if (*at <= nowUs)
    transport_->post([run] { run(); });
  else
    transport_->every(std::chrono::milliseconds((*at - nowUs + 999) / 1000), run);
}

// Takes due packets under pacerMu_ and sends outside it. A packet gets a transport-wide number
// only if an id was negotiated and its send succeeded; those numbers go back to the pacer under
// the lock afterwards.
void Peer::pace() {
  std::vector<Pacer::Item> items;
  const int64_t nowUs = elapsedUs();
  bool key = false;
  {
    std::lock_guard pl(pacerMu_);
    paceDue_ = false;
    pacerWakes_.fetch_add(1);
    items = pacer_->tick(nowUs, estimator_->target());
    // A packet was given up: the receiver needs a fresh start, unless one
    // is coming or another viewer's own request was met lately.
    key = pacer_->takeKeyframeRequest(
        nowUs, [this] { return keyframes_->ask(KeyframeGate::Ask::Own, steadyUs()); });
    wakePacer();
  }
  if (key) keyframeToStream();
  struct Numbered {
    uint16_t sequence, transport;
    int64_t sentUs;
  };
  std::vector<Numbered> numbered;
  for (auto& item : items) {
    // The number advances only on a successful send, so a failed send leaves it to the next
    // packet.
    const uint16_t tw = twccSequence_;
    Bytes wire = serializeRtp(item.packet, twccId_, tw);
    size_t size = 0;
    // Each packet's own time: a tick that a busy machine interrupts must not
    // make its later packets look delayed on the way.
    const int64_t sentUs = elapsedUs();
    if (!transport_->sendRtp(std::move(wire), &size)) continue;
    if (twccId_) {
      ++twccSequence_;
      estimator_->onSent(tw, sentUs, size);
      numbered.push_back({item.packet.sequence, tw, sentUs});
    }
    ++packetCount_;
    // Payload octets only, as the sender report counts them.
    octetCount_ += static_cast<uint32_t>(item.packet.payload.size());
    packets_.fetch_add(1);
    if (item.retransmission) retransmissions_.fetch_add(1);
  }
  if (numbered.empty()) return;
  std::lock_guard pl(pacerMu_);
  for (const Numbered& n : numbered) pacer_->numbered(n.sequence, n.transport, n.sentUs);
}

// Sends nothing before the first packet. The RTP timestamp is carried on at 90 kHz from the last
// write: 50 ms later adds 4500.
void Peer::sendReport() {
  if (!connected_.load() || packetCount_ == 0) return;
  SenderReport r;
  r.ssrc = ssrc_;
  r.ntp = ntpNow();
  {
    std::lock_guard lock(mu_);
    const auto since = std::chrono::steady_clock::now() - lastWrite_;
    r.rtpTimestamp =
        lastTimestamp_ +
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count() *
                              90 / 1000);
  }
  r.packets = packetCount_;
  r.octets = octetCount_;
  // Compound with the source's CNAME: our answer never agrees to reduced
  // size RTCP, and a lone report is not a valid compound packet.
  Bytes compound = buildSenderReport(r);
  const Bytes sdes = buildSourceDescription(ssrc_, cname_);
  compound.insert(compound.end(), sdes.begin(), sdes.end());
  transport_->sendRtcp(std::move(compound));
}

// A packet that fails to parse is dropped whole.
void Peer::onRtcp(Bytes& packet) {
  auto parsed = parseRtcp(packet);
  if (!parsed) return;
  const int64_t nowUs = elapsedUs();
  // Feedback first: a NACK beside it must not resend what it reports received.
  for (auto& p : *parsed) {
    if (auto* f = std::get_if<TransportFeedback>(&p)) {
      feedbacks_.fetch_add(1);
      std::lock_guard pl(pacerMu_);
      pacer_->acknowledge(*f, nowUs);
      estimator_->onFeedback(*f, nowUs, [this](uint16_t tw) { return pacer_->duplicate(tw); });
    }
  }
  for (auto& p : *parsed) {
    if (std::holds_alternative<PictureLoss>(p) || std::holds_alternative<FullIntraRequest>(p)) {
      askKeyframe();
    } else if (auto* n = std::get_if<GenericNack>(&p)) {
      nacked_.fetch_add(n->sequences.size());
      std::lock_guard pl(pacerMu_);
      // NACKed packets are resent through the pacer, which is woken to send them.
      pacer_->nack(n->sequences, nowUs, estimator_->measuredRttUs());
      wakePacer();
    }
  }
}

// Each counter is loaded separately, so the values need not come from one instant.
Peer::Stats Peer::stats() const {
  return {packets_.load(),     retransmissions_.load(), nacked_.load(),
          keyRequests_.load(), feedbacks_.load(),       pacerWakes_.load()};
}

}  // namespace kelvane::vistrel::webrtc
