/*
 * Produces H.264 test streams and checks them. On each call to next, H264Source paints a synthetic
 * I420 picture into one reused x264 picture buffer and encodes it to Annex B bytes. H264Decoder
 * hands units to libavcodec and counts the pictures that come out.
 */
#include "media_fixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

#include <cstring>
#include <stdexcept>

namespace kelvane::vistrel::webrtc::testing {

struct H264Source::Impl {
  x264_t* encoder = nullptr;
  x264_picture_t picture;
  int width, height;
};

H264Source::H264Source(int width, int height, int fps, const std::string& profile, int bitrateKbps)
    : impl_(std::make_unique<Impl>()), fps_(fps) {
  x264_param_t p;
  // The zerolatency tune turns off lookahead and B-frames, so each call to next returns the
  // picture it was given.
  x264_param_default_preset(&p, "superfast", "zerolatency");
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(fps);
  p.i_fps_den = 1;
  p.b_vfr_input = 0;
  p.b_annexb = 1;
  // Repeating SPS and PPS on keyframes lets a stream that starts at any keyframe be decoded.
  p.b_repeat_headers = 1;
  p.b_aud = 0;
  // With scene cuts off, keyframes come only at the start, when forced, or after 3000 pictures.
  p.i_keyint_max = 3000;
  p.i_scenecut_threshold = 0;
  p.i_threads = 1;
  p.i_log_level = X264_LOG_NONE;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = bitrateKbps;
  // At the default 800 kbps, the VBV caps both rate and buffer at 1,200 kbit.
  p.rc.i_vbv_max_bitrate = bitrateKbps * 3 / 2;
  p.rc.i_vbv_buffer_size = bitrateKbps * 3 / 2;
  x264_param_apply_profile(&p, profile.c_str());
  impl_->encoder = x264_encoder_open(&p);
  if (!impl_->encoder) throw std::runtime_error("x264 did not open");
  x264_picture_alloc(&impl_->picture, X264_CSP_I420, width, height);
  impl_->width = width;
  impl_->height = height;
}

H264Source::~H264Source() {
  x264_picture_clean(&impl_->picture);
  x264_encoder_close(impl_->encoder);
}

std::vector<uint8_t> H264Source::next(bool forceKey, bool& keyframe) {
  auto& pic = impl_->picture;
  const int w = impl_->width, h = impl_->height;
  // The bright bar is w/8 wide and shifts 4 columns left each picture. At 320 wide it first covers
  // columns 0 to 39, then 316 to 319 and 0 to 35.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      pic.img.plane[0][y * pic.img.i_stride[0] + x] =
          static_cast<uint8_t>(((x + pts_ * 4) % w) < w / 8 ? 235 : (x * 3 + y) & 0x7F);
  // Chroma is flat, at half width and half height as I420 requires.
  for (int pl = 1; pl < 3; ++pl)
    for (int y = 0; y < h / 2; ++y)
      std::memset(pic.img.plane[pl] + y * pic.img.i_stride[pl], pl == 1 ? 90 : 160,
                  static_cast<size_t>(w / 2));
  pic.i_pts = pts_++;
  pic.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(impl_->encoder, &nals, &count, &pic, &out);
  keyframe = size > 0 && out.b_keyframe;
  // Empty when x264 produced nothing or failed.
  if (size <= 0) return {};
  // x264 lays out the units of one picture back to back, so size bytes from the first payload
  // cover all of them.
  return std::vector<uint8_t>(nals[0].p_payload, nals[0].p_payload + size);
}

struct H264Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

H264Decoder::H264Decoder() : impl_(std::make_unique<Impl>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl_->ctx = avcodec_alloc_context3(codec);
  impl_->ctx->thread_count = 1;
  if (avcodec_open2(impl_->ctx, codec, nullptr) < 0) throw std::runtime_error("no H.264 decoder");
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() {
  av_frame_free(&impl_->frame);
  av_packet_free(&impl_->packet);
  avcodec_free_context(&impl_->ctx);
}

int H264Decoder::decode(std::span<const uint8_t> unit) {
  if (av_new_packet(impl_->packet, static_cast<int>(unit.size())) < 0) return -1;
  // Copied into a fresh packet, which is unreferenced right after sending.
  std::memcpy(impl_->packet->data, unit.data(), unit.size());
  const int sent = avcodec_send_packet(impl_->ctx, impl_->packet);
  av_packet_unref(impl_->packet);
  if (sent < 0) return -1;
  int pictures = 0;
  // Drains every picture the unit completed; any picture with error flags turns the whole result
  // into -1.
  while (avcodec_receive_frame(impl_->ctx, impl_->frame) == 0) {
    if (impl_->frame->decode_error_flags) return -1;
    ++pictures;
  }
  return pictures;
}

}  // namespace kelvane::vistrel::webrtc::testing
