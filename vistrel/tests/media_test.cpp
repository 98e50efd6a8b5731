// Stills, the live encoder and the MP4 writer on synthetic pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "encoder.h"
#include "image.h"
#include "media_check.h"
#include "mp4_writer.h"
#include "protocol.h"
#include "stills.h"

namespace kelvane::vistrel {
namespace {

namespace fs = std::filesystem;

// Writes the 0xRRGGBB colour into every pixel in B, G, R byte order; the fourth byte is left as
// Bgra::make set it.
Bgra solid(int w, int h, uint32_t rgb) {
  Bgra b = Bgra::make(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = b.row(y) + 4 * x;
      p[0] = uint8_t(rgb);
      p[1] = uint8_t(rgb >> 8);
      p[2] = uint8_t(rgb >> 16);
    }
  }
  return b;
}

// Random bytes, alpha included, from a fixed seed so every run gets the same picture; such noise
// compresses poorly, which the size limits below rely on.
Bgra noise(int w, int h, unsigned seed) {
  Bgra b = Bgra::make(w, h);
  std::mt19937 gen(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 4 * w; ++x) b.row(y)[x] = uint8_t(gen());
  }
  return b;
}

// A moving bar on a plain background, as NV12.
std::vector<uint8_t> scene(int w, int h, int frame) {
  // The 24-pixel bar starts at 8 * frame modulo the width and is clipped at the right edge; for w
  // = 320, frame 40 starts at 0 and frame 41 at 8.
  Bgra b = solid(w, h, 0x203050);
  for (int y = 0; y < h; ++y) {
    for (int x = (frame * 8) % w; x < std::min(w, (frame * 8) % w + 24); ++x) {
      uint8_t* p = b.row(y) + 4 * x;
      p[0] = 0x20;
      p[1] = 0xa0;
      p[2] = 0xe0;
    }
  }
  // NV12 is a full-size luma plane plus half as many bytes of interleaved chroma: 320 x 240 takes
  // 115200 bytes.
  std::vector<uint8_t> nv12(size_t(w) * size_t(h) * 3 / 2);
  toNV12(b, nv12.data());
  return nv12;
}

// The JPEG size of `img` at quality 50, the lowest step of the ladder.
size_t quality50Size(const Bgra& img) {
  YCbCr p = toYCbCr(img);
  tjhandle tj = tjInitCompress();
  const unsigned char* planes[3] = {p.y.data(), p.cb.data(), p.cr.data()};
  int strides[3] = {p.w, p.cw, p.cw};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The planes are compressed as 4:2:0 at quality 50 with no flags; the chroma rows use the chroma
  // width cw as stride.
  tjCompressFromYUVPlanes(tj, planes, p.w, strides, p.h, TJSAMP_420, &buf, &size, 50, 0);
  tjFree(buf);
  tjDestroy(tj);
  return size;
}

