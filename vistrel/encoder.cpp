/*
 * Wraps the platform H.264 encoder: newEncoder opens it for a size, rate, bitrate, profile code
 * and thread count and records what it opened, and Encoder passes NV12 pictures through it,
 * turning native errors into Failure exceptions.
 */
#include "encoder.h"

#include "image.h"
#include "native/h264_encoder.h"
#include "protocol.h"

namespace kelvane::vistrel {

int profileCode(const std::string& profile) {
  if (profile == "high") return 2;
  if (profile == "main") return 1;
  return 0;
}

std::unique_ptr<Encoder> newEncoder(int w, int h, int fps, int bitrate, const std::string& profile,
                                    int threads) {
  native::ZrEncoderConfig c{
      w, h, fps, bitrate, profileCode(profile), threads > 0 ? threads : workerCount()};
  bool hardware = false;
  std::string err;
  auto e = native::X264Encoder::open(c, hardware, err);
  if (!e) throw Failure("x264: " + (err.empty() ? std::string("no H.264 encoder") : err));
  auto out = std::make_unique<Encoder>(std::move(e));
  out->name = "x264";
  out->hardware = hardware;
  out->w = w;
  out->h = h;
  out->fps = fps;
  return out;
}

void Encoder::setBitrate(int bitrate) {
  // After close a bitrate change is dropped silently.
  if (e_) e_->bitrate(bitrate);
}

std::vector<EncodedUnit> Encoder::encode(const uint8_t* nv12, int64_t pts, bool force) {
  if (!e_) throw Failure("encoder closed");
  native::ZrUnit unit;
  std::string err;
  int r = e_->encode(nv12, pts, force, unit, err);
  if (r < 0) throw Failure(err.empty() ? "encode failed" : err);
  std::vector<EncodedUnit> out;
  // A result of 1 yields one unit; 0 or any other non-negative result yields an empty list.
  if (r == 1) out.push_back(EncodedUnit{std::move(unit.data), unit.pts, unit.keyframe});
  return out;
}

void Encoder::close() { e_.reset(); }

}  // namespace kelvane::vistrel
