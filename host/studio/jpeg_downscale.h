#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelvane::host::studio {

// A picture's size in pixels as its header gives it.
struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;

  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The size of a PNG or JPEG read from its header alone, without decoding a
// pixel; none for anything else or a header that cannot be read.
std::optional<PixelSize> imageHeaderSize(std::span<const std::uint8_t> data);

// Fits one of Studio's own screen captures (PNG or JPEG) into 1920x1080 (hd)
// or 1280x800, never enlarging it, and re-encodes it as a JPEG at quality 80
// of at most 4 MiB. None when the bytes are no readable picture, the picture
// has more than 4096x4096 pixels (refused from its header, before any
// decoding), or the JPEG would be too large. Never throws.
std::optional<std::vector<std::uint8_t>> downscaledJPEG(std::span<const std::uint8_t> data,
                                                        bool hd);

}  // namespace kelvane::host::studio