TEST(Stills, SizesFollowTheLimitsAndTheCeiling) {
  struct Case {
    const char* what;
    Bgra img;
    int maxW, maxH;
    size_t maxBytes;
    int w, h;  // 0: refused as no frame
  } cases[] = {
      {"window hd", solid(3024, 1964, 0x203050), 2560, 1600, 4194304, 2464, 1600},
      {"window standard", solid(3024, 1964, 0x203050), 1280, 800, 4194304, 1232, 800},
      {"never scaled up", solid(640, 400, 0x203050), 1920, 1080, 4194304, 640, 400},
      {"too large at every quality: three quarters", noise(400, 300, 1), 400, 300, 0, 300, 224},
      {"nothing fits above 16 pixels", noise(20, 20, 2), 1280, 800, 10, 0, 0},
  };
  // Widths keep the aspect ratio: 3024 * 1600 / 1964 = 2463.5 is expected as 2464, and 3024 * 800
  // / 1964 = 1231.8 as 1232. Three quarters of 400 x 300 is 300 x 225, and the expected height is
  // 224.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t limit = c.maxBytes;
    // A maxBytes of 0 sets the limit one byte under the quality-50 size, so no quality fits at
    // full size and the still must shrink.
    if (limit == 0) limit = quality50Size(c.img) - 1;
    if (c.w == 0) {
      try {
        stillJPEG(c.img, c.maxW, c.maxH, limit);
        ADD_FAILURE() << "no failure";
      } catch (const CodeError& e) {
        // Refusal is a CodeError whose message is the code string kNoFrame.
        EXPECT_STREQ(e.what(), code::kNoFrame);
      }
      continue;
    }
    Still s = stillJPEG(c.img, c.maxW, c.maxH, limit);
    EXPECT_EQ(s.w, c.w);
    EXPECT_EQ(s.h, c.h);
    EXPECT_LE(s.jpeg.size(), limit);
    DecodedJpeg d = decodeJpeg(s.jpeg);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
    EXPECT_EQ(d.subsampling, TJSAMP_420);
    // decodeJpeg takes baseline from the SOF markers, so a progressive encoding fails here.
    EXPECT_TRUE(d.baseline);
  }
}

TEST(Stills, KeepTheColoursAndLetterboxOnBlack) {
  Still s = stillJPEG(solid(300, 200, 0x203050), 1280, 800);
  DecodedJpeg d = decodeJpeg(s.jpeg);
  ASSERT_TRUE(d.ok);
  // The centre of a solid picture should decode within 6 per channel of the source colour.
  EXPECT_TRUE(near(d.at(150, 100), 0x203050)) << std::hex << d.at(150, 100);

  std::vector<uint8_t> scratch;
  Bgra src = solid(100, 50, 0xe0a020);
  // 100 x 50 scaled into 64 x 64 keeps its 2:1 ratio. That gives 64 x 32 centred, with 16 black
  // rows above and below, built in scratch.
  Bgra fit = fitInto(src, 64, 64, scratch);
  ASSERT_EQ(fit.w, 64);
  ASSERT_EQ(fit.h, 64);
  EXPECT_EQ(fit.pix, scratch.data());
  const uint8_t* top = fit.row(0);
  // Letterbox pixels are zero in all four bytes, alpha included.
  EXPECT_EQ((std::vector<uint8_t>(top, top + 4)), (std::vector<uint8_t>{0, 0, 0, 0}));
  const uint8_t* mid = fit.row(32) + 4 * 32;
  // 0xe0a020 stored as B, G, R reads 0x20, 0xa0, 0xe0.
  EXPECT_EQ((std::vector<uint8_t>(mid, mid + 3)), (std::vector<uint8_t>{0x20, 0xa0, 0xe0}));
  EXPECT_EQ(fit.row(15)[0 + 3], 0) << "rows above the 64 x 32 picture are black";
  EXPECT_EQ(fit.row(16)[3], 255);
  // An exact fit needs no scratch: the picture itself comes back.
  Bgra same = fitInto(src, 100, 50, scratch);
  EXPECT_EQ(same.pix, src.pix);
}

TEST(Stills, Base64IsStandardWithPadding) {
  struct Case {
    std::vector<uint8_t> in;
    const char* out;
  } cases[] = {{{}, ""}, {{0xfb}, "+w=="}, {{0xfb, 0xff}, "+/8="}, {{'a', 'b', 'c'}, "YWJj"}};
  // 0xfb gives "+w==" and 0xfb 0xff gives "+/8=", so the alphabet uses '+' and '/' and pads with
  // '='.
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out);
}

// NAL unit types of an Annex B unit, failing on any 3-byte start code.
std::vector<int> nalTypes(const std::vector<uint8_t>& au) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      // Each start code must be the 4-byte 00 00 00 01 form, so a zero must precede the 00 00 01.
      EXPECT_TRUE(i > 0 && au[i - 1] == 0) << "3-byte start code at " << i;
      types.push_back(au[i + 3] & 0x1f);
      // Stepping by 2 here plus the loop's ++i makes the header byte after 00 00 01 the next
      // position examined.
      i += 2;
    }
  }
  return types;
}

