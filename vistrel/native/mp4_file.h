#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kelvane::vistrel::native {

// An MP4 file of one H.264 video track (High profile, a keyframe every two
// seconds, no frame reordering, BT.709), movie header in front of the media.
class ZrMp4 {
 public:
  // Creates the file (it must not exist yet; mode 0600) and starts writing.
  // Null with `err` set on failure; a file already created is left for the
  // caller to remove.
  static std::unique_ptr<ZrMp4> open(const std::string& path, int width, int height, int fps,
                                     int bitrate, int threads, std::string& err);
  ~ZrMp4();  // abandons an unfinished file
  ZrMp4(const ZrMp4&) = delete;
  ZrMp4& operator=(const ZrMp4&) = delete;

  // Appends picture `index` (NV12, stride width) at index / fps seconds.
  bool write(const uint8_t* nv12, int64_t index, std::string& err);
  // Completes the file; false with `err`.
  bool finish(std::string& err);

 private:
  struct Impl;
  explicit ZrMp4(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::vistrel::native
