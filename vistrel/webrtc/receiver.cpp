/*
 * A receive-only WebRTC peer built around Transport. create() wires the transport's RTP, RTCP and
 * state callbacks into this object and, unless disabled, a timer that sends transport-wide
 * feedback and receiver reports. offer() writes the SDP after gathering, and accept() reads the
 * answer's extension ids and media SSRC before starting the transport. Arriving RTP updates
 * stats_, transport-wide arrival times and reassembled access units under mu_, and notifies cv_ so
 * that waitFor() rechecks its condition. The send* methods hand their RTCP to transport_->post,
 * and mu_ guards everything shared between those callbacks and the public readers.
 */
#include "receiver.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "rtcp.h"
#include "rtp.h"
#include "sdp.h"

namespace kelvane::vistrel::webrtc {

std::unique_ptr<Receiver> Receiver::create(Options options, std::string& error) {
  std::unique_ptr<Receiver> r(new Receiver);
  r->options_ = std::move(options);
  r->cert_ = Certificate::generate();
  if (!r->cert_) {
    error = "no certificate";
    return nullptr;
  }
  TransportOptions topt;
  topt.controlling = true;
  topt.iceServers = r->options_.iceServers;
  topt.localAddresses = iceAddressesFromEnvironment();
  Receiver* self = r.get();
  Transport::Callbacks cb;
  cb.onRtp = [self](Bytes& b) { self->onRtp(b); };
  cb.onRtcp = [self](Bytes& b) { self->onRtcp(b); };
  cb.admitRtp = [self](std::span<const uint8_t> b) {
    // Dropped before SRTP sees it, as a lost packet would be, so that its
    // retransmission is not taken for a replay.
    std::lock_guard lock(self->mu_);
    // Packets under 12 bytes are always admitted and are not counted, because the check
    // short-circuits first. Otherwise each packet takes the next arrival index, and an index found
    // in `drop` is erased, so it drops exactly once. The packet's sequence number is taken from
    // header bytes 2–3. Example: with drop {0,3}, the first and fourth full-size packets are
    // discarded.
    if (b.size() < 12 || !self->options_.drop.erase(self->arrivalCount_++)) return true;
    self->stats_.dropped.push_back(static_cast<uint16_t>(b[2] << 8 | b[3]));
    return false;
  };
  // Any connection state change wakes waitFor(), so conditions that read state() are checked again
  // promptly.
  cb.onState = [self](ConnectionState) { self->cv_.notify_all(); };
  r->transport_ = Transport::create(topt, r->cert_, std::move(cb), error);
  if (!r->transport_) return nullptr;
  // An interval of 0 starts no timer: feedback is then sent only through sendFeedback(), and no
  // periodic receiver reports are sent.
  if (r->options_.feedbackInterval.count() > 0) {
    r->transport_->every(r->options_.feedbackInterval, [self] {
      self->feedback();
      self->report();
      return true;
    });
  }
  return r;
}

Receiver::~Receiver() { close(); }

void Receiver::onRtcp(Bytes& datagram) {
  auto parsed = parseRtcp(datagram);
  if (!parsed) return;
  bool report = false;
  std::string cname;
  for (const auto& p : *parsed) {
    if (std::holds_alternative<SenderReport>(p)) report = true;
    if (auto* d = std::get_if<SourceDescription>(&p)) cname = d->cname;
  }
  // Only datagrams carrying a sender report are recorded. The CNAME is the last one parsed in the
  // datagram, or empty if there was none.
  if (!report) return;
  std::lock_guard lock(mu_);
  stats_.reportCnames.push_back(cname);
  cv_.notify_all();
}

void Receiver::close() {
  if (transport_) transport_->close();
}

std::string Receiver::offer(std::chrono::milliseconds gatherLimit) {
  transport_->waitGathered(gatherLimit);
  std::ostringstream s;
  const char* nl = "\r\n";
  s << "v=0" << nl << "o=- 1 2 IN IP4 127.0.0.1" << nl << "s=-" << nl << "t=0 0" << nl
    << "a=group:BUNDLE 0" << nl << "m=video 9 UDP/TLS/RTP/SAVPF";
  // Payload types are listed in the order of options_.formats, which is the order they are offered
  // in.
  for (const auto& [pt, plid] : options_.formats) s << ' ' << pt;
  s << nl << "c=IN IP4 0.0.0.0" << nl << "a=ice-ufrag:" << transport_->localUfrag() << nl
    << "a=ice-pwd:" << transport_->localPwd() << nl << "a=fingerprint:sha-256 "
    << (options_.fakeFingerprint.empty() ? cert_->fingerprint() : options_.fakeFingerprint) << nl
    << "a=setup:" << options_.setup << nl << "a=mid:0" << nl;
  // The offer uses fixed ids 3 and 6; accept() reads whatever ids the answer chose instead of
  // assuming these.
  if (options_.transportCc) s << "a=extmap:3 " << kTransportCcUri << nl;
  if (options_.playoutDelay) s << "a=extmap:6 " << kPlayoutDelayUri << nl;
  s << "a=recvonly" << nl << "a=rtcp-mux" << nl;
  for (const auto& [pt, plid] : options_.formats) {
    s << "a=rtpmap:" << pt << " H264/90000" << nl;
    for (const auto& fb : h264Feedback()) s << "a=rtcp-fb:" << pt << ' ' << fb << nl;
    s << "a=fmtp:" << pt << ' ' << h264Fmtp(plid) << nl;
  }
  for (const auto& c : transport_->localCandidates()) s << "a=" << c << nl;
  return s.str();
}

bool Receiver::accept(const std::string& answer, std::string& error) {
  auto parsed = parseSdp(answer);
  if (!parsed.description) {
    error = parsed.error;
    return false;
  }
  auto vi = firstVideo(*parsed.description);
  if (!vi) {
    error = "the answer has no video";
    return false;
  }
  const MediaSection& m = parsed.description->media[*vi];
  {
    std::lock_guard lock(mu_);
    // An id of 0 makes onRtp skip that extension entirely.
    twccId_ = static_cast<uint8_t>(m.extmapId(kTransportCcUri));
    delayId_ = static_cast<uint8_t>(m.extmapId(kPlayoutDelayUri));
    if (!m.ssrcs.empty()) mediaSsrc_ = m.ssrcs[0];
  }
  RemoteTransport remote;
  remote.ufrag = m.iceUfrag;
  remote.pwd = m.icePwd;
  remote.candidates = m.candidates;
  remote.fingerprintAlgorithm = m.fingerprintAlgorithm;
  remote.fingerprint = m.fingerprint;
  // Only an answer with setup "passive" makes this side the DTLS client; any other value leaves it
  // as the server.
  remote.dtlsClient = m.setup == "passive";
  return transport_->start(remote, error);
}

// The condition runs without mu_ held, since it may call stats(), which locks mu_. The 10 ms wait
// bounds how late a missed notification can be noticed, and the deadline is checked before every
// wait.
bool Receiver::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

void Receiver::onRtp(Bytes& packet) {
  auto v = parseRtp(packet);
  if (!v) return;
  std::lock_guard lock(mu_);
  const int64_t arrivalUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - epoch_)
                                .count();
  if (twccId_) {
    if (auto e = findExtension(*v, twccId_); e && e->size() == 2) {
      const uint16_t tw = static_cast<uint16_t>((*e)[0] << 8 | (*e)[1]);
      // Unwraps the 16-bit number to the value nearest the highest seen, using the signed
      // difference. Example: highest 65535 and tw 2 gives 65535+3 = 65538; a late tw 65530 gives
      // 65535−5 = 65530.
      int64_t u = tw;
      if (highestTw_ >= 0)
        u = highestTw_ + static_cast<int16_t>(tw - static_cast<uint16_t>(highestTw_));
      highestTw_ = std::max(highestTw_, u);
      if (nextReport_ < 0) nextReport_ = u;
      // Numbers below nextReport_ have already been reported and are ignored. The map is capped at
      // 20000 entries, and a repeated number overwrites its arrival time.
      if (u >= nextReport_ && arrivals_.size() < 20'000) arrivals_[u] = arrivalUs;
      ++stats_.transportWideNumbers;
    }
  }
  if (delayId_ && findExtension(*v, delayId_)) ++stats_.playoutDelayElements;
  ++stats_.packets;
  stats_.payloadType = v->payloadType;
  const bool wasDropped =
      std::find(stats_.dropped.begin(), stats_.dropped.end(), v->sequence) != stats_.dropped.end();
  // A dropped packet never reached seen_ because admitRtp rejected it. Its retransmission is
  // therefore caught through stats_.dropped, recorded as repeated, and returned before
  // depacketizing, so its unit is assembled without it.
  if (!seen_.insert(v->sequence).second || wasDropped) {
    stats_.repeated.push_back(v->sequence);
    cv_.notify_all();
    return;
  }
  // Keeps at most 4096 sequence numbers by erasing the numerically lowest.
  if (seen_.size() > 4096) seen_.erase(seen_.begin());
  if (haveTimestamp_ && v->timestamp != currentTs_) {
    // A unit whose marker was lost: close it as it is.
    units_.push_back({currentTs_, depacketizer_.take(), currentKey_});
    currentKey_ = false;
  }
  haveTimestamp_ = true;
  currentTs_ = v->timestamp;
  if (isKeyPayload(v->payload)) {
    currentKey_ = true;
    // The unit's key flag is set by any key payload, but keyframes are counted once per RTP
    // timestamp.
    if (keyTimestamps_.insert(v->timestamp).second) ++stats_.keyframes;
  }
  depacketizer_.push(v->payload);
  stats_.malformed = depacketizer_.malformed();
  if (v->marker) {
    ++stats_.frames;
    units_.push_back({currentTs_, depacketizer_.take(), currentKey_});
    // Keeps only the newest 600 units when takeAccessUnits() is not called.
    if (units_.size() > 600) units_.erase(units_.begin());
    currentKey_ = false;
    haveTimestamp_ = false;
  }
  cv_.notify_all();
}

void Receiver::feedback() {
  Bytes packet;
  {
    std::lock_guard lock(mu_);
    if (arrivals_.empty() || nextReport_ < 0) return;
    const int64_t last = arrivals_.rbegin()->first;
    std::vector<int64_t> list;
    // Lists every number from nextReport_ through the highest stored, using −1 for the gaps,
    // capped at 4000 per packet. Example: nextReport_ 10 with arrivals at 10 and 12 gives [t10,
    // −1, t12], base 10, and nextReport_ then becomes 13.
    for (int64_t s = nextReport_; s <= last && list.size() < 4000; ++s) {
      auto it = arrivals_.find(s);
      list.push_back(it == arrivals_.end() ? -1 : it->second);
    }
    auto built = buildTransportFeedback(ssrc_, mediaSsrc_, static_cast<uint16_t>(nextReport_), list,
                                        feedbackCount_++);
    nextReport_ += static_cast<int64_t>(list.size());
    // The cursor advances and the entries are erased before the build result is checked, so a list
    // the builder rejects is not offered again.
    arrivals_.erase(arrivals_.begin(), arrivals_.lower_bound(nextReport_));
    if (!built) return;
    packet = std::move(*built);
  }
  // Sent after mu_ is released.
  transport_->sendRtcp(std::move(packet));
}

void Receiver::report() {
  // As every RTP participant does (RFC 3550), and browsers with it: the
  // sender hears from a receiver that gets no media, so a stream that is
  // slow to start or paused is not taken for a lost connection.
  const auto now = std::chrono::steady_clock::now();
  // Sends at most one receiver report per second, however often the timer fires.
  if (now - lastReport_ < std::chrono::seconds(1)) return;
  lastReport_ = now;
  transport_->sendRtcp(buildReceiverReport(ssrc_));
}

void Receiver::sendPictureLoss() {
  transport_->post([this] {
    uint32_t media;
    {
      std::lock_guard lock(mu_);
      media = mediaSsrc_;
    }
    Bytes b = buildReceiverReport(ssrc_);
    // The picture loss indication follows a receiver report in one compound datagram, since RFC
    // 3550 compound packets begin with a report.
    Bytes pli = buildPictureLoss(ssrc_, media);
    b.insert(b.end(), pli.begin(), pli.end());
    transport_->sendRtcp(std::move(b));
  });
}

void Receiver::sendFullIntraRequest() {
  transport_->post([this] {
    uint32_t media;
    {
      std::lock_guard lock(mu_);
      media = mediaSsrc_;
    }
    // The FIR sequence number is 1 on every request.
    transport_->sendRtcp(buildFullIntraRequest(ssrc_, media, 1));
  });
}

void Receiver::sendNack(std::vector<uint16_t> sequences) {
  // `sequences` is captured by value because the posted task may run after this call returns.
  transport_->post([this, sequences] {
    uint32_t media;
    {
      std::lock_guard lock(mu_);
      media = mediaSsrc_;
    }
    transport_->sendRtcp(buildNack(ssrc_, media, sequences));
  });
}

void Receiver::sendFeedback() {
  transport_->post([this] { feedback(); });
}

Receiver::Stats Receiver::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::vector<Receiver::AccessUnit> Receiver::takeAccessUnits() {
  std::lock_guard lock(mu_);
  std::vector<AccessUnit> out;
  // Swapping hands back every buffered unit and leaves units_ empty.
  out.swap(units_);
  return out;
}

}  // namespace kelvane::vistrel::webrtc
