// Window capture against the fake Studio window under a private Xvfb server.
#include "native/x11_capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "fake_window_manager.h"
#include "json_line.h"
#include "media_check.h"
#include "selftest.h"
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

// The newest frame after `after`, taken; its count, or 0 when none came.
int64_t nextFrame(native::CaptureStream& s, int64_t after, native::ZrFrame& f) {
  int64_t r = s.wait(after, 5000);
  if (r <= 0 || s.take(f) != 1) return 0;
  return r;
}

TEST_F(X11CaptureTest, FollowsTheWindowThroughResizingAndMinimizing) {
  auto fake = studio({});
  uint32_t window = fake->windows()[0];
  native::X11CaptureSource source;
  std::string err;
  auto stream = source.start(window, 1600, 1000, 30, err);
  ASSERT_TRUE(stream) << err;
  native::ZrFrame f;
  int64_t seq = nextFrame(*stream, 0, f);
  ASSERT_GT(seq, 0);
  native::zr_frame_release(f);

  // Another client resizes the window: frames come at the new size.
  xcb_connection_t* c = xcb_connect(xvfb_.display().c_str(), nullptr);
  uint32_t size[] = {1200, 900};
  xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  xcb_flush(c);
  bool resized = false;
  for (int i = 0; i < 50 && !resized; ++i) {
    seq = nextFrame(*stream, seq, f);
    ASSERT_GT(seq, 0);
    resized = f.width == 1200 && f.height == 900;
    if (resized) {
      EXPECT_EQ(rgbAt(f, 100, 30), 0x505050u);
    }
    native::zr_frame_release(f);
  }
  EXPECT_TRUE(resized);
  xcb_disconnect(c);

  // Minimized (unmapped) and restored: the stream goes on with fresh pictures.
  ASSERT_EQ(fake->command("minimize 0"), "ok");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(fake->command("restore 0"), "ok");
  int64_t before = stream->wait(0, 10);
  seq = nextFrame(*stream, before, f);
  ASSERT_GT(seq, before);
  EXPECT_EQ(f.width, 1200);
  EXPECT_EQ(rgbAt(f, 100, 30), 0x505050u);
  // Still drawing, not a picture frozen at the minimizing.
  std::vector<uint8_t> one(f.base, f.base + size_t(f.stride) * f.height);
  native::zr_frame_release(f);
  std::this_thread::sleep_for(200ms);
  seq = nextFrame(*stream, seq, f);
  ASSERT_GT(seq, 0);
  EXPECT_NE(std::memcmp(one.data(), f.base, one.size()), 0);
  native::zr_frame_release(f);
  stream->stop();
}

// Off screen, however the manager takes it there (by unmapping the window,
// or only the frame it put the window in): the stream gives no frame and
// no longer says the newest one shows the window as it is. Back on screen,
// it gives the window as it draws again, never the picture from before.
TEST_F(X11CaptureTest, AWindowOffScreenGivesNoFrameAndIsReadAfreshWhenBack) {
  using Shown = FakeWindowManager::Shown;
  auto fake = studio({});
  const uint32_t window = fake->windows()[0];
  native::X11CaptureSource source;
  auto until = [](auto condition) {
    for (int i = 0; i < 250 && !condition(); ++i) std::this_thread::sleep_for(20ms);
    return condition();
  };
  for (const OffScreenWay& way : kOffScreenWays) {
    SCOPED_TRACE(way.what);
    FakeWindowManager wm(xvfb_.display(), way.manager);
    wm.show(window, Shown::kNormal);
    std::string err;
    auto stream = source.start(window, 1600, 1000, 30, err);
    ASSERT_TRUE(stream) << err;
    ASSERT_EQ(fake->command("still"), "ok");
    int64_t seq = 0;
    ASSERT_TRUE(until([&] {
      seq = std::max(seq, stream->wait(seq, 200));
      return stream->unchangedSince(seq);
    }));
    native::ZrFrame f;
    ASSERT_EQ(stream->take(f), 1);
    const std::vector<uint8_t> before(f.base, f.base + size_t(f.stride) * f.height);
    native::zr_frame_release(f);

    wm.show(window, Shown::kElsewhere);
    EXPECT_TRUE(until([&] { return !stream->unchangedSince(seq); }));
    ASSERT_EQ(fake->command("move"), "ok");
    EXPECT_EQ(stream->wait(seq, 300), 0) << "a frame of a window off screen";
    EXPECT_FALSE(stream->unchangedSince(seq));

    wm.show(window, Shown::kNormal);
    // Pictures of the window drawing: each differs from the one before it
    // and from the one before the window left.
    std::vector<uint8_t> previous = before;
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(100ms);
      const int64_t next = nextFrame(*stream, seq, f);
      ASSERT_GT(next, seq) << i;
      seq = next;
      std::vector<uint8_t> now(f.base, f.base + size_t(f.stride) * f.height);
      native::zr_frame_release(f);
      EXPECT_TRUE(now != previous) << "picture " << i << " is frozen";
      EXPECT_TRUE(now != before) << "picture " << i << " is from before";
      previous = std::move(now);
    }
    stream->stop();
  }
}

