#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::vistrel::native {

// One encoded access unit: Annex B with 4-byte start codes.
struct ZrUnit {
  std::vector<uint8_t> data;
  bool keyframe = false;
  int64_t pts = 0;  // 100 ns units
};

struct ZrEncoderConfig {
  int width = 0;
  int height = 0;
  int fps = 30;
  int bitrate = 1000000;  // bit/s
  int code = 0;           // 2 high, 1 main, else constrained baseline
  int threads = 1;
};

// One open H.264 encoder: no frame reordering, one access unit out of every
// picture in, SPS and PPS before every keyframe. The seam the stream loop
// reaches the platform's encoder through; X264Encoder is the one here.
class ZrEncoder {
 public:
  virtual ~ZrEncoder() = default;
  // Average rate and a 1.5 times cap over any one second.
  virtual void bitrate(int bitsPerSecond) = 0;
  // `nv12`: luma w x h, then h / 2 rows of interleaved chroma, both of
  // stride w. 1 with a unit, 0 when nothing came out, -1 with `err`.
  virtual int encode(const uint8_t* nv12, int64_t pts, bool force, ZrUnit& out,
                     std::string& err) = 0;
};

}  // namespace kelvane::vistrel::native
