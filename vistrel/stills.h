#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image.h"

namespace kelvane::vistrel {

struct PictureSize {
  int w = 0;
  int h = 0;
};

// Size limits of the live stream and stills, and of recordings, by area
// ("view" or "window") and quality.
PictureSize pictureSizes(bool window, bool hd);
PictureSize recordSizes(bool window, bool hd);

// `src` scaled to fit inside w x h and centred on black. The result may
// share `scratch`'s memory (valid until the next call with it) or `src`'s.
Bgra fitInto(const Bgra& src, int w, int h, std::vector<uint8_t>& scratch);

// A tightly packed copy of `src` with every alpha byte 255: windows
// without an alpha channel leave that byte undefined.
Bgra opaqueCopy(const Bgra& src);

struct Still {
  std::vector<uint8_t> jpeg;
  int w = 0;
  int h = 0;
};

// Baseline 4:2:0 JPEG of at most 4 MiB: the quality drops from 80 to 65 to
// 50 before the size shrinks by quarters. "viewport_no_frame" when nothing
// fits; an encoder failure is a plain Failure.
Still stillJPEG(const Bgra& img, int maxW, int maxH, size_t maxBytes = 4194304);

// Standard base64 with padding.
std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace kelvane::vistrel
