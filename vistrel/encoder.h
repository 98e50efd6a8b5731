#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/zr_encoder.h"

namespace kelvane::vistrel {

// 2 for exactly "high", 1 for exactly "main", else 0 (constrained baseline).
int profileCode(const std::string& profile);

struct EncodedUnit {
  std::vector<uint8_t> au;  // Annex B, 4-byte start codes
  int64_t pts = 0;          // 100 ns units
  bool keyframe = false;
};

// An H.264 encoder opened for one size, frame rate and profile, over the
// platform's encoder (x264 in the program, a scripted one in tests).
class Encoder {
 public:
  explicit Encoder(std::unique_ptr<native::ZrEncoder> e) : e_(std::move(e)) {}

  void setBitrate(int bitrate);
  // One unit per picture; empty when the encoder gave nothing. Throws a
  // Failure on an encoder fault; the encoder stays usable.
  std::vector<EncodedUnit> encode(const uint8_t* nv12, int64_t pts, bool force);
  // Harmless twice.
  void close();

  std::string name;
  bool hardware = false;
  int w = 0;
  int h = 0;
  int fps = 0;

 private:
  std::unique_ptr<native::ZrEncoder> e_;
};

// Throws a Failure "x264: ..." when no encoder opens. `threads` 0: the
// image operations' worker count.
std::unique_ptr<Encoder> newEncoder(int w, int h, int fps, int bitrate, const std::string& profile,
                                    int threads = 0);

}  // namespace kelvane::vistrel
