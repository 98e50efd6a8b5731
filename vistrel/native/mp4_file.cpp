#include "mp4_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <x264.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace kelvane::vistrel::native {

namespace {

std::string avError(const char* what, int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// A position of its own in the file, so the muxer can read the file back
// while it writes it through one descriptor.
struct FdCursor {
  int fd = -1;
  int64_t pos = 0;
};

int writeToFd(void* opaque, uint8_t* buf, int size) {
  auto* c = static_cast<FdCursor*>(opaque);
  int done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(c->fd, buf + done, size_t(size - done), c->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    done += int(n);
    c->pos += n;
  }
  return done;
}

int readFromFd(void* opaque, uint8_t* buf, int size) {
  auto* c = static_cast<FdCursor*>(opaque);
  for (;;) {
    ssize_t n = ::pread(c->fd, buf, size_t(size), c->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    c->pos += n;
    return int(n);
  }
}

int64_t seekInFd(void* opaque, int64_t offset, int whence) {
  auto* c = static_cast<FdCursor*>(opaque);
  struct stat st {};
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return ::fstat(c->fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    case SEEK_SET:
      c->pos = offset;
      return c->pos;
    case SEEK_CUR:
      c->pos += offset;
      return c->pos;
    case SEEK_END:
      if (::fstat(c->fd, &st) != 0) return AVERROR(errno);
      c->pos = st.st_size + offset;
      return c->pos;
  }
  return AVERROR(EINVAL);
}

}  // namespace

struct ZrMp4::Impl {
  int fd = -1;
  FdCursor writer;
  FdCursor reader;  // for moving the movie header to the front
  AVFormatContext* oc = nullptr;
  AVIOContext* io = nullptr;
  AVStream* st = nullptr;
  x264_t* enc = nullptr;
  int width = 0;
  int height = 0;
  int fps = 0;
  bool headerWritten = false;
  bool done = false;
  std::string created;  // removed again when opening fails after creating it

  ~Impl() {
    if (!headerWritten && !created.empty()) ::unlink(created.c_str());
    if (enc != nullptr) x264_encoder_close(enc);
    if (oc != nullptr) avformat_free_context(oc);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }

  // Hands one encoder output to the muxer.
  bool put(x264_nal_t* nals, int count, const x264_picture_t& pic, std::string& err) {
    int size = 0;
    for (int i = 0; i < count; ++i) size += nals[i].i_payload;
    if (size == 0) return true;
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr || av_new_packet(pkt, size) < 0) {
      av_packet_free(&pkt);
      err = "out of memory";
      return false;
    }
    uint8_t* p = pkt->data;
    for (int i = 0; i < count; ++i) {
      std::memcpy(p, nals[i].p_payload, size_t(nals[i].i_payload));
      p += nals[i].i_payload;
    }
    pkt->stream_index = st->index;
    pkt->pts = av_rescale_q(pic.i_pts, AVRational{1, fps}, st->time_base);
    pkt->dts = av_rescale_q(pic.i_dts, AVRational{1, fps}, st->time_base);
    pkt->duration = av_rescale_q(1, AVRational{1, fps}, st->time_base);
    if (pic.b_keyframe) pkt->flags |= AV_PKT_FLAG_KEY;
    int r = av_interleaved_write_frame(oc, pkt);
    av_packet_free(&pkt);
    if (r < 0) {
      err = avError("append", r);
      return false;
    }
    return true;
  }
};

ZrMp4::ZrMp4(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZrMp4::~ZrMp4() = default;

std::unique_ptr<ZrMp4> ZrMp4::open(const std::string& path, int width, int height, int fps,
                                   int bitrate, int threads, std::string& err) {
  // Standard error is the program's log: the library's own chatter stays
  // out of it, and its failures come back as results.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  auto m = std::make_unique<Impl>();
  m->width = width;
  m->height = height;
  m->fps = fps;
  // A screen recording is private: only its owner may read it, and an
  // existing file or link at the path is never followed or reused.
  m->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m->fd < 0) {
    err = "create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  m->created = path;
  m->writer.fd = m->fd;
  m->reader.fd = m->fd;
  // Refused here rather than by the encoder, which leaks on a failed open.
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0 || fps <= 0) {
    err = "bad picture size " + std::to_string(width) + "x" + std::to_string(height);
    return nullptr;
  }

  x264_param_t p;
  if (x264_param_default_preset(&p, "superfast", "zerolatency") < 0) {
    err = "no H.264 encoder preset";
    return nullptr;
  }
  p.i_width = width;
  p.i_height = height;
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = uint32_t(fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = uint32_t(fps);
  p.b_vfr_input = 0;
  p.i_threads = std::max(1, threads);
  p.i_bframe = 0;
  p.i_keyint_max = fps * 2;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = std::max(1, bitrate / 1000);
  p.b_annexb = 1;
  p.b_repeat_headers = 0;  // SPS and PPS go into the track's sample description
  p.i_log_level = X264_LOG_NONE;
  p.vui.i_colorprim = 1;
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  if (x264_param_apply_profile(&p, "high") < 0) {
    err = "profile high refused";
    return nullptr;
  }
  m->enc = x264_encoder_open(&p);
  if (m->enc == nullptr) {
    err = "x264_encoder_open failed";
    return nullptr;
  }

  int r = avformat_alloc_output_context2(&m->oc, nullptr, "mp4", nullptr);
  if (r < 0 || m->oc == nullptr) {
    err = avError("muxer", r);
    return nullptr;
  }
  const int bufSize = 1 << 16;
  auto* buf = static_cast<uint8_t*>(av_malloc(bufSize));
  m->io = avio_alloc_context(buf, bufSize, 1, &m->writer, nullptr, writeToFd, seekInFd);
  if (m->io == nullptr) {
    av_free(buf);
    err = "out of memory";
    return nullptr;
  }
  m->oc->pb = m->io;
  m->oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Moving the movie header to the front reads the file back: through our
  // own descriptor, never by opening the path again.
  m->oc->opaque = &m->reader;
  m->oc->io_open = [](AVFormatContext* s, AVIOContext** pb, const char*, int flags,
                      AVDictionary**) -> int {
    if ((flags & AVIO_FLAG_WRITE) != 0) return AVERROR(EPERM);
    auto* cursor = static_cast<FdCursor*>(s->opaque);
    cursor->pos = 0;
    auto* b = static_cast<uint8_t*>(av_malloc(1 << 16));
    *pb = avio_alloc_context(b, 1 << 16, 0, cursor, readFromFd, nullptr, seekInFd);
    if (*pb == nullptr) {
      av_free(b);
      return AVERROR(ENOMEM);
    }
    return 0;
  };
  m->oc->io_close2 = [](AVFormatContext*, AVIOContext* pb) -> int {
    if (pb != nullptr) {
      av_freep(&pb->buffer);
      avio_context_free(&pb);
    }
    return 0;
  };
  m->oc->url = av_strdup(path.c_str());
  m->st = avformat_new_stream(m->oc, nullptr);
  if (m->st == nullptr) {
    err = "muxer: no stream";
    return nullptr;
  }
  m->st->time_base = AVRational{1, fps};
  m->st->avg_frame_rate = AVRational{fps, 1};
  AVCodecParameters* par = m->st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = width;
  par->height = height;
  par->format = AV_PIX_FMT_YUV420P;
  par->profile = FF_PROFILE_H264_HIGH;
  par->bit_rate = bitrate;
  par->color_primaries = AVCOL_PRI_BT709;
  par->color_trc = AVCOL_TRC_BT709;
  par->color_space = AVCOL_SPC_BT709;
  par->color_range = AVCOL_RANGE_MPEG;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int size = x264_encoder_headers(m->enc, &nals, &count);
  if (size <= 0) {
    err = "x264_encoder_headers failed";
    return nullptr;
  }
  par->extradata = static_cast<uint8_t*>(av_mallocz(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE));
  par->extradata_size = 0;
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
    std::memcpy(par->extradata + par->extradata_size, nals[i].p_payload, size_t(nals[i].i_payload));
    par->extradata_size += nals[i].i_payload;
  }
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "movflags", "+faststart", 0);
  r = avformat_write_header(m->oc, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    err = avError("write header", r);
    return nullptr;
  }
  m->headerWritten = true;
  return std::unique_ptr<ZrMp4>(new ZrMp4(std::move(m)));
}

