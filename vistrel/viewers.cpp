/*
 * Turns WebRTC peers into session viewers. The factory copies one request's SDP, frame rate,
 * quality, playout delay and ICE servers into a PeerRequest, creates a peer from it, and wraps
 * that peer so each Viewer call is passed straight to it. Every viewer made by one factory shares
 * a single KeyframeGate. A failed creation returns only the error, while a successful one returns
 * the viewer together with the peer's SDP answer.
 */
#include "live.h"
#include "log.h"
#include "peer.h"

namespace kelvane::vistrel {

namespace {

class PeerViewer : public Viewer {
 public:
  explicit PeerViewer(std::shared_ptr<webrtc::Peer> p) : p_(std::move(p)) {}
  const std::string& id() const override { return p_->id(); }
  int fps() const override { return p_->fps(); }
  bool hd() const override { return p_->hd(); }
  const std::string& profile() const override { return p_->profile(); }
  int64_t minBps() const override { return p_->minBps(); }
  int64_t maxBps() const override { return p_->maxBps(); }
  int64_t bitrate() const override { return p_->bitrate(); }
  bool connected() const override { return p_->connected(); }
  std::optional<std::string> write(StreamUnit& u) override {
    // Only the access unit, timestamp, keyframe flag and rtp field of the unit reach the peer.
    return p_->write(u.au, u.ptsUs, u.keyframe, u.rtp);
  }
  void end(const std::string& reason) override { p_->end(reason); }

 private:
  std::shared_ptr<webrtc::Peer> p_;
};

}  // namespace

ViewerFactory webrtcViewers() {
  // The session's viewers share one encoder, and so its keyframes.
  auto keyframes = std::make_shared<webrtc::KeyframeGate>();
  return [keyframes](const Request& r, std::function<void()> onKeyframe,
                     std::function<void(const std::string&, const std::string&)> onEnd) {
    webrtc::PeerRequest pr;
    pr.sdp = r.sdp;
    pr.fps = r.fps;
    pr.quality = r.quality;
    pr.delay = webrtc::playoutDelay(r.playout);
    for (const auto& s : r.iceServers) pr.iceServers.push_back({s.urls, s.username, s.credential});
    auto created = webrtc::Peer::create(
        pr, std::move(onKeyframe),
        [onEnd = std::move(onEnd)](webrtc::Peer& p, const std::string& reason) {
          onEnd(p.id(), reason);
        },
        [](const std::string& line) { logLine(line); }, {}, keyframes);
    NewViewer out;
    // With no peer created, only the error is filled in and the viewer stays empty.
    if (!created.peer) {
      out.error = created.error;
      return out;
    }
    out.viewer = std::make_shared<PeerViewer>(std::move(created.peer));
    out.answer = std::move(created.answer);
    return out;
  };
}

}  // namespace kelvane::vistrel
