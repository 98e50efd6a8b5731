#pragma once

#include <atomic>

#include "capture_stream.h"

namespace kelvane::vistrel::native {

// Window capture over X11: the window is redirected off screen (Composite),
// and its pixmap is read into shared memory (MIT-SHM, or through the
// connection where the server cannot attach it) on a grabbing thread of its
// own when something was drawn (DAMAGE) and a reader waits for a newer
// frame; the readers' demand sets the rate. A window whose pixels are BGRA
// already (depth 24 and 32) gives frames that point into the memory the
// server wrote; others (depth 15, 16, 30) are converted by their visual's
// masks. A frame's memory stays its own while it is held.
class X11CaptureSource : public CaptureSource {
 public:
  // What the grabbing threads of this source's streams have done, for
  // measuring them.
  struct Stats {
    std::atomic<uint64_t> grabs{0};
    std::atomic<uint64_t> grabNs{0};
    std::atomic<uint64_t> maxGrabNs{0};
    std::atomic<uint64_t> convertNs{0};  // of grabNs: turning other depths into BGRA
    std::atomic<uint64_t> attaches{0};   // shared-memory segments offered to the server
  };

  explicit X11CaptureSource(Stats* stats = nullptr) : stats_(stats) {}
  std::unique_ptr<CaptureStream> start(uint32_t window, int width, int height, int fps,
                                       std::string& err) override;

 private:
  Stats* stats_;
};

}  // namespace kelvane::vistrel::native