TEST_F(X11CaptureTest, ReadsTheWindowOnlyWhenAskedAndTellsWhenNothingWasDrawnSince) {
  auto fake = studio({});
  native::X11CaptureSource::Stats stats;
  native::X11CaptureSource source(&stats);
  std::string err;
  auto stream = source.start(fake->windows()[0], 1600, 1000, 30, err);
  ASSERT_TRUE(stream) << err;
  int64_t seq = stream->wait(0, 5000);
  ASSERT_GT(seq, 0);

  // The scene keeps drawing, but nobody waits for a frame: nothing is read.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stream->wait(seq, 0), 0);
  EXPECT_EQ(stats.grabs.load(), 1u);
  EXPECT_FALSE(stream->unchangedSince(seq)) << "drawn since";
  // Asked: what was drawn is read at once.
  seq = stream->wait(seq, 5000);
  EXPECT_GT(seq, 1);

  // Held still: once what was drawn before is read, the newest frame shows
  // the window as it is, however long nothing changes.
  ASSERT_EQ(fake->command("still"), "ok");
  std::this_thread::sleep_for(100ms);  // the last drawing's news arrives
  for (int i = 0; i < 20 && !stream->unchangedSince(seq); ++i) {
    seq = std::max(seq, stream->wait(seq, 200));
  }
  EXPECT_TRUE(stream->unchangedSince(seq));
  EXPECT_EQ(stream->wait(seq, 300), 0) << "a still window gives no new frame";
  EXPECT_TRUE(stream->unchangedSince(seq));

  // Drawing again, or not on screen: no longer the window as it is.
  ASSERT_EQ(fake->command("move"), "ok");
  bool changed = false;
  for (int i = 0; i < 100 && !changed; ++i) {
    std::this_thread::sleep_for(20ms);
    changed = !stream->unchangedSince(seq);
  }
  EXPECT_TRUE(changed);
  ASSERT_EQ(fake->command("still"), "ok");
  std::this_thread::sleep_for(100ms);  // the last drawing's news arrives
  for (int i = 0; i < 20 && !stream->unchangedSince(seq); ++i) {
    seq = std::max(seq, stream->wait(seq, 200));
  }
  ASSERT_EQ(fake->command("minimize 0"), "ok");
  changed = false;
  for (int i = 0; i < 100 && !changed; ++i) {
    std::this_thread::sleep_for(20ms);
    changed = !stream->unchangedSince(seq);
  }
  EXPECT_TRUE(changed);
  stream->stop();
}

TEST_F(X11CaptureTest, AWindowThatDoesNotExistIsNotShareable) {
  native::X11CaptureSource source;
  std::string err;
  EXPECT_FALSE(source.start(0x7fffff, 100, 100, 30, err));
  EXPECT_EQ(err, "window not shareable");
}

// The members of a reply line, numbers and texts alike as text.
std::map<std::string, std::string> members(const std::string& line) {
  std::map<std::string, std::string> out;
  JsonValue v = parseJson(line);
  for (const auto& m : v.members) out[m.key] = m.value.text;
  return out;
}

// The reply to a still `request` (an object's members without braces).
// The first picture waits for the capture to start, and on a busy machine a
// still can give up (after its fixed 3 s) before that: asked again then.
std::map<std::string, std::string> still(VistrelProcess& v, const std::string& request) {
  std::map<std::string, std::string> reply;
  for (int i = 1; i <= 5 && (i == 1 || reply["error"] == "viewport_no_frame"); ++i) {
    reply = members(v.request("{\"id\":" + std::to_string(i) + "," + request + "}"));
  }
  return reply;
}

