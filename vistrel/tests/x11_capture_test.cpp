// Window capture against the fake Studio window under a private Xvfb server.
#include "native/x11_capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "studio_fixture.h"

namespace kelvane::vistrel {
namespace {

using namespace std::chrono_literals;

class X11CaptureTest : public StudioFixture {
 protected:
  X11CaptureTest() { ::setenv("DISPLAY", xvfb_.display().c_str(), 1); }
};

// Blue, green, red of a frame's pixel.
uint32_t rgbAt(const native::ZrFrame& f, int x, int y) {
  const uint8_t* p = f.base + y * f.stride + x * 4;
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

TEST_F(X11CaptureTest, CapturesTheWindowWithItsChildrenAsTheyDraw) {
  auto fake = studio({});
  native::X11CaptureSource source;
  std::string err;
  auto stream = source.start(fake->windows()[0], 1600, 1000, 30, err);
  ASSERT_TRUE(stream) << err;
  int64_t first = stream->wait(0, 5000);
  ASSERT_GT(first, 0);
  native::ZrFrame f;
  ASSERT_EQ(stream->take(f), 1);
  EXPECT_EQ(f.width, 1600);
  EXPECT_EQ(f.height, 1000);
  EXPECT_EQ(f.stride, 1600 * 4);
  EXPECT_EQ(f.content, (native::ZrRect{0, 0, 1600, 1000}));
  // Panels and the viewport child are in the picture: toolbar, explorer,
  // output, and the viewport's scene below its blocks.
  EXPECT_EQ(rgbAt(f, 100, 30), 0x505050u);
  EXPECT_EQ(rgbAt(f, 1500, 500), 0x3a3a3au);
  EXPECT_EQ(rgbAt(f, 100, 950), 0x202020u);
  EXPECT_EQ(rgbAt(f, 4, 400), 0x181818u);
  uint32_t scene = rgbAt(f, 1300, 800);
  EXPECT_TRUE(scene == 0x203050u || scene == 0xe0a020u) << std::hex << scene;

  // The viewport keeps drawing, so frames keep coming; the taken one stays
  // intact meanwhile.
  std::vector<uint8_t> copy(f.base, f.base + size_t(f.stride) * f.height);
  int64_t later = first;
  for (int i = 0; i < 10; ++i) later = std::max(later, stream->wait(later, 2000));
  EXPECT_GE(later, first + 5);
  EXPECT_EQ(std::memcmp(copy.data(), f.base, copy.size()), 0);
  native::zr_frame_release(f);

  // The window goes: every later wait says stopped.
  fake->command("quit");
  int64_t r = 0;
  for (int i = 0; i < 100 && r >= 0; ++i) r = stream->wait(later + 1000000, 100);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(stream->wait(0, 10), -1);
  stream->stop();
}

TEST_F(X11CaptureTest, AWindowThatDoesNotExistIsNotShareable) {
  native::X11CaptureSource source;
  std::string err;
  EXPECT_FALSE(source.start(0x7fffff, 100, 100, 30, err));
  EXPECT_EQ(err, "window not shareable");
}

}  // namespace
}  // namespace kelvane::vistrel