TEST(Encoder, ProfilesNamesAndUnitsOfOnePicturePerCall) {
  struct Case {
    const char* profile;
    int code;
    int idc;  // profile_idc in the SPS
    bool constrained;
  } cases[] = {{"high", 2, 100, false},
               {"main", 1, 77, false},
               {"baseline", 0, 66, true},
               {"", 0, 66, true},
               {"High", 0, 66, true}};
  const int w = 320, h = 240;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // Names match exactly: "High" and the empty name fall back to baseline, code 0 and profile_idc
    // 66.
    EXPECT_EQ(profileCode(c.profile), c.code);
    auto e = newEncoder(w, h, 30, 1000000, c.profile, 1);
    EXPECT_EQ(e->name, "x264");
    EXPECT_FALSE(e->hardware);
    for (int i = 0; i < 12; ++i) {
      auto nv12 = scene(w, h, i);
      // The rate drops from picture 6 and picture 7 is forced as a keyframe, yet each call must
      // still return one unit carrying the pts it was given.
      e->setBitrate(i < 6 ? 1000000 : 150000);
      // 333333 is 10,000,000 / 30 rounded down, one picture's step.
      int64_t pts = int64_t(i) * 333333;
      auto units = e->encode(nv12.data(), pts, i == 7);
      ASSERT_EQ(units.size(), 1u) << "picture " << i;
      const EncodedUnit& u = units[0];
      EXPECT_EQ(u.pts, pts);
      auto types = nalTypes(u.au);
      ASSERT_FALSE(types.empty());
      EXPECT_EQ(u.au[0] | u.au[1] | u.au[2], 0);
      EXPECT_EQ(u.au[3], 1);
      bool key = i == 0 || i == 7;
      EXPECT_EQ(u.keyframe, key) << "picture " << i;
      if (key) {
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], 7);
        EXPECT_EQ(types[1], 8);
        // A keyframe unit is SPS (7), PPS (8), then only IDR slices (5); other pictures carry only
        // non-IDR slices (1).
        for (size_t k = 2; k < types.size(); ++k) EXPECT_EQ(types[k], 5);
        // au[0..3] is the start code and au[4] the SPS header, so au[5] is profile_idc and au[6]
        // holds the constraint flags, where 0x40 is constraint_set1.
        EXPECT_EQ(u.au[5], c.idc);
        if (c.constrained) {
          EXPECT_NE(u.au[6] & 0x40, 0) << "constraint_set1";
        }
      } else {
        for (int t : types) EXPECT_EQ(t, 1);
      }
    }
    // A second close must be harmless; encoding afterwards throws Failure.
    e->close();
    e->close();
    EXPECT_THROW(e->encode(scene(w, h, 0).data(), 0, false), Failure);
  }
}

// A rate lowered after a spell of simple pictures: the encoder keeps to the
// new rate within a second or two rather than spending the bits the simple
// pictures left unused.
TEST(Encoder, KeepsToALoweredRate) {
  const int w = 320, h = 240;
  auto e = newEncoder(w, h, 30, 1000000, "main", 1);
  std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2, 128);
  uint32_t seed = 5;
  size_t bytes = 0;
  // 270 pictures at 30 per second make nine seconds. The rate is lowered at picture 90, and only
  // pictures 150 to 269, the last four seconds, are counted.
  for (int i = 0; i < 30 * 9; ++i) {
    // Three seconds of a still picture, then six of a busy one.
    const bool busy = i >= 90;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // A linear congruential step gives reproducible noise. Luma is a 16-pixel checkerboard of
        // 60 and 100, plus 0 to 31 of noise once busy, while chroma stays 128.
        seed = seed * 1103515245 + 12345;
        nv12[size_t(y) * w + x] =
            uint8_t(60 + ((x / 16 + y / 16) % 2) * 40 + (busy ? (seed >> 16) % 32 : 0));
      }
    }
    if (i == 90) e->setBitrate(150000);
    for (const auto& u : e->encode(nv12.data(), int64_t(i) * 333333, i == 0))
      if (i >= 150) bytes += u.au.size();
  }
  // Bytes over four seconds become kilobits per second; the bounds are 172.5 and 75 kbps.
  const double kbps = double(bytes) * 8 / 4 / 1000;
  EXPECT_LE(kbps, 150 * 1.15) << "over the last four seconds";
  EXPECT_GE(kbps, 150 * 0.5);
}

