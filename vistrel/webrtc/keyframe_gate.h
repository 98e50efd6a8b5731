#pragma once

#include <cstdint>
#include <mutex>

namespace kelvane::vistrel::webrtc {

// The keyframe requests of all the viewers of one encoder. Every keyframe
// is everyone's, so requests are weighed for the encoder, not per viewer: a
// viewer that starts (or restarts) needs one at once; one asking for a
// picture it lost is met by a keyframe already asked for and not yet come;
// the sender's own requests (for packets it gave up) go through at most once
// every `ownGapUs` in all, and are also met by one already asked for.
// Clock-free: every instant is a parameter in microseconds on one clock.
class KeyframeGate {
 public:
  enum class Ask {
    Start,  // the viewer has nothing to show until a keyframe comes
    Loss,   // the viewer's picture loss indication or full intra request
    Own,    // the sender gave up a packet the viewer never received
  };
  static constexpr int64_t kOwnGapUs = 2'000'000;
  // A request passed on is taken as met by the keyframe it asks for this
  // long at most: the stream re-opens an encoder whose keyframe is overdue.
  static constexpr int64_t kPendingUs = 1'000'000;

  explicit KeyframeGate(int64_t ownGapUs = kOwnGapUs, int64_t pendingUs = kPendingUs)
      : ownGapUs_(ownGapUs), pendingUs_(pendingUs) {}

  // True when the request should reach the encoder.
  bool ask(Ask why, int64_t nowUs);
  // The encoder put out a keyframe.
  void keyframe();

 private:
  bool pending(int64_t nowUs) const;

  std::mutex mu_;
  int64_t ownGapUs_, pendingUs_;
  int64_t askedUs_ = -1;  // passed on, no keyframe since
  int64_t ownUs_ = -1;    // the sender's own, passed on
};

}  // namespace kelvane::vistrel::webrtc
