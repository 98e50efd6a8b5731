/*
 * Turns a PNG or JPEG into a smaller JPEG. The header size is checked first, and a target size is
 * fitted into one of two boxes. Next, the pixels are decoded into packed RGB: a PNG at full size,
 * a JPEG at the smallest decoder scale that still covers the target. When the decoded size is not
 * already the target, an area-averaging resampler shrinks the pixels, and TurboJPEG re-encodes the
 * result under a byte limit. RAII wrappers release the libpng and TurboJPEG state on every return
 * path. A thrown exception anywhere in the pipeline becomes an empty result.
 */
#include "host/studio/jpeg_downscale.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace kelvane::host::studio {

namespace {

constexpr std::int64_t maxSourcePixels = 16777216;  // 4096 x 4096
// Upper bound on the encoded output; encodeJpeg refuses anything larger rather than returning it.
constexpr std::size_t maxJpegBytes = 4194304;
constexpr int jpegQuality = 80;

// Fixed eight-byte PNG signature compared by isPng; imageHeaderSize reads the header chunk that
// follows it.
constexpr std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool isPng(std::span<const std::uint8_t> data) {
  return data.size() >= sizeof pngSignature &&
         std::memcmp(data.data(), pngSignature, sizeof pngSignature) == 0;
}

bool isJpeg(std::span<const std::uint8_t> data) {
  // A JPEG starts with the 0xFF 0xD8 start-of-image marker, and the next marker begins with
  // another 0xFF.
  return data.size() >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff;
}

// Tightly packed 8-bit RGB.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Owns a libpng simplified-API image so png_image_free runs on every early return in decodePng;
// the version must be set before any read call.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

// Owns a TurboJPEG handle and destroys it on scope exit; a null handle from a failed init is
// tolerated, so callers only test handle after construction.
struct TurboHandle {
  tjhandle handle;
  explicit TurboHandle(tjhandle h) : handle(h) {}
  ~TurboHandle() {
    if (handle != nullptr) tjDestroy(handle);
  }
  TurboHandle(const TurboHandle&) = delete;
  TurboHandle& operator=(const TurboHandle&) = delete;
};

// TurboJPEG takes non-const input in its older signatures.
unsigned char* bytesOf(std::span<const std::uint8_t> data) {
  return const_cast<unsigned char*>(data.data());
}

// Reads only the frame header; subsampling and colourspace are required outputs of
// tjDecompressHeader3 but are discarded.
std::optional<PixelSize> jpegHeader(tjhandle handle, std::span<const std::uint8_t> data) {
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, bytesOf(data), static_cast<unsigned long>(data.size()), &width,
                          &height, &subsampling, &colorspace) != 0) {
    return std::nullopt;
  }
  return PixelSize{width, height};
}

bool withinSourceLimit(PixelSize size) {
  // Rejects zero or negative sides, and compares width against the limit divided by height so the
  // product is never formed; e.g. 4097x4096 fails because 16777216 / 4096 = 4096 < 4097.
  return size.width >= 1 && size.height >= 1 && size.width <= maxSourcePixels / size.height;
}

// The result's size: the longest side scaled into the box (never enlarged,
// the fraction dropped), the other side rounded to keep the aspect ratio.
// Whole-number arithmetic, so 1280/3840 x 3840 is exactly 1280.
PixelSize fittedSize(PixelSize source, bool hd) {
  const std::int64_t boxWidth = hd ? 1920 : 1280;
  const std::int64_t boxHeight = hd ? 1080 : 800;
  const std::int64_t longest = std::max(source.width, source.height);
  const std::int64_t shortest = std::min(source.width, source.height);
  // Three candidates for the longest side: unchanged, scaled so the width fits, scaled so the
  // height fits; e.g. 3024x1964 in the hd box gives min(3024, 1920, 1662) = 1662.
  std::int64_t fitted =
      std::min({longest, boxWidth * longest / source.width, boxHeight * longest / source.height});
  fitted = std::max<std::int64_t>(fitted, 1);
  // Rounded division (adding longest before dividing by 2 * longest); for 3024x1964 the short side
  // is (2*1964*1662 + 3024) / 6048 = 1079.
  std::int64_t other = std::max<std::int64_t>((2 * shortest * fitted + longest) / (2 * longest), 1);
  return source.width >= source.height ? PixelSize{fitted, other} : PixelSize{other, fitted};
}

