#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoder.h"
#include "native/zr_encoder.h"

namespace kelvane::vistrel {

// Opens scripted encoders for the stream loop and remembers, per opened
// encoder, the force flag of every picture it was given. Each picture comes
// out as one small unit; a forced one is a keyframe unless `ignoreForce` is
// set, as with an encoder that fails to honour keyframe requests.
class FakeEncoders {
 public:
  std::atomic<bool> ignoreForce{false};

  std::unique_ptr<Encoder> open(int w, int h, int fps, int, const std::string&) {
    size_t index;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      index = forces_.size();
      forces_.emplace_back();
      hook = std::move(nextOpen_);
      nextOpen_ = nullptr;
    }
    if (hook) hook();
    auto e = std::make_unique<Encoder>(std::make_unique<Scripted>(*this, index));
    e->name = "fake";
    e->w = w;
    e->h = h;
    e->fps = fps;
    return e;
  }

  // Runs `f` inside the next picture's encode: the stream loop is then past
  // reading its keyframe flag for this pass, so a request raised by `f` is
  // first seen, and timed, by the next pass.
  void duringNextEncode(std::function<void()> f) {
    std::lock_guard lock(mu_);
    next_ = std::move(f);
  }

  // Runs `f` inside the next opening: the stream loop has taken its list
  // of viewers for this pass and not yet its keyframe request.
  void duringNextOpen(std::function<void()> f) {
    std::lock_guard lock(mu_);
    nextOpen_ = std::move(f);
  }

  size_t opened() {
    std::lock_guard lock(mu_);
    return forces_.size();
  }
  // The force flags the `index`th opened encoder was given, in order.
  std::vector<bool> forces(size_t index) {
    std::lock_guard lock(mu_);
    return index < forces_.size() ? forces_[index] : std::vector<bool>{};
  }
  size_t pictures() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& f : forces_) n += f.size();
    return n;
  }

 private:
  class Scripted : public native::ZrEncoder {
   public:
    Scripted(FakeEncoders& all, size_t index) : all_(all), index_(index) {}
    void bitrate(int) override {}
    int encode(const uint8_t*, int64_t pts, bool force, native::ZrUnit& out,
               std::string&) override {
      std::function<void()> hook;
      {
        std::lock_guard lock(all_.mu_);
        all_.forces_[index_].push_back(force);
        hook = std::move(all_.next_);
        all_.next_ = nullptr;
      }
      if (hook) hook();
      out.keyframe = force && !all_.ignoreForce.load();
      out.data = {0, 0, 0, 1, uint8_t(out.keyframe ? 0x65 : 0x41), 0x88};
      out.pts = pts;
      return 1;
    }

   private:
    FakeEncoders& all_;
    size_t index_;
  };

  std::mutex mu_;
  std::vector<std::vector<bool>> forces_;
  std::function<void()> next_;
  std::function<void()> nextOpen_;
};

}  // namespace kelvane::vistrel
