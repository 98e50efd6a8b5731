/*
 * Tests the choice of a game view inside a Studio window, the parsing of framebuffer sizes from
 * log lines, and the Locator that combines both with a live window list. LocatorTest gives each
 * test its own home folder, an injected clock and a FakeWindowAccess, so time-based behaviour
 * moves only when a test calls advance(). refresh() calls tail, resolve and current in that order.
 * Tests then check the resulting Target together with the text that reached the log sink.
 */
#include "locator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_window_access.h"
#include "log.h"

namespace kelvane::vistrel {
namespace {

namespace fs = std::filesystem;

TEST(ChooseView, LoggedSizeFitsCentredElseLargestPlausibleGroup) {
  // Rects are corner pairs, and the expected views are relative to this frame's top left, so the
  // group lies at (100,100)-(1384,860) within it.
  const Rect frame{100, 50, 1700, 1050};  // 1600 x 1000 points
  const Rect group{200, 150, 1484, 910};  // 1284 x 760, 61 % of the window
  // Worked cases: 1280 x 752 in the 1284 x 760 group is centred with margins (1284-1280)/2 = 2 and
  // (760-752)/2 = 4, giving (102,104)-(1382,856). 1300 wide exceeds 1284, so 1280 x 752 wins. 1600
  // x 960 is 96 % of the window and is rejected. 400 x 400 (10 %) counts only when a size fits it.
  // Two 800 x 400 groups beat 400 x 450 and the first is kept. At scale 2 the size and the answer
  // are in pixels, double the points.
  struct Case {
    const char* name;
    std::vector<Rect> groups;
    double scale;
    std::vector<FrameSize> sizes;
    ChosenView want;
  } cases[] = {
      {"logged size centred", {group}, 1, {{1280, 752}}, {{102, 104, 1382, 856}, false, true}},
      {"largest fitting size wins",
       {group},
       1,
       {{1270, 740}, {1280, 752}, {1300, 752}},
       {{102, 104, 1382, 856}, false, true}},
      {"larger than the group: guess",
       {group},
       1,
       {{1300, 752}},
       {{100, 100, 1384, 860}, true, true}},
      {"96 % of the window is ignored", {{100, 50, 1700, 1010}}, 1, {}, {}},
      {"10 % without a size is not found", {{100, 50, 500, 450}}, 1, {}, {}},
      {"10 % with a fitting size",
       {{100, 50, 500, 450}},
       1,
       {{396, 400}},
       {{2, 0, 398, 400}, false, true}},
      {"largest guess, ties keep the first",
       {{100, 50, 900, 450}, {100, 500, 900, 900}, {100, 50, 500, 500}},
       1,
       {},
       {{0, 0, 800, 400}, true, true}},
      {"pixels at scale 2", {group}, 2, {{2560, 1504}}, {{204, 208, 2764, 1712}, false, true}},
      {"outside the window", {{2000, 2000, 2400, 2400}}, 1, {{400, 400}}, {}},
  };
  for (const auto& c : cases) {
    ChosenView got = chooseView(c.groups, frame, c.scale, c.sizes);
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
    EXPECT_EQ(got.rect, c.want.rect) << c.name << ": " << got.rect.text();
    EXPECT_EQ(got.guessed, c.want.guessed) << c.name;
  }
}

TEST(FramebufferLine, FirstMatchOfThePattern) {
  EXPECT_EQ(framebufferSize("x Metal: resizing main framebuffer to 1280x752 y"),
            FrameSize(1280, 752));
  // The first occurrence has no digits after "to ", so parsing goes on to the later occurrence and
  // yields 8 x 9.
  EXPECT_EQ(framebufferSize(
                "Metal: resizing main framebuffer to x Metal: resizing main framebuffer to 8x9"),
            FrameSize(8, 9));
  // A truncated size, a lower-case prefix and an overflowing width all give no size.
  EXPECT_FALSE(framebufferSize("Metal: resizing main framebuffer to 1280x"));
  EXPECT_FALSE(framebufferSize("metal: resizing main framebuffer to 1280x752"));
  EXPECT_FALSE(framebufferSize("Metal: resizing main framebuffer to 99999999999x752"));
}

class LocatorTest : public ::testing::Test {
 protected:
  LocatorTest() {
    // The folder name joins the process id and the test name so runs and tests do not share files;
    // anything left from an earlier run is removed before the folders are created.
    home_ = fs::temp_directory_path() /
            ("vistrel-locator-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(logs());
    LocatorOptions o;
    // The Locator is given this clock, so in these tests its intervals move with advance() rather
    // than with the wall clock.
    o.now = [this] { return now_; };
    o.home = home_.string();
    locator_ = std::make_unique<Locator>(fake_, o);
    // Log lines accumulate in log_ so tests can search for target lines and warnings.
    setLogSink([this](const std::string& l) { log_ += l; });
  }
  ~LocatorTest() override {
    // The sink captures this, so it is cleared before the fixture goes away.
    setLogSink({});
    fs::remove_all(home_);
  }
  fs::path logs() const { return home_ / "Library" / "Logs" / "Roblox"; }
  void append(const std::string& file, const std::string& text) {
    // Append mode lets a test write part of a line now and finish it later.
    std::ofstream(logs() / file, std::ios::app) << text;
  }
  void advance(int ms) { now_ += std::chrono::milliseconds(ms); }
  Target refresh() {
    locator_->tail();
    locator_->resolve();
    return locator_->current();
  }

  fs::path home_;
  SteadyTime now_{std::chrono::hours(1)};
  FakeWindowAccess fake_;
  std::unique_ptr<Locator> locator_;
  std::string log_;
};

TEST_F(LocatorTest, TailReadsWholeLinesOnlyAndKeepsTheNewest64Sizes) {
  // The line has no line feed yet, so tail() must not parse 1280x75.
  append("a_Studio_1.log", "Metal: resizing main framebuffer to 1280x75");
  locator_->tail();
  EXPECT_TRUE(locator_->knownSizes().empty()) << "a partial line waits for its line feed";
  // Completing the line yields 1280 x 752, and 48 x 900 on the next line is rejected as too small.
  append("a_Studio_1.log", "2\nMetal: resizing main framebuffer to 48x900\n");
  locator_->tail();
  EXPECT_EQ(locator_->knownSizes(), (std::vector<FrameSize>{{1280, 752}})) << "48x900 is too small";

  // Seventy more sizes make 71 in all. Keeping the newest 64 drops the seven oldest: 1280 x 752
  // and widths 101 to 106. The checks below confirm this by finding 107 but not 106.
  std::string many;
  for (int i = 1; i <= 70; ++i)
    many += "Metal: resizing main framebuffer to " + std::to_string(100 + i) + "x100\n";
  append("b_Studio_2.log", many);
  // This name does not end in .log, so its line is not among the sizes.
  append("not-a-log.txt", "Metal: resizing main framebuffer to 640x480\n");
  advance(3000);  // the folder is listed again
  locator_->tail();
  auto sizes = locator_->knownSizes();
  ASSERT_EQ(sizes.size(), 64u);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), FrameSize(1280, 752)), 0)
      << "the oldest stamp goes first";
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), FrameSize(107, 100)), 1);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), FrameSize(106, 100)), 0);
}

