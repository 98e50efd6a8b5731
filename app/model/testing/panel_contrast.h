#pragma once

// How plainly a tray icon shows on a panel: the icon's straight RGBA pixels
// laid over a plain background, counting the pixels that stand out from it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane::app::model::testing {

// Pixels whose relative luminance differs from the background's by at least
// `contrast` (0 to 1) once the icon is laid over it. `background` is a grey
// level from 0 (black) to 1 (white); `channels` is 3 or 4 (RGB or RGBA).
inline int standOutPixels(const std::uint8_t* pixels, int width, int height, int rowStride,
                          int channels, double background, double contrast = 0.4) {
  auto linear = [](double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  // Panels blend in the encoded (sRGB) values; luminance is measured on the
  // linear values of the result.
  const double ground = linear(background);
  int count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = pixels + static_cast<std::ptrdiff_t>(y) * rowStride +
                              static_cast<std::ptrdiff_t>(x) * channels;
      const double alpha = channels == 4 ? p[3] / 255.0 : 1.0;
      double luminance = 0;
      const double weights[] = {0.2126, 0.7152, 0.0722};
      for (int c = 0; c < 3; ++c) {
        const double over = p[c] / 255.0 * alpha + background * (1 - alpha);
        luminance += weights[c] * linear(over);
      }
      if (std::abs(luminance - ground) >= contrast) ++count;
    }
  }
  return count;
}

inline int standOutPixels(const std::vector<std::uint8_t>& rgba, int width, int height,
                          double background, double contrast = 0.4) {
  return standOutPixels(rgba.data(), width, height, width * 4, 4, background, contrast);
}

// The contrast of a crisp pixel: the icon's light ink on a black panel, its
// dark outline on a white one. Ink and outline blended into grey by scaling
// fall short of it.
inline constexpr double crispContrast = 0.85;

// How many crisp pixels a tray icon `pixels` wide must show on a panel: most
// of its monitor frame, which covers 62 of the art's 256 cells.
inline int enoughCrispPixels(int pixels) { return pixels * pixels * 62 * 7 / (256 * 10); }

}  // namespace kelvane::app::model::testing
