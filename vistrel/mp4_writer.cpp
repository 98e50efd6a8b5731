#include "mp4_writer.h"

#include "image.h"
#include "protocol.h"

namespace kelvane::vistrel {

namespace {

Failure mp4Failure(const std::string& err, const char* fallback) {
  return Failure("mp4: " + (err.empty() ? std::string(fallback) : err));
}

}  // namespace

std::unique_ptr<Mp4Writer> openMP4Writer(const std::string& path, int w, int h, int fps,
                                         int bitrate) {
  std::string err;
  auto m = native::ZrMp4::open(path, w, h, fps, bitrate, workerCount(), err);
  if (!m) throw mp4Failure(err, "open failed");
  return std::make_unique<Mp4Writer>(std::move(m));
}

void Mp4Writer::write(const uint8_t* nv12, int64_t n) {
  std::string err;
  if (!m_) throw mp4Failure("writer not ready", "write failed");
  if (!m_->write(nv12, n, err)) throw mp4Failure(err, "write failed");
}

void Mp4Writer::finish() {
  auto m = std::move(m_);
  std::string err;
  if (!m) throw mp4Failure("", "finish failed");
  if (!m->finish(err)) throw mp4Failure(err, "finish failed");
}

void Mp4Writer::abandon() { m_.reset(); }

}  // namespace kelvane::vistrel