TEST_F(LocatorTest, TitleChoosesOneWindowAndAmbiguityGivesTheZeroTarget) {
  fake_.windows = {studio(1, "Front - Roblox Studio"), studio(2, "Place1 - Roblox Studio"),
                   studio(3, "Place1 copy - Roblox Studio")};
  // Matching ignores case, and only window 3 contains "place1 copy".
  Target t = locator_->setTitle(std::string("PLACE1 COPY"));
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.root, 3u);
  EXPECT_NE(log_.find("target: window 3 (0,0)-(1600,1000)@1x view (0,0)-(0,0) 0x0 minimized=false "
                      "guessed=false"),
            std::string::npos)
      << log_;
  // "place1" matches windows 2 and 3. With two candidates the result is the empty Target, whose
  // zero fields appear in the log.
  EXPECT_EQ(locator_->setTitle(std::string("place1")), Target{});
  EXPECT_NE(
      log_.find(
          "target: window 0 (0,0)-(0,0)@0x view (0,0)-(0,0) 0x0 minimized=false guessed=false"),
      std::string::npos)
      << log_;
  EXPECT_EQ(locator_->setTitle(std::string(" Place1 ")).found, false)
      << "spaces are part of the filter";
  // A title of spaces is not treated as ambiguous: all three windows are eligible and window 1 is
  // chosen.
  EXPECT_EQ(locator_->setTitle(std::string("   ")).root, 1u) << "a blank title follows any window";
}

