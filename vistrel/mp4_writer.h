#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "native/mp4_file.h"

namespace kelvane::vistrel {

// A recording's MP4 file; failures are Failures whose text starts "mp4: ".
class Mp4Writer {
 public:
  explicit Mp4Writer(std::unique_ptr<native::ZrMp4> m) : m_(std::move(m)) {}
  // Appends picture `n` (counted from 0) at n / fps seconds.
  void write(const uint8_t* nv12, int64_t n);
  // Completes the file; the writer is spent whatever the outcome.
  void finish();
  // Drops an unfinished file's writer; does nothing after finish. Removing
  // the file is the caller's business.
  void abandon();

  bool hardware = false;

 private:
  std::unique_ptr<native::ZrMp4> m_;
};

// The file exists from here on (created 0600, never over an existing one).
std::unique_ptr<Mp4Writer> openMP4Writer(const std::string& path, int w, int h, int fps,
                                         int bitrate);

}  // namespace kelvane::vistrel
