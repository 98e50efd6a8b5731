/*
 * Applies KeyframeGate's rules under one lock, using times the caller supplies.
 */
#include "keyframe_gate.h"

namespace kelvane::vistrel::webrtc {

bool KeyframeGate::pending(int64_t nowUs) const {
  return askedUs_ >= 0 && nowUs - askedUs_ < pendingUs_;
}

bool KeyframeGate::ask(Ask why, int64_t nowUs) {
  std::lock_guard lock(mu_);
  if (why != Ask::Start) {
    if (pending(nowUs)) return false;
    if (why == Ask::Own) {
      if (ownUs_ >= 0 && nowUs - ownUs_ < ownGapUs_) return false;
      ownUs_ = nowUs;
    }
  }
  // The stamp is set only when nothing is pending, so asks inside a window never extend it.
  if (!pending(nowUs)) askedUs_ = nowUs;
  return true;
}

void KeyframeGate::keyframe() {
  std::lock_guard lock(mu_);
  askedUs_ = -1;
}

}  // namespace kelvane::vistrel::webrtc