TEST_F(LocatorTest, KeepsTheChosenWindowAndItsViewWhileMinimized) {
  fake_.windows = {studio(1, "A - Roblox Studio"), studio(2, "B - Roblox Studio")};
  fake_.ax[1] = {1, 0, {{10, 70, 1350, 850}}};
  // No framebuffer size is known yet, so the view comes from the group alone and is marked
  // guessed.
  Target t = locator_->setTitle(std::nullopt);
  ASSERT_EQ(t.root, 1u);
  EXPECT_EQ(t.viewport, 1u);
  EXPECT_TRUE(t.guessed);
  EXPECT_EQ(t.view, (Rect{10, 70, 1360, 920}));

  fake_.windows = {studio(2, "B - Roblox Studio"),
                   studio(1, "A - Roblox Studio")};  // B comes to the front
  fake_.ax[1] = {1, 1, {}};
  advance(5000);
  t = refresh();
  // The window order changed, but the chosen window is kept by its id rather than by being in
  // front.
  EXPECT_EQ(t.root, 1u);
  EXPECT_TRUE(t.minimized);
  EXPECT_EQ(t.view, (Rect{10, 70, 1360, 920})) << "the last located view of the same window";
  EXPECT_NE(log_.find("minimized=true guessed=true"), std::string::npos);
}

TEST_F(LocatorTest, ReexaminesTheWindowOnANewSizeOrAfterItsInterval) {
  fake_.windows = {studio(1, "A - Roblox Studio")};
  fake_.ax[1] = {1, 0, {{100, 100, 1284, 760}}};
  Target t = locator_->setTitle(std::nullopt);
  EXPECT_TRUE(t.guessed);
  int passes = fake_.axCalls;
  // Half a second later, with nothing new, no window-tree pass runs.
  advance(500);
  refresh();
  EXPECT_EQ(fake_.axCalls, passes) << "nothing changed within 5 s";

  append("a_Studio_1.log", "Metal: resizing main framebuffer to 1280x752\n");
  // The new log line is seen only after this advance lets the log folder be listed again. The new
  // size then forces a pass, and 1280 x 752 is centred as in the first chooseView case.
  advance(3000);
  t = refresh();
  EXPECT_EQ(fake_.axCalls, passes + 1) << "a new framebuffer size forces a pass";
  EXPECT_FALSE(t.guessed);
  EXPECT_EQ(t.view, (Rect{102, 104, 1382, 856}));
  EXPECT_EQ(t.width, 1280);

  // The last pass was at 3.5 s. Four seconds later is still within the 5 s interval; 1 ms past 5 s
  // triggers a fresh pass.
  advance(4000);
  refresh();
  EXPECT_EQ(fake_.axCalls, passes + 1);
  advance(1001);
  refresh();
  EXPECT_EQ(fake_.axCalls, passes + 2);

  // A changed window frame forces a pass with no time advanced.
  fake_.windows[0].frame.x = 30;  // moved: at once
  refresh();
  EXPECT_EQ(fake_.axCalls, passes + 3);
}

TEST_F(LocatorTest, WithoutWindowTreeAccessTheWindowHasNoViewportAndSaysSoOnce) {
  fake_.windows = {studio(1, "A - Roblox Studio")};
  fake_.ax[1] = {-1, 1, {{10, 70, 1350, 850}}};
  Target t = locator_->setTitle(std::nullopt);
  advance(1500);
  t = refresh();
  EXPECT_TRUE(t.found);
  EXPECT_EQ(t.viewport, 0u);
  EXPECT_FALSE(t.minimized);
  const std::string warning = "target: Accessibility is not allowed";
  // Across setTitle and the later refresh the warning must appear exactly once, which equal first
  // and last positions confirm.
  EXPECT_EQ(log_.find(warning), log_.rfind(warning)) << log_;
  EXPECT_NE(log_.find(warning), std::string::npos);
}

TEST(StudioWindows, SkipsUntitledAndSmallWindowsAndFiltersCaseInsensitively) {
  FakeWindowAccess fake;
  fake.windows = {studio(1, ""), studio(2, "ÄRGER - Roblox Studio"), studio(3, "Small"),
                  studio(4, "Tiny")};
  // Frames are corner pairs, so window 3 is 319.4 wide and window 4 is 198.9 high. Both are
  // dropped as small, as is the untitled window 1.
  fake.windows[2].frame = {0, 0, 319.4, 500};
  fake.windows[3].frame = {0.5, 0.5, 400, 199.4};
  auto all = studioWindows(fake, std::nullopt);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, 2u);
  // Case folding reaches beyond ASCII: "ärger" finds "ÄRGER".
  EXPECT_EQ(studioWindows(fake, std::string("ärger")).size(), 1u);
  EXPECT_EQ(studioWindows(fake, std::string("other")).size(), 0u);
}

}  // namespace
}  // namespace kelvane::vistrel