std::optional<Rgb> decodePng(std::span<const std::uint8_t> data) {
  PngImage png;
  // The begin call parses the header; the size check must come before finish_read allocates and
  // decodes pixels.
  if (!png_image_begin_read_from_memory(&png.image, data.data(), data.size())) return std::nullopt;
  if (!withinSourceLimit({png.image.width, png.image.height})) return std::nullopt;
  // Asks libpng to convert any colour type and bit depth to 8-bit RGB, so the output buffer is
  // always width * height * 3.
  png.image.format = PNG_FORMAT_RGB;
  Rgb out;
  out.width = static_cast<int>(png.image.width);
  out.height = static_cast<int>(png.image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(png.image));
  png_color black{0, 0, 0};
  // The black background is what transparent pixels are composed onto when alpha is dropped; a
  // stride of 0 means rows are tightly packed.
  if (!png_image_finish_read(&png.image, &black, out.pixels.data(), 0, nullptr))
    return std::nullopt;
  return out;
}

// Decodes at the smallest of the decoder's own scales that still covers the
// target, so a large JPEG is never expanded to full size only to be shrunk.
std::optional<Rgb> decodeJpeg(std::span<const std::uint8_t> data, PixelSize target) {
  TurboHandle decoder(tjInitDecompress());
  if (decoder.handle == nullptr) return std::nullopt;
  auto size = jpegHeader(decoder.handle, data);
  // The limit is checked again here on the header TurboJPEG itself reads, independently of the
  // caller's check.
  if (!size || !withinSourceLimit(*size)) return std::nullopt;
  const int width = static_cast<int>(size->width);
  const int height = static_cast<int>(size->height);
  int scaledWidth = width, scaledHeight = height;
  int count = 0;
  // Each candidate factor is tried, and the one that yields the fewest pixels while both sides
  // stay at least the target wins; e.g. 3840x2160 into 1920x1080 picks 1/2 and needs no resampling
  // afterwards. Factors above 1 are skipped, and if none covers the target, full size is kept.
  if (tjscalingfactor* factors = tjGetScalingFactors(&count); factors != nullptr) {
    for (int i = 0; i < count; ++i) {
      const tjscalingfactor f = factors[i];
      if (f.num > f.denom) continue;
      const int w = TJSCALED(width, f);
      const int h = TJSCALED(height, f);
      if (w >= target.width && h >= target.height &&
          w * std::int64_t{h} < scaledWidth * std::int64_t{scaledHeight}) {
        scaledWidth = w;
        scaledHeight = h;
      }
    }
  }
  Rgb out;
  out.width = scaledWidth;
  out.height = scaledHeight;
  out.pixels.resize(static_cast<std::size_t>(scaledWidth) * scaledHeight * 3);
  // Pitch 0 means packed rows; a nonzero return that TurboJPEG only classes as a warning still
  // counts as a decoded picture.
  if (tjDecompress2(decoder.handle, bytesOf(data), static_cast<unsigned long>(data.size()),
                    out.pixels.data(), scaledWidth, 0, scaledHeight, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(decoder.handle) != TJERR_WARNING) {
    return std::nullopt;
  }
  return out;
}

// Which source pixels make up each output pixel along one axis, and by how
// much: an area average, so every source pixel counts as much as it covers.
struct Contribution {
  int first = 0;
  std::vector<float> weights;
};

// For each output index, the source span [i*step, (i+1)*step) is split over the source pixels it
// touches, each weighted by its covered fraction; e.g. 3 to 2 gives weights {0.667, 0.333}
// starting at 0 and {0.333, 0.667} starting at 1. At least one weight is always emitted, and first
// is clamped inside the source.
std::vector<Contribution> contributions(int source, int target) {
  std::vector<Contribution> out(static_cast<std::size_t>(target));
  const double step = static_cast<double>(source) / target;
  for (int i = 0; i < target; ++i) {
    const double from = i * step;
    const double to = std::min<double>((i + 1) * step, source);
    Contribution& c = out[static_cast<std::size_t>(i)];
    c.first = std::min(static_cast<int>(from), source - 1);
    const int last = std::min(static_cast<int>(std::ceil(to)), source);
    for (int j = c.first; j < std::max(last, c.first + 1); ++j) {
      const double cover = std::min<double>(to, j + 1) - std::max<double>(from, j);
      c.weights.push_back(static_cast<float>(std::max(cover, 0.0) / (to - from)));
    }
  }
  return out;
}

// Separable resampling: for each output row, every contributing source row is first averaged
// horizontally into row, then added into sum with that source row's vertical weight. Finally the
// sums are rounded and clamped to 0..255.
Rgb areaResample(const Rgb& source, PixelSize target) {
  const int width = static_cast<int>(target.width);
  const int height = static_cast<int>(target.height);
  const auto columns = contributions(source.width, width);
  const auto rows = contributions(source.height, height);
  Rgb out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  std::vector<float> row(static_cast<std::size_t>(width) * 3);
  std::vector<float> sum(row.size());
  const std::size_t sourceStride = static_cast<std::size_t>(source.width) * 3;
  for (int y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const Contribution& r = rows[static_cast<std::size_t>(y)];
    for (std::size_t k = 0; k < r.weights.size(); ++k) {
      const std::uint8_t* line =
          source.pixels.data() +
          static_cast<std::size_t>(r.first + static_cast<int>(k)) * sourceStride;
      for (int x = 0; x < width; ++x) {
        const Contribution& c = columns[static_cast<std::size_t>(x)];
        float red = 0, green = 0, blue = 0;
        const std::uint8_t* px = line + static_cast<std::size_t>(c.first) * 3;
        for (float w : c.weights) {
          red += w * px[0];
          green += w * px[1];
          blue += w * px[2];
          px += 3;
        }
        row[static_cast<std::size_t>(x) * 3] = red;
        row[static_cast<std::size_t>(x) * 3 + 1] = green;
        row[static_cast<std::size_t>(x) * 3 + 2] = blue;
      }
      const float w = r.weights[k];
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += w * row[i];
    }
    std::uint8_t* dest = out.pixels.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::size_t i = 0; i < sum.size(); ++i)
      dest[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[i]), 0L, 255L));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encodeJpeg(const Rgb& image) {
  TurboHandle encoder(tjInitCompress());
  if (encoder.handle == nullptr) return std::nullopt;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // 4:2:0 chroma subsampling at the fixed quality; TurboJPEG allocates the output buffer, which
  // must be released with tjFree on both the failure and success paths.
  if (tjCompress2(encoder.handle, image.pixels.data(), image.width, 0, image.height, TJPF_RGB,
                  &buffer, &size, TJSAMP_420, jpegQuality, 0) != 0) {
    tjFree(buffer);
    return std::nullopt;
  }
  // Takes ownership only after success, so the buffer is freed whether the size check below
  // returns early or the copy completes.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, tjFree);
  if (size > maxJpegBytes) return std::nullopt;
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

}  // namespace

