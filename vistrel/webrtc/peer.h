#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "congestion.h"
#include "keyframe_gate.h"
#include "transport.h"

namespace kelvane::vistrel::webrtc {

// What a viewer asked for in its offer request.
struct PeerRequest {
  std::string sdp;
  int64_t fps = 0;
  std::string quality;                          // "hd" selects the high bounds
  std::optional<std::array<uint8_t, 3>> delay;  // playout-delay payload, if any
  std::vector<IceServer> iceServers;
};

// Time limits, injectable so tests run fast.
struct PeerTimings {
  std::chrono::milliseconds connectTimeout{20'000};
  std::chrono::milliseconds gatherLimit{2'000};
  std::chrono::milliseconds estimatePoll{250};
  std::chrono::milliseconds keyframeThrottle{300};
  // A keyframe whose last packet left less than a round trip and this long
  // ago meets the viewer's request for one: it was asked before it came.
  std::chrono::milliseconds keyframeCover{200};
  std::chrono::milliseconds disconnectedAfter{5'000};
  std::chrono::milliseconds failedAfter{15'000};
  std::chrono::milliseconds senderReport{1'000};
};

// The playout-delay payload for a request's playout word: "immediate" asks
// for 0 ms, "short" for 10 ms (12-bit minimum and maximum in 10 ms units);
// any other word leaves playout to the browser.
std::optional<std::array<uint8_t, 3>> playoutDelay(std::string_view word);

// 12 random bytes from the system's cryptographic source, unpadded base64url.
std::string peerID();

// One browser viewer: answers its offer with one H.264 format, sends every
// access unit it is given, answers keyframe requests and NACKs, estimates the
// bandwidth, and ends once.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  using OnKeyframe = std::function<void()>;
  using OnEnd = std::function<void(Peer&, const std::string& reason)>;
  using Log = std::function<void(const std::string&)>;

  struct Created {
    std::shared_ptr<Peer> peer;
    std::string answer;
    std::string error;
  };
  // `keyframes` weighs the keyframe requests of every viewer of the same
  // encoder; none: this viewer's alone.
  static Created create(const PeerRequest& request, OnKeyframe onKeyframe, OnEnd onEnd,
                        Log log = {}, PeerTimings timings = {},
                        std::shared_ptr<KeyframeGate> keyframes = nullptr);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& id() const { return id_; }
  int fps() const { return fps_; }
  bool hd() const { return hd_; }
  const std::string& profile() const { return profile_; }
  int64_t minBps() const { return minBps_; }
  int64_t maxBps() const { return maxBps_; }
  int64_t bitrate() const { return bitrate_.load(); }
  bool connected() const { return connected_.load(); }

  // Sends one Annex B access unit; `ptsUs` on the stream's clock. Returns the
  // failure, if any.
  std::optional<std::string> write(std::span<const uint8_t> au, int64_t ptsUs, bool keyframe);
  // The same for one of several viewers of a stream: `shared` holds the
  // unit's payloads once a viewer packetised it, and the first viewer that
  // sends the unit fills it, so a unit is packetised once however many watch.
  std::optional<std::string> write(std::span<const uint8_t> au, int64_t ptsUs, bool keyframe,
                                   SharedPayloads& shared);
  void end(const std::string& reason);
  // The viewer's own request (a picture loss indication or a full intra
  // request): at most one per throttle interval, and none while a keyframe
  // is on its way to it or asked for by any viewer.
  void askKeyframe();

  struct Stats {
    uint64_t packets = 0;
    uint64_t retransmissions = 0;
    uint64_t nacked = 0;
    uint64_t keyframeRequests = 0;
    uint64_t feedbacks = 0;
    uint64_t pacerWakes = 0;  // ticks of the pacer
  };
  Stats stats() const;

 private:
  Peer() = default;
  void onState(ConnectionState s);
  void onRtcp(Bytes& packet);
  void pace();
  void wakePacer();  // with pacerMu_ held
  void sendReport();
  void endAsync(const std::string& reason);
  // Passes a keyframe request on to the stream when `keyframes_` lets it.
  void requestKeyframe(KeyframeGate::Ask why);
  void keyframeToStream();
  // Microseconds on the pacer's and the estimator's clock.
  int64_t elapsedUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 epoch_)
        .count();
  }
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  std::string id_;
  int fps_ = 30;
  bool hd_ = false;
  std::string profile_;
  int64_t minBps_ = 150'000, maxBps_ = 2'500'000;
  std::optional<std::array<uint8_t, 3>> delay_;
  uint8_t delayId_ = 0, twccId_ = 0, payloadType_ = 0;
  uint32_t ssrc_ = 0;
  std::string cname_;
  PeerTimings timings_;
  OnKeyframe onKeyframe_;
  std::shared_ptr<KeyframeGate> keyframes_;
  OnEnd onEnd_;
  Log log_;

  std::mutex mu_;  // send state of write()
  uint16_t sequence_ = 0;
  uint32_t offset_ = 0;
  int64_t firstPts_ = 0;
  bool started_ = false;
  bool waitingKey_ = true;
  uint32_t lastTimestamp_ = 0;
  std::chrono::steady_clock::time_point lastWrite_;

  std::mutex pacerMu_;
  std::unique_ptr<Pacer> pacer_;
  bool paceDue_ = false;  // a tick is scheduled

  // Loop-thread state.
  std::unique_ptr<BandwidthEstimator> estimator_;
  uint16_t twccSequence_ = 0;
  uint32_t packetCount_ = 0, octetCount_ = 0;
  std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();

  std::atomic<int64_t> bitrate_{1'000'000};
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> lastKey_{0};
  std::atomic<bool> done_{false};
  std::once_flag endOnce_;
  std::atomic<uint64_t> packets_{0}, retransmissions_{0}, nacked_{0}, keyRequests_{0},
      feedbacks_{0}, pacerWakes_{0};

  std::mutex endersMu_;
  std::vector<std::thread> enders_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace kelvane::vistrel::webrtc