class Mp4WriterTest : public ::testing::Test {
 protected:
  // The directory name holds only the process id; each test's constructor and destructor clear it.
  Mp4WriterTest() : dir_(fs::temp_directory_path() / ("vistrel-mp4-" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Mp4WriterTest() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Mp4WriterTest, WritesAPrivateFileWithTheMovieHeaderFirst) {
  std::string path = (dir_ / "a.mp4").string();
  auto m = openMP4Writer(path, 320, 240, 30, 2000000);
  EXPECT_TRUE(fs::exists(path)) << "the file exists from the opening";
  // The file already exists with owner-only read and write permission before any picture is
  // written.
  EXPECT_EQ(fileMode(path), 0600);
  // pts is the picture index, so 45 pictures at 30 per second last 45 / 30 = 1.5 s.
  for (int i = 0; i < 45; ++i) m->write(scene(320, 240, i).data(), i);
  m->finish();
  m->abandon();  // after finish: nothing
  // Abandoning after finish must keep the finished file, while writing after it throws.
  EXPECT_THROW(m->write(scene(320, 240, 0).data(), 45), Failure);
  auto p = probe(path);
  EXPECT_EQ(p["codec_name"], "h264");
  EXPECT_EQ(p["profile"], "High");
  EXPECT_EQ(p["width"], "320");
  EXPECT_EQ(p["height"], "240");
  EXPECT_EQ(p["r_frame_rate"], "30/1");
  EXPECT_EQ(p["nb_read_frames"], "45");
  EXPECT_EQ(p["duration"], "1.500000") << "picture n at n / 30 s, each 1 / 30 s long";
  // ftyp comes first and moov precedes mdat, so a reader meets the movie header before the media
  // data.
  auto boxes = topBoxes(path);
  ASSERT_GE(boxes.size(), 3u);
  EXPECT_EQ(boxes[0], "ftyp");
  auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  EXPECT_LT(moov, mdat) << "movie header before the media";
  EXPECT_NE(mdat, boxes.end());
}

TEST_F(Mp4WriterTest, NeverWritesOverAnExistingFileOrThroughALink) {
  std::string existing = (dir_ / "there.mp4").string();
  std::ofstream(existing) << "keep";
  std::string link = (dir_ / "link.mp4").string();
  fs::create_symlink(existing, link);
  // Both the regular file and a symlink to it must be refused with a message starting "mp4: ";
  // rfind at position 0 tests that prefix.
  for (const auto& path : {existing, link}) {
    try {
      openMP4Writer(path, 320, 240, 30, 2000000);
      ADD_FAILURE() << path;
    } catch (const Failure& f) {
      EXPECT_EQ(std::string(f.what()).rfind("mp4: ", 0), 0u) << f.what();
    }
  }
  std::ifstream in(existing);
  std::string body;
  in >> body;
  // The existing file still holds its original word.
  EXPECT_EQ(body, "keep");
  // A size the encoder refuses fails at opening and leaves no file.
  std::string odd = (dir_ / "odd.mp4").string();
  EXPECT_THROW(openMP4Writer(odd, 321, 240, 30, 2000000), Failure);
  EXPECT_FALSE(fs::exists(odd));
}

}  // namespace
}  // namespace kelvane::vistrel