TEST_F(X11CaptureTest, FrameAnswersJpegsOfTheSceneAtTheExpectedSizes) {
  auto fake = studio({});
  VistrelProcess v(VISTREL_PATH, xvfb_.display(), home_.string());
  struct Case {
    const char* request;
    int w, h;
    // One colour, or two: the scene, the bar moving over it, or their
    // blend along the bar's edges.
    std::vector<std::pair<std::pair<int, int>, std::vector<uint32_t>>> colours;
  } cases[] = {
      // The logged 1340 x 776 viewport, fitted into 1280 x 800: the scene
      // (or its moving bar) from corner to corner, no panel colour.
      {R"("op":"frame")",
       1280,
       740,
       {{{2, 60}, {0x203050, 0xe0a020}},
        {{1277, 737}, {0x203050, 0xe0a020}},
        {{640, 400}, {0x203050, 0xe0a020}}}},
      {R"("op":"frame","area":"window","quality":"hd")",
       1600,
       1000,
       {{{100, 30}, {0x505050}}, {{1500, 500}, {0x3a3a3a}}, {{100, 950}, {0x202020}}}},
      {R"("op":"frame","area":"window")", 1280, 800, {{{80, 24}, {0x505050}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto reply = still(v, c.request);
    ASSERT_EQ(reply.count("jpeg"), 1u) << reply["error"];
    EXPECT_EQ(reply["width"], std::to_string(c.w));
    EXPECT_EQ(reply["height"], std::to_string(c.h));
    DecodedJpeg d = decodeJpeg(unbase64(reply["jpeg"]));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
    EXPECT_TRUE(d.baseline);
    EXPECT_EQ(d.subsampling, TJSAMP_420);
    for (const auto& [at, allowed] : c.colours) {
      uint32_t got = d.at(at.first, at.second);
      const bool ok = allowed.size() == 2 ? nearBlend(got, allowed[0], allowed[1], 10)
                                          : near(got, allowed[0], 10);
      EXPECT_TRUE(ok) << at.first << "," << at.second << ": " << std::hex << got;
    }
  }
  v.process().closeStdin();
  EXPECT_EQ(v.process().wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(v.process().stderrText().find("capture: started"), std::string::npos);
}

TEST_F(X11CaptureTest, RecordWritesPrivateH264FilesOfThirtyPicturesASecond) {
  auto fake = studio({});
  auto tmp = privateScratch("tmp");
  VistrelProcess v(VISTREL_PATH, xvfb_.display(), home_.string(), {{"TMPDIR", tmp.string()}});
  for (const char* refused : {R"({"id":1,"op":"record","seconds":0})",
                              R"({"id":1,"op":"record","seconds":31,"area":"window"})"}) {
    EXPECT_EQ(v.request(refused), R"({"id":1,"error":"viewport_bad_request"})");
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(v.process().stderrText().find("capture: started"), std::string::npos)
      << "refused before any capture";

  struct Case {
    const char* request;
    int seconds, w, h;
  } cases[] = {
      {R"("op":"record","seconds":2,"quality":"hd")", 2, 1340, 776},
      {R"("op":"record","seconds":1,"area":"window")", 1, 1280, 800},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto reply = members(v.request("{\"id\":" + std::to_string(++id) + "," + c.request + "}",
                                   std::chrono::seconds(60)));
    ASSERT_EQ(reply.count("path"), 1u) << reply["error"];
    std::string path = reply["path"];
    EXPECT_EQ(path.rfind(tmp.string() + "/vistrel-", 0), 0u) << path;
    EXPECT_EQ(path.size(), tmp.string().size() + 1 + 8 + 16 + 4);
    EXPECT_EQ(reply["width"], std::to_string(c.w));
    EXPECT_EQ(reply["height"], std::to_string(c.h));
    EXPECT_EQ(reply["seconds"], std::to_string(c.seconds));
    EXPECT_EQ(reply["bytes"], std::to_string(std::filesystem::file_size(path)));
    EXPECT_EQ(fileMode(path), 0600);
    auto p = probe(path);
    EXPECT_EQ(p["codec_name"], "h264");
    EXPECT_EQ(p["profile"], "High");
    EXPECT_EQ(p["width"], std::to_string(c.w));
    EXPECT_EQ(p["height"], std::to_string(c.h));
    EXPECT_EQ(p["r_frame_rate"], "30/1");
    EXPECT_EQ(p["nb_read_frames"], std::to_string(c.seconds * 30));
    auto boxes = topBoxes(path);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_LT(std::find(boxes.begin(), boxes.end(), "moov"),
              std::find(boxes.begin(), boxes.end(), "mdat"));
  }
  v.process().closeStdin();
  EXPECT_EQ(v.process().wait(std::chrono::seconds(10)), 0);
  std::string log = v.process().stderrText();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(record: 2s 1340x776 \d+ bytes \(software encoder\) in \d+(\.\d+)?s\n)")))
      << log;
}

// A TMPDIR others may enter, as /tmp, is never written into; with no
// private folder to write into either (the cache home is a file here), the
// recording fails and nothing is left.
TEST_F(X11CaptureTest, ARecordingWithNoPrivateFolderFailsAndLeavesNoFile) {
  auto fake = studio({});
  auto tmp = scratch("tmp");
  std::filesystem::permissions(tmp, std::filesystem::perms::all);
  const std::string cache = (home_ / "cache-file").string();
  std::ofstream(cache) << "not a folder";
  VistrelProcess v(VISTREL_PATH, xvfb_.display(), home_.string(),
                   {{"TMPDIR", tmp.string()}, {"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", cache}});
  EXPECT_EQ(v.request(R"({"id":1,"op":"record","seconds":1})", std::chrono::seconds(30)),
            R"({"id":1,"error":"viewport_record_failed"})");
  v.process().closeStdin();
  EXPECT_EQ(v.process().wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(v.process().stderrText().find("record: no private folder for recordings"),
            std::string::npos)
      << v.process().stderrText();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(X11CaptureTest, ARecordingCutByTheEndOfInputLeavesNoFile) {
  auto fake = studio({});
  auto tmp = privateScratch("tmp");
  VistrelProcess v(VISTREL_PATH, xvfb_.display(), home_.string(), {{"TMPDIR", tmp.string()}});
  v.process().write(R"({"id":1,"op":"record","seconds":20})"
                    "\n");
  bool started = false;
  for (int i = 0; i < 100 && !started; ++i) {
    std::this_thread::sleep_for(100ms);
    started = !std::filesystem::is_empty(tmp);
  }
  ASSERT_TRUE(started) << v.process().stderrText();
  v.process().closeStdin();
  EXPECT_EQ(v.process().wait(std::chrono::seconds(10)), 0) << v.process().stderrText();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// Displays of other depths give every window their depth: a 15-bit (5-5-5)
// and a 16-bit (5-6-5) desktop and a 10-bit one (depth 30). Their windows
// are read by their visual's masks and come out in the colours drawn, to
// within what the server's fewer bits keep.
class X11DepthTest : public StudioFixture, public ::testing::WithParamInterface<int> {
 protected:
  X11DepthTest() : StudioFixture("2560x1600x" + std::to_string(GetParam())) {
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
  }
  // How far a channel may be off: 5 or 6 bits keep a colour to within 8.
  int slack() const { return GetParam() < 24 ? 8 : 0; }
};

TEST_P(X11DepthTest, TheStreamGivesTheWindowInTheColoursDrawn) {
  auto fake = studio({});
  native::X11CaptureSource source;
  std::string err;
  auto stream = source.start(fake->windows()[0], 1600, 1000, 30, err);
  ASSERT_TRUE(stream) << err;
  native::ZrFrame f;
  ASSERT_GT(nextFrame(*stream, 0, f), 0);
  EXPECT_EQ(f.width, 1600);
  EXPECT_EQ(f.height, 1000);
  EXPECT_EQ(f.stride, 1600 * 4);
  // Toolbar, explorer, output, the viewport's container and its scene (or
  // the bar moving over it), as in the picture of a 24-bit window.
  const std::pair<std::pair<int, int>, std::vector<uint32_t>> colours[] = {
      {{100, 30}, {0x505050}}, {{1500, 500}, {0x3a3a3a}},           {{100, 950}, {0x202020}},
      {{4, 400}, {0x181818}},  {{1300, 800}, {0x203050, 0xe0a020}},
  };
  for (const auto& [at, allowed] : colours) {
    const uint32_t got = rgbAt(f, at.first, at.second);
    bool ok = false;
    for (uint32_t a : allowed) ok = ok || near(got, a, slack());
    EXPECT_TRUE(ok) << at.first << "," << at.second << ": " << std::hex << got;
  }
  native::zr_frame_release(f);
  stream->stop();
}

TEST_P(X11DepthTest, StillsAndRecordingsShowTheWindow) {
  auto fake = studio({});
  auto tmp = privateScratch("tmp");
  VistrelProcess v(VISTREL_PATH, xvfb_.display(), home_.string(), {{"TMPDIR", tmp.string()}});
  auto window = still(v, R"("op":"frame","area":"window","quality":"hd")");
  ASSERT_EQ(window.count("jpeg"), 1u) << window["error"] << v.process().stderrText();
  DecodedJpeg d = decodeJpeg(unbase64(window["jpeg"]));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.w, 1600);
  for (auto [x, y, colour] : {std::tuple(100, 30, 0x505050u), std::tuple(1500, 500, 0x3a3a3au),
                              std::tuple(100, 950, 0x202020u)}) {
    EXPECT_TRUE(near(d.at(x, y), colour, 10 + slack()))
        << x << "," << y << ": " << std::hex << d.at(x, y);
  }
  auto record =
      members(v.request(R"({"id":9,"op":"record","seconds":1})", std::chrono::seconds(60)));
  ASSERT_EQ(record.count("path"), 1u) << record["error"];
  EXPECT_EQ(probe(record["path"])["nb_read_frames"], "30");
  v.process().closeStdin();
  EXPECT_EQ(v.process().wait(std::chrono::seconds(10)), 0);
}

INSTANTIATE_TEST_SUITE_P(Depths, X11DepthTest, ::testing::Values(15, 16, 30),
                         [](const auto& depth) { return "Depth" + std::to_string(depth.param); });

// An 8-bit desktop's windows have indexed colours: their pixels alone do not
// say which colour they show. Nothing is captured, and the log says why.
class X11IndexedColourTest : public StudioFixture {
 protected:
  X11IndexedColourTest() : StudioFixture("1920x1200x8") {
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
  }
};

TEST_F(X11IndexedColourTest, AWindowOfIndexedColoursIsRefusedNamingItsDepth) {
  auto fake = studio({});
  native::X11CaptureSource source;
  std::string err;
  EXPECT_FALSE(source.start(fake->windows()[0], 1600, 1000, 30, err));
  EXPECT_EQ(err, "window depth 8 cannot be captured: its colours are indexed (PseudoColor)");

  VistrelProcess v(VISTREL_PATH, xvfb_.display(), home_.string());
  EXPECT_EQ(v.request(R"({"id":1,"op":"frame","area":"window"})"),
            R"({"id":1,"error":"viewport_no_frame"})");
  v.process().closeStdin();
  EXPECT_EQ(v.process().wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(v.process().stderrText().find("capture: " + err + " (attempt 1"), std::string::npos)
      << v.process().stderrText();
}

// A server run by another account cannot attach this account's shared
// memory, which only this account may use. The window is read through the
// connection instead, from the first frame on, without asking the server
// again; this account's Studio window is still the one captured.
class X11ServerOfAnotherAccountTest : public StudioFixture {
 protected:
  X11ServerOfAnotherAccountTest()
      : StudioFixture("2560x1600x24",
                      ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt) {
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
  }
};

TEST_F(X11ServerOfAnotherAccountTest, ReadsTheWindowWithoutSharedMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the X server as another user";
  auto fake = studio({});
  native::X11CaptureSource::Stats stats;
  native::X11CaptureSource source(&stats);
  std::string err;
  auto stream = source.start(fake->windows()[0], 1600, 1000, 30, err);
  ASSERT_TRUE(stream) << err;
  native::ZrFrame f;
  int64_t seq = 0;
  for (int i = 0; i < 5; ++i) {
    seq = nextFrame(*stream, seq, f);
    ASSERT_GT(seq, 0) << "frame " << i;
    EXPECT_EQ(rgbAt(f, 100, 30), 0x505050u);
    native::zr_frame_release(f);
  }
  EXPECT_EQ(stats.attaches.load(), 1u) << "the server was asked again";
  stream->stop();

  VistrelProcess v(VISTREL_PATH, xvfb_.display(), home_.string());
  auto window = still(v, R"("op":"frame","area":"window","quality":"hd")");
  ASSERT_EQ(window.count("jpeg"), 1u) << window["error"] << v.process().stderrText();
  EXPECT_TRUE(near(decodeJpeg(unbase64(window["jpeg"])).at(100, 30), 0x505050, 10));
  v.process().closeStdin();
  EXPECT_EQ(v.process().wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace kelvane::vistrel
