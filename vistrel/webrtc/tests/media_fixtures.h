#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kelvane::vistrel::webrtc::testing {

// Synthetic pictures (a moving bar) encoded with x264 into Annex B units,
// one per picture, keyframes on request.
class H264Source {
 public:
  H264Source(int width, int height, int fps, const std::string& profile = "main",
             int bitrateKbps = 800);
  ~H264Source();
  std::vector<uint8_t> next(bool forceKey, bool& keyframe);
  int64_t ptsUs() const { return pts_ * 1'000'000 / fps_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int64_t pts_ = 0;
  int fps_;
};

// Counts the pictures a real H.264 decoder makes of the units it is given.
class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  // Returns the number of pictures this unit completed; -1 on a decode error.
  int decode(std::span<const uint8_t> unit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::vistrel::webrtc::testing
