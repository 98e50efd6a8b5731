#include "h264_encoder.h"

#include <x264.h>

#include <algorithm>
#include <cstring>

namespace kelvane::vistrel::native {

namespace {

// The bit-rate pair in x264's kbit/s: the average, and the byte limit of
// ((bitrate / 8) * 3) / 2 per one-second window as the buffer's size. The
// buffer fills at the average rate: x264's average alone counts from the
// first picture, so bits a simple picture left unspent at a high rate would
// be spent after a drop at 1.5 times the new rate for as long as they last.
// Filling at the average, x264 keeps to a rate from the seconds after it.
void applyRate(x264_param_t& p, int bitrate) {
  int64_t capBytes = (int64_t(bitrate) / 8) * 3 / 2;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = std::max(1, bitrate / 1000);
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
  p.rc.i_vbv_buffer_size = std::max(1, int(capBytes * 8 / 1000));
}

void appendNal(std::vector<uint8_t>& out, const x264_nal_t& nal) {
  // Every NAL unit gets the 4-byte start code, also where x264 wrote 3.
  const uint8_t* p = nal.p_payload;
  int n = nal.i_payload;
  if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) out.push_back(0);
  out.insert(out.end(), p, p + n);
}

}  // namespace

struct X264Encoder::Impl {
  x264_t* enc = nullptr;
  x264_param_t param{};
  int width = 0;
  int height = 0;
  int rate = 0;

  ~Impl() {
    if (enc != nullptr) x264_encoder_close(enc);
  }
};

X264Encoder::X264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X264Encoder::~X264Encoder() = default;

std::unique_ptr<ZrEncoder> X264Encoder::open(const ZrEncoderConfig& c, bool& hardware,
                                             std::string& err) {
  hardware = false;  // x264 is the only encoder here, and it runs on the processor
  // Refused here rather than by x264, which leaks on a failed open.
  if (c.width < 2 || c.height < 2 || c.width % 2 != 0 || c.height % 2 != 0 || c.fps <= 0) {
    err = "bad picture size " + std::to_string(c.width) + "x" + std::to_string(c.height);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  x264_param_t& p = impl->param;
  if (x264_param_default_preset(&p, "superfast", "zerolatency") < 0) {
    err = "no H.264 encoder preset";
    return nullptr;
  }
  p.i_width = c.width;
  p.i_height = c.height;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = uint32_t(c.fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 10000000;  // pts in 100 ns
  // With variable-rate input x264 holds a picture back to learn its
  // duration; every picture must come out of its own call.
  p.b_vfr_input = 0;
  p.i_threads = std::max(1, c.threads);
  p.b_sliced_threads = 1;
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  p.i_keyint_max = c.fps * 60;
  p.i_scenecut_threshold = 0;  // keyframes only when asked for or every minute
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.b_aud = 0;
  p.i_log_level = X264_LOG_NONE;
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  applyRate(p, c.bitrate);
  const char* profile = c.code == 2 ? "high" : (c.code == 1 ? "main" : "baseline");
  if (x264_param_apply_profile(&p, profile) < 0) {
    err = std::string("profile ") + profile + " refused";
    return nullptr;
  }
  if (c.code >= 1) p.b_cabac = 1;
  impl->enc = x264_encoder_open(&p);
  if (impl->enc == nullptr) {
    err = "x264_encoder_open failed";
    return nullptr;
  }
  x264_encoder_parameters(impl->enc, &impl->param);
  impl->width = c.width;
  impl->height = c.height;
  impl->rate = c.bitrate;
  return std::unique_ptr<ZrEncoder>(new X264Encoder(std::move(impl)));
}

void X264Encoder::bitrate(int bitsPerSecond) {
  // Reconfiguring costs a rate-control reset; an unchanged rate is skipped.
  if (bitsPerSecond == impl_->rate || bitsPerSecond <= 0) return;
  x264_param_t p = impl_->param;
  applyRate(p, bitsPerSecond);
  if (x264_encoder_reconfig(impl_->enc, &p) == 0) {
    impl_->param = p;
    impl_->rate = bitsPerSecond;
  }
}

int X264Encoder::encode(const uint8_t* nv12, int64_t pts, bool force, ZrUnit& out,
                        std::string& err) {
  out = ZrUnit{};
  if (nv12 == nullptr) {
    err = "no picture";
    return -1;
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  in.img.plane[0] = const_cast<uint8_t*>(nv12);
  in.img.i_stride[0] = impl_->width;
  in.img.plane[1] = const_cast<uint8_t*>(nv12) + size_t(impl_->width) * size_t(impl_->height);
  in.img.i_stride[1] = impl_->width;
  in.i_pts = pts;
  in.i_type = force ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_picture_t pic;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int size = x264_encoder_encode(impl_->enc, &nals, &count, &in, &pic);
  if (size < 0) {
    err = "x264_encoder_encode failed";
    return -1;
  }
  if (size == 0 || count == 0) return 0;
  out.data.reserve(size_t(size) + size_t(count));
  for (int i = 0; i < count; ++i) {
    // x264's own version banner is no part of the stream.
    if (nals[i].i_type == NAL_SEI) continue;
    appendNal(out.data, nals[i]);
  }
  out.keyframe = pic.b_keyframe != 0;
  out.pts = pic.i_pts;
  return 1;
}

}  // namespace kelvane::vistrel::native
