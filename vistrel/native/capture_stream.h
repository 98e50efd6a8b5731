#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "window_access.h"

namespace kelvane::vistrel::native {

// One taken frame: BGRA pixels, rows `stride` bytes apart. `buffer` keeps
// the pixels valid until the frame is released, however many newer frames
// arrive meanwhile.
struct ZrFrame {
  std::shared_ptr<const void> buffer;
  const uint8_t* base = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  ZrRect content;  // where the window's content lies, pixels
  int64_t seq = 0;
  // When the read of the window started, on the clock the capturer runs on.
  std::chrono::steady_clock::time_point at;
};

// Gives the taken buffer back.
inline void zr_frame_release(ZrFrame& frame) {
  frame.buffer.reset();
  frame.base = nullptr;
}

// What a stream knows of its window since the newest frame, kept under the
// stream's own lock: whether anything was drawn, and whether a read of the
// window is under way. A read under way counts as a change until its frame
// is counted: the newest frame may be from before what it reads.
class WindowMarks {
 public:
  // Something was drawn, or the window was resized or mapped.
  void drawn() { drawn_ = true; }
  // A read of the window starts: drawing from here on is news for the
  // frame after it.
  void readStarts() {
    drawn_ = false;
    reading_ = true;
  }
  // The read ends: its frame counted, or it failed (what was drawn before it
  // is still news).
  void readEnds(bool counted) {
    reading_ = false;
    if (!counted) drawn_ = true;
  }
  // Drawn since the last read started: worth reading again.
  bool drawnSinceRead() const { return drawn_; }
  // The newest frame may not show the window as it is now.
  bool changed() const { return drawn_ || reading_; }

 private:
  bool drawn_ = true;  // the first read needs no drawing
  bool reading_ = false;
};

// A capture stream of one window that keeps only its newest frame. Its
// operations are zr_stream_resize, zr_stream_wait, zr_stream_take and
// zr_stream_stop of the native layer; CaptureSource::start is zr_stream_start.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Records a new wanted size; 1 when accepted.
  virtual int resize(int width, int height) = 0;
  // The frame count once it is greater than `after`; 0 after `timeoutMs`
  // without one; -1 once the stream has stopped by itself (forever after).
  virtual int64_t wait(int64_t after, int timeoutMs) = 0;
  // 1 with the newest frame, 0 when there is none.
  virtual int take(ZrFrame& frame) = 0;
  // True while the stream runs, its newest frame is number `seq`, nothing
  // was drawn in the window since that frame was read and no read is under
  // way: the frame shows the window as it is now. False when the stream
  // cannot tell.
  virtual bool unchangedSince(int64_t seq) {
    (void)seq;
    return false;
  }
  // Ends capturing; the stream is not used afterwards.
  virtual void stop() = 0;
};

// Opens capture streams: the seam the window capturer reaches the platform through.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // A running stream of `window` at `width` x `height` and at most `fps`
  // frames a second, or null with `err` set.
  virtual std::unique_ptr<CaptureStream> start(uint32_t window, int width, int height, int fps,
                                               std::string& err) = 0;
};

}  // namespace kelvane::vistrel::native