bool ZrMp4::write(const uint8_t* nv12, int64_t index, std::string& err) {
  Impl& m = *impl_;
  if (m.done) {
    err = "writer not ready";
    return false;
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  in.img.plane[0] = const_cast<uint8_t*>(nv12);
  in.img.i_stride[0] = m.width;
  in.img.plane[1] = const_cast<uint8_t*>(nv12) + size_t(m.width) * size_t(m.height);
  in.img.i_stride[1] = m.width;
  in.i_pts = index;
  x264_picture_t pic;
  x264_nal_t* nals = nullptr;
  int count = 0;
  int size = x264_encoder_encode(m.enc, &nals, &count, &in, &pic);
  if (size < 0) {
    err = "x264_encoder_encode failed";
    return false;
  }
  return size == 0 || m.put(nals, count, pic, err);
}

bool ZrMp4::finish(std::string& err) {
  Impl& m = *impl_;
  if (m.done) {
    err = "finish failed";
    return false;
  }
  m.done = true;
  while (x264_encoder_delayed_frames(m.enc) > 0) {
    x264_picture_t pic;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(m.enc, &nals, &count, nullptr, &pic);
    if (size < 0) {
      err = "x264_encoder_encode failed";
      return false;
    }
    if (size > 0 && !m.put(nals, count, pic, err)) return false;
  }
  int r = av_write_trailer(m.oc);
  if (r < 0) {
    err = avError("finish", r);
    return false;
  }
  avio_flush(m.io);
  if (m.io->error < 0) {
    err = avError("finish", m.io->error);
    return false;
  }
  if (::fsync(m.fd) != 0 && errno != EINVAL) {
    err = std::string("finish: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace kelvane::vistrel::native