std::optional<PixelSize> imageHeaderSize(std::span<const std::uint8_t> data) {
  if (isPng(data)) {
    // The first chunk of every PNG is its 13-byte header; read it by hand so
    // that the size is known before the decoder looks at anything else.
    static constexpr std::uint8_t ihdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // A valid PNG has the IHDR length (13) and type right after the signature, with width at bytes
    // 16..19 and height at 20..23, so 24 bytes are the minimum.
    if (data.size() < 24 || std::memcmp(data.data() + 8, ihdr, sizeof ihdr) != 0)
      return std::nullopt;
    // Big-endian 32-bit read into int64, so values with the top bit set stay positive and
    // withinSourceLimit can refuse them.
    auto word = [&](std::size_t at) {
      return std::int64_t{data[at]} << 24 | std::int64_t{data[at + 1]} << 16 |
             std::int64_t{data[at + 2]} << 8 | std::int64_t{data[at + 3]};
    };
    return PixelSize{word(16), word(20)};
  }
  if (isJpeg(data)) {
    TurboHandle decoder(tjInitDecompress());
    if (decoder.handle == nullptr) return std::nullopt;
    return jpegHeader(decoder.handle, data);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> downscaledJPEG(std::span<const std::uint8_t> data,
                                                        bool hd) {
  try {
    // The header alone decides whether the picture may be decoded at all.
    auto size = imageHeaderSize(data);
    if (!size || !withinSourceLimit(*size)) return std::nullopt;
    const PixelSize target = fittedSize(*size, hd);
    // PNGs are decoded at full size; JPEGs already shrink during decoding towards the target.
    auto decoded = isPng(data) ? decodePng(data) : decodeJpeg(data, target);
    if (!decoded) return std::nullopt;
    // A JPEG decoded at an exact scale, or a picture already inside the box, skips resampling.
    if (decoded->width == target.width && decoded->height == target.height)
      return encodeJpeg(*decoded);
    return encodeJpeg(areaResample(*decoded, target));
  } catch (...) {
    // Out of memory and the like: the picture is unusable, not the host.
    return std::nullopt;
  }
}

}  // namespace kelvane::host::studio
