#pragma once

#include "capture_stream.h"

namespace kelvane::vistrel::native {

// Window capture over X11: the window is redirected off screen (Composite),
// its pixmap is read into shared memory (MIT-SHM) when something was drawn
// (DAMAGE), at most `fps` times a second, on a grabbing thread of its own.
class X11CaptureSource : public CaptureSource {
 public:
  std::unique_ptr<CaptureStream> start(uint32_t window, int width, int height, int fps,
                                       std::string& err) override;
};

}  // namespace kelvane::vistrel::native
