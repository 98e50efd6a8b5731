#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transport.h"

namespace kelvane::vistrel::webrtc {

// A receive-only peer built from the same parts as the sender: it offers,
// takes the answer, completes DTLS, unprotects SRTP and reassembles access
// units, and sends keyframe requests, NACKs and transport-wide feedback.
class Receiver {
 public:
  struct Options {
    // H.264 formats offered: payload type and profile-level-id, mode 1.
    std::vector<std::pair<int, std::string>> formats = {{102, "42e01f"}, {116, "4d001f"}};
    bool transportCc = true;
    bool playoutDelay = true;
    std::string setup = "actpass";
    // Replaces our fingerprint in the offer, to test that the sender checks it.
    std::string fakeFingerprint;
    // Transport-wide feedback this often, and a receiver report every
    // second; 0: nothing but what is asked for.
    std::chrono::milliseconds feedbackInterval{50};
    std::vector<IceServer> iceServers;
    // Arriving packets to treat as lost, by arrival index from 0.
    std::set<uint64_t> drop;
  };

  struct AccessUnit {
    uint32_t timestamp = 0;
    Bytes data;  // Annex B
    bool key = false;
  };

  struct Stats {
    uint64_t packets = 0;
    uint64_t frames = 0;     // marker bits
    uint64_t keyframes = 0;  // once per timestamp
    uint64_t malformed = 0;
    int payloadType = -1;
    uint64_t playoutDelayElements = 0;
    uint64_t transportWideNumbers = 0;
    std::vector<uint16_t> dropped;   // sequence numbers of the packets dropped
    std::vector<uint16_t> repeated;  // sequence numbers seen again after a drop
    // One per datagram that carried a sender report: the CNAME that came
    // with it, empty when the report came alone.
    std::vector<std::string> reportCnames;
  };

  static std::unique_ptr<Receiver> create(Options options, std::string& error);
  ~Receiver();

  // The offer, once gathering finished (or after the limit).
  std::string offer(std::chrono::milliseconds gatherLimit = std::chrono::milliseconds(2000));
  bool accept(const std::string& answer, std::string& error);

  ConnectionState state() const { return transport_->state(); }
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);
  std::string failure() const { return transport_->failure(); }

  void sendPictureLoss();
  void sendFullIntraRequest();
  void sendNack(std::vector<uint16_t> sequences);
  void sendFeedback();

  Stats stats() const;
  std::vector<AccessUnit> takeAccessUnits();
  void close();

 private:
  Receiver() = default;
  void onRtp(Bytes& packet);
  void onRtcp(Bytes& datagram);
  void feedback();
  void report();

  Options options_;
  std::shared_ptr<const Certificate> cert_;
  std::unique_ptr<Transport> transport_;
  uint32_t ssrc_ = 0x5EC0DE;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stats stats_;
  uint32_t mediaSsrc_ = 0;
  uint8_t twccId_ = 0, delayId_ = 0;
  std::set<uint16_t> seen_;
  uint64_t arrivalCount_ = 0;
  H264Depacketizer depacketizer_;
  bool haveTimestamp_ = false;
  uint32_t currentTs_ = 0;
  bool currentKey_ = false;
  std::set<uint32_t> keyTimestamps_;
  std::vector<AccessUnit> units_;
  // Transport-wide arrivals not yet reported, by unwrapped number.
  std::map<int64_t, int64_t> arrivals_;
  int64_t highestTw_ = -1;
  int64_t nextReport_ = -1;
  uint8_t feedbackCount_ = 0;
  std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastReport_;  // on the transport's thread only
};

}  // namespace kelvane::vistrel::webrtc
