#pragma once

#include <sys/stat.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace kelvane::vistrel {

// A decoded JPEG: size, chroma subsampling, RGB pixels, and whether it is
// baseline (SOF0) rather than progressive.
struct DecodedJpeg {
  bool ok = false;
  int w = 0;
  int h = 0;
  int subsampling = -1;
  bool baseline = false;
  std::vector<uint8_t> rgb;

  uint32_t at(int x, int y) const {
    const uint8_t* p = rgb.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};

inline DecodedJpeg decodeJpeg(const std::vector<uint8_t>& jpeg) {
  DecodedJpeg d;
  tjhandle tj = tjInitDecompress();
  int colorspace = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.w, &d.h, &d.subsampling, &colorspace) ==
      0) {
    d.rgb.resize(size_t(d.w) * size_t(d.h) * 3);
    d.ok = tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.w, 0, d.h, TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF) continue;
    if (jpeg[i + 1] == 0xC0) d.baseline = true;
    if (jpeg[i + 1] == 0xC2) d.baseline = false;
  }
  return d;
}

// Colours within `tolerance` per channel.
inline bool near(uint32_t a, uint32_t b, int tolerance = 6) {
  for (int s = 0; s < 24; s += 8) {
    int d = int((a >> s) & 0xFF) - int((b >> s) & 0xFF);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

// Colours within `tolerance` per channel of some mix of `a` and `b`: a scaled
// and compressed picture blends two colours where they meet.
inline bool nearBlend(uint32_t got, uint32_t a, uint32_t b, int tolerance) {
  constexpr int kSteps = 32;
  for (int i = 0; i <= kSteps; ++i) {
    uint32_t mix = 0;
    for (int s = 0; s < 24; s += 8) {
      const int from = int((a >> s) & 0xFF), to = int((b >> s) & 0xFF);
      mix |= uint32_t(from + (to - from) * i / kSteps) << s;
    }
    if (near(got, mix, tolerance)) return true;
  }
  return false;
}

// What ffprobe reads from a video file: "codec_name", "profile", "width",
// "height", "r_frame_rate", "nb_read_frames", "duration" of the first video stream.
inline std::map<std::string, std::string> probe(const std::string& path) {
  std::map<std::string, std::string> out;
  std::string cmd =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,profile,width,height,r_frame_rate,nb_read_frames,duration -of "
      "default=noprint_wrappers=1 '" +
      path + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (auto eq = l.find('='); eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  ::pclose(f);
  return out;
}

// The file's top-level box types in order.
inline std::vector<std::string> topBoxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 8 <= b.size()) {
    uint64_t size =
        uint64_t(b[at]) << 24 | uint64_t(b[at + 1]) << 16 | uint64_t(b[at + 2]) << 8 | b[at + 3];
    out.emplace_back(reinterpret_cast<const char*>(&b[at + 4]), 4);
    if (size == 1 && at + 16 <= b.size()) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | b[at + 8 + size_t(i)];
    }
    if (size < 8) break;
    at += size;
  }
  return out;
}

inline int fileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

}  // namespace kelvane::vistrel
