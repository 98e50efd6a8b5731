#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zr_encoder.h"

namespace kelvane::vistrel::native {

// The live stream's encoder over x264.
class X264Encoder : public ZrEncoder {
 public:
  // Null with `err` set when the encoder cannot be opened.
  static std::unique_ptr<ZrEncoder> open(const ZrEncoderConfig& config, bool& hardware,
                                         std::string& err);
  ~X264Encoder() override;
  X264Encoder(const X264Encoder&) = delete;
  X264Encoder& operator=(const X264Encoder&) = delete;

  void bitrate(int bitsPerSecond) override;
  int encode(const uint8_t* nv12, int64_t pts, bool force, ZrUnit& out, std::string& err) override;

 private:
  struct Impl;
  explicit X264Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::vistrel::native
