// The program against the fake Studio window under a private Xvfb server.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "fake_studio_launcher.h"
#include "fake_window_manager.h"
#include "native/x11_window_access.h"
#include "request.h"
#include "subprocess.h"
#include "xvfb_server.h"

namespace kelvane::vistrel {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::FakeStudio;
using kelvane::testing::Subprocess;
using kelvane::testing::XvfbServer;
using std::chrono::seconds;

// Builds a fresh directory under the system temp path, named from this process id, the given tag
// and the running test's name, so parallel runs and different tests never share one. Anything left
// there from an earlier run is removed first. It reads the current test's info, so it must be
// called while a test is running.
fs::path scratch(const std::string& what) {
  fs::path p =
      fs::temp_directory_path() / ("vistrel-x11-" + std::to_string(getpid()) + "-" + what + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The vistrel program speaking its line protocol over pipes.
class Vistrel {
 public:
  // An empty display gives DISPLAY an empty optional rather than an empty string. HOME points at
  // the test's scratch home, so whatever the program reads or writes under the home directory
  // stays inside the test.
  Vistrel(const std::string& display, const std::string& home) {
    Subprocess::Options o;
    o.argv = {VISTREL_PATH};
    o.env["DISPLAY"] = display.empty() ? std::optional<std::string>() : display;
    o.env["HOME"] = home;
    process_ = std::make_unique<Subprocess>(o);
  }
  // Sends one request line and waits up to 20 seconds for one reply line. A timeout returns "<no
  // reply>", so a comparison fails with readable text instead of stopping the test.
  std::string request(const std::string& line) {
    process_->write(line + "\n");
    return process_->readLine(seconds(20)).value_or("<no reply>");
  }
  Subprocess& process() { return *process_; }

 private:
  std::unique_ptr<Subprocess> process_;
};

// Each test gets its own Xvfb server and two scratch directories, which the destructor removes.
// xvfb_ is declared first, so it is built before studio() can ask it for a display.
class StudioWindowTest : public ::testing::Test {
 protected:
  StudioWindowTest() : root_(scratch("app")), home_(scratch("home")) {}
  ~StudioWindowTest() override {
    fs::remove_all(root_);
    fs::remove_all(home_);
  }
  // Starts the fake Studio in the scratch app directory, on this test's display and with the
  // scratch home, passing the extra arguments through.
  std::unique_ptr<FakeStudio> studio(const std::vector<std::string>& args) {
    return std::make_unique<FakeStudio>(root_.string(), xvfb_.display(), home_.string(), args);
  }

  XvfbServer xvfb_;
  fs::path root_;
  fs::path home_;
};

TEST_F(StudioWindowTest, TargetFindsTheWindowAndItsViewport) {
  // The expected sizes follow from the view rectangles: (1350-10, 848-72) gives 1340x776, and
  // (1360-0, 860-60) gives 1360x800.
  struct Case {
    std::vector<std::string> args;
    const char* view;  // in the log line
    int width, height;
    bool guessed;
  } cases[] = {
      // The logged size sits centred in the viewport child: (8, 68) + (2, 4).
      {{}, "(10,72)-(1350,848)", 1340, 776, false},
      // Without a log the largest plausible child, the central container, is the guess.
      {{"--no-log"}, "(0,60)-(1360,860)", 1360, 800, true},
  };
  for (const auto& c : cases) {
    // The first case leaves state under Library in the home directory. Clearing it keeps the
    // --no-log case from finding it, so that case really has to guess.
    fs::remove_all(home_ / "Library");
    auto fake = studio(c.args);
    Vistrel v(xvfb_.display(), home_.string());
    // The window id is written in decimal, and the reply is expected to use that same id for both
    // window and viewport.
    std::string id = std::to_string(fake->windows()[0]);
    EXPECT_EQ(v.request(R"({"id":1,"op":"target","title":"place1"})"),
              R"({"found":true,"height":)" + std::to_string(c.height) +
                  R"(,"id":1,"minimized":false,"ok":true,)" + R"("viewport":")" + id +
                  R"(","width":)" + std::to_string(c.width) + R"(,"window":")" + id + "\"}");
    // Closing stdin makes the program exit, so stderr is read only after it ends and holds the
    // whole log.
    v.process().closeStdin();
    EXPECT_EQ(v.process().wait(seconds(10)), 0);
    std::string log = v.process().stderrText();
    // (20,20)-(1620,1020) is the fake window's frame: 1600x1000 placed at 20,20.
    EXPECT_NE(log.find("target: window " + id + " (20,20)-(1620,1020)@1x view " + c.view),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("guessed=") + (c.guessed ? "true" : "false")), std::string::npos)
        << log;
    EXPECT_NE(log.find("x11: display opened=true composite=true shm=true damage=true"),
              std::string::npos)
        << log;
  }
}

// "Place1" matches both titles, so a titled target finds nothing and editor closes nothing. A
// target without a title still finds a window.
TEST_F(StudioWindowTest, AmbiguousTitleFindsNothingAndClosesNothing) {
  auto fake = studio({"--title", "Place1 - Roblox Studio", "--title", "Place1* - Roblox Studio"});
  Vistrel v(xvfb_.display(), home_.string());
  EXPECT_EQ(v.request(R"({"id":1,"op":"target","title":"Place1"})"),
            R"({"found":false,"height":0,"id":1,"minimized":false,"ok":true,"width":0})");
  EXPECT_EQ(v.request(R"({"id":2,"op":"editor","title":"Place1"})"),
            R"({"id":2,"error":"viewport_not_found"})");
  EXPECT_EQ(v.request(R"({"id":3,"op":"target"})").find(R"("found":true)") != std::string::npos,
            true);
}

// As the titled target with id 5 shows, "minimize 1" acts on B. A title matches without regard to
// case, so "a - roblox" selects A, which stays unminimized.
TEST_F(StudioWindowTest, MinimizedFollowsTheWindowState) {
  auto fake = studio({"--title", "A - Roblox Studio", "--title", "B - Roblox Studio"});
  Vistrel v(xvfb_.display(), home_.string());
  EXPECT_EQ(v.request(R"({"id":1,"op":"minimized"})"), R"({"id":1,"minimized":false})");
  ASSERT_EQ(fake->command("minimize 1"), "ok");
  EXPECT_EQ(v.request(R"({"id":2,"op":"minimized"})"), R"({"id":2,"minimized":true})");
  EXPECT_EQ(v.request(R"({"id":3,"op":"minimized","title":"a - roblox"})"),
            R"({"id":3,"minimized":false})");
  EXPECT_EQ(v.request(R"({"id":4,"op":"minimized","title":"Nothing"})"),
            R"({"id":4,"error":"viewport_not_found"})");
  std::string t = v.request(R"({"id":5,"op":"target","title":"B - Roblox"})");
  EXPECT_NE(t.find(R"("minimized":true)"), std::string::npos) << t;
  ASSERT_EQ(fake->command("restore 1"), "ok");
  EXPECT_EQ(v.request(R"({"id":6,"op":"minimized"})"), R"({"id":6,"minimized":false})");
}

// Under a manager that marks minimized windows hidden, a window on another
// workspace or shaded is Iconic too, yet not minimized (a shaded one even
// when marked hidden as well, until its frame goes for a minimize); without
// such a manager Iconic is the mark, while the window is not viewable. A
// window that is only off screen keeps its viewport candidates, so the
// viewport stays known.
TEST_F(StudioWindowTest, MinimizedIsTheManagersHiddenMarkWhereItHasOne) {
  using Shown = FakeWindowManager::Shown;
  const FakeWindowManager::Options none{false, true, false};
  const FakeWindowManager::Options manager{};
  const FakeWindowManager::Options framing{true, true, true};
  struct Row {
    const char* what;
    FakeWindowManager::Options manager;
    Shown shown;
    bool minimized;
  } rows[] = {
      {"no manager, minimized by the client", none, Shown::kMinimized, true},
      {"no manager, Iconic alone", none, Shown::kElsewhere, true},
      {"no manager, a hidden mark left on a normal window", none, Shown::kStaleHidden, false},
      {"no manager, an Iconic mark left on a mapped window", none, Shown::kStaleIconic, false},
      {"manager, another workspace", manager, Shown::kElsewhere, false},
      {"manager, minimized", manager, Shown::kMinimized, true},
      {"manager, shaded and marked hidden", manager, Shown::kShaded, false},
      {"manager, shaded and then minimized", manager, Shown::kShadedMinimized, true},
      {"manager, shaded on another workspace", manager, Shown::kShadedElsewhere, false},
      {"manager, shown", manager, Shown::kNormal, false},
      {"manager without the hidden mark, Iconic", FakeWindowManager::Options{true, false},
       Shown::kElsewhere, true},
      {"manager with frames, another workspace", framing, Shown::kElsewhere, false},
      {"manager with frames, minimized", framing, Shown::kMinimized, true},
      {"manager with frames, shaded and then minimized", framing, Shown::kShadedMinimized, true},
      {"manager with frames, shaded on another workspace", framing, Shown::kShadedElsewhere, false},
  };
  // One fake window serves every row. Each row starts its own manager, scoped to that iteration,
  // so the previous one has ended before the next row runs.
  auto fake = studio({});
  const uint32_t window = fake->windows()[0];
  ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
  native::X11WindowAccess x;
  // Asks about the fake window by pid, title and its known frame, and checks each time that the
  // call succeeds with result 1.
  auto minimized = [&] {
    auto ax = x.axWindow(fake->pid(), "Place1 - Roblox Studio", 20, 20, 1600, 1000, 96);
    EXPECT_EQ(ax.result, 1);
    return ax;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeWindowManager wm(xvfb_.display(), row.manager);
    wm.show(window, row.shown);
    auto ax = minimized();
    EXPECT_EQ(ax.minimized, row.minimized ? 1 : 0);
    if (!row.minimized) {
      // Four groups mean the viewport candidates are still reported while the window is not
      // minimized.
      EXPECT_EQ(ax.groups.size(), 4u) << "the layout is still known";
    }
  }

  // A manager that ends while the window is minimized maps it back and
  // leaves its marks on it: with no manager, the window on screen is not
  // minimized.
  {
    // This manager ends at the closing brace while the window is still minimized.
    FakeWindowManager wm(xvfb_.display(), framing);
    wm.show(window, Shown::kMinimized);
    ASSERT_EQ(minimized().minimized, 1);
  }
  FakeWindowManager noManager(xvfb_.display(), none);
  auto onscreen = [&] {
    auto listed = x.studioWindows(64);
    return !listed.empty() && listed[0].onscreen == 1;
  };
  // The server lets the manager go in its own time.
  for (int i = 0; i < 250 && !onscreen(); ++i) usleep(20000);
  ASSERT_TRUE(onscreen());
  EXPECT_EQ(minimized().minimized, 0);
}

TEST_F(StudioWindowTest, EditorGivesAnIdClosesTheWindowAndEditorGoneSeesIt) {
  auto fake = studio({"--title", "Place1* - Roblox Studio", "--title", "Place2 - Roblox Studio"});
  Vistrel v(xvfb_.display(), home_.string());
  std::string editor = std::to_string(fake->pid()) + "/" + std::to_string(fake->windows()[0]);
  EXPECT_EQ(v.request(R"({"id":1,"op":"editor","title":"Place1"})"),
            R"({"editor":")" + editor + R"(","id":1})");
  EXPECT_EQ(v.request(R"({"id":2,"op":"editor-gone","editor":")" + editor + "\"}"),
            R"({"gone":false,"id":2})");
  EXPECT_EQ(v.request(R"({"id":3,"op":"editor","title":"Place1","editor":")" + editor + "1\"}"),
            R"({"id":3,"error":"viewport_not_found"})");
  EXPECT_EQ(v.request(R"({"id":4,"op":"editor","title":"Place1","editor":")" + editor + "\"}"),
            R"({"editor":")" + editor + R"(","id":4})");
  EXPECT_EQ(fake->nextLine(10000), "closed " + std::to_string(fake->windows()[0]));
  EXPECT_EQ(v.request(R"({"id":5,"op":"editor-gone","editor":")" + editor + "\"}"),
            R"({"gone":true,"id":5})");
  EXPECT_EQ(v.request(R"({"id":6,"op":"editor","title":"Place1"})"),
            R"({"id":6,"error":"viewport_not_found"})");
  // The other editor is untouched.
  EXPECT_EQ(v.request(R"({"id":7,"op":"editor","title":"Place2"})").find("\"editor\""), 1u);
}

// Ids 0 to 19 each appear twice, and the ops cycle every four lines. For example, id 0 gets target
// and minimized, and id 1 gets editor and editor-gone.
TEST_F(StudioWindowTest, ConcurrentRequestsAreEachAnsweredOnOneWholeLine) {
  auto fake = studio({});
  Vistrel v(xvfb_.display(), home_.string());
  const char* ops[] = {R"("op":"target","title":"Place1")", R"("op":"minimized")",
                       R"("op":"editor","title":"Place1")", R"("op":"editor-gone","editor":"1/2")"};
  // Every id twice: both requests are answered.
  std::string lines;
  const int n = 40;
  for (int i = 0; i < n; ++i)
    lines += "{\"id\":" + std::to_string(i / 2) + "," + ops[i % 4] + "}\n";
  // All 40 lines go out in one write, so the program has them all at once.
  v.process().write(lines);
  std::map<int64_t, int> answered;
  for (int i = 0; i < n; ++i) {
    auto line = v.process().readLine(seconds(20));
    ASSERT_TRUE(line) << "reply " << i;
    EXPECT_EQ(line->find("error"), std::string::npos) << *line;
    // Each reply must parse as one object, and its id is counted. The result should be 20 distinct
    // ids, each answered twice.
    ++answered[decodeRequest(*line).id];  // one whole object per line
  }
  EXPECT_EQ(answered.size(), size_t(n / 2));
  for (const auto& [id, count] : answered) EXPECT_EQ(count, 2) << id;
  v.process().closeStdin();
  EXPECT_EQ(v.process().wait(seconds(10)), 0) << v.process().stderrText();
}

TEST_F(StudioWindowTest, UsesTheWindowManagersStackingAndCloseRequest) {
  auto fake = studio({"--title", "A - Roblox Studio", "--title", "B - Roblox Studio"});
  FakeWindowManager wm(xvfb_.display());
  uint32_t a = fake->windows()[0], b = fake->windows()[1];
  ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
  native::X11WindowAccess x;

  auto ids = [&] {
    std::vector<uint32_t> out;
    for (const auto& w : x.studioWindows(64)) out.push_back(w.id);
    return out;
  };
  // Before any stacking list exists, b is listed above a.
  EXPECT_EQ(ids(), (std::vector<uint32_t>{b, a}))
      << "without the list: the server's stacking, top first";
  // The list is given bottom first: {b, a} puts a on top, so a is listed first.
  wm.stacking({b, a});
  EXPECT_EQ(ids(), (std::vector<uint32_t>{a, b}));

  auto listed = x.studioWindows(64);
  EXPECT_EQ(listed[0].pid, fake->pid());
  EXPECT_EQ(listed[0].title, "A - Roblox Studio");
  EXPECT_EQ(listed[0].frame, (native::ZrRect{20, 20, 1600, 1000}));
  EXPECT_EQ(listed[0].onscreen, 1);

  // A name of the wrong type is passed over for the other one.
  wm.setText(b, "_NET_WM_NAME", XCB_ATOM_STRING, "Mistyped");
  listed = x.studioWindows(64);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].title, "B - Roblox Studio");

  // The manager would kill a window that cannot be asked to close: such a
  // window gets no request, so the first one the manager sees is for A.
  auto bare = studio({"--no-close-protocol", "--title", "Bare - Roblox Studio"});
  wm.stacking({bare->windows()[0], b, a});
  EXPECT_EQ(x.closeEditor(bare->pid(), "Bare - Roblox Studio"), 0);
  EXPECT_EQ(x.closeEditor(fake->pid(), "A - Roblox Studio"), 1);
  EXPECT_EQ(wm.closeRequest(), a);
  EXPECT_EQ(x.closeEditor(fake->pid(), "Nothing"), 0);
  // This test process is not a Studio process, so nothing is closed.
  EXPECT_EQ(x.closeEditor(getpid(), "A - Roblox Studio"), 0) << "not a Studio process";
  EXPECT_EQ(x.windowGone(a), 0);
  // A live window reports 0. An id this test never created reports gone, 1.
  EXPECT_EQ(x.windowGone(0x7fffff), 1);

  // The Studio rule is the one given: under one that knows no Studio, the
  // same windows are nobody's.
  native::X11WindowAccess none([](int) { return false; });
  EXPECT_TRUE(none.studioWindows(64).empty());
  EXPECT_EQ(none.closeEditor(fake->pid(), "B - Roblox Studio"), 0);
}

TEST(VistrelProcess, ServesLinesUntilEndOfInput) {
  fs::path home = scratch("home");
  Vistrel v("", home.string());
  // Unreadable lines get no reply; the next line is served.
  v.process().write("\n[]\n{\"id\":\"7\"}\n{\"id\":1}{\"id\":2}\n");
  EXPECT_EQ(v.request(R"({"id":8,"op":"close","peer":"x"})"), R"({"id":8,"ok":true})");
  // "1/0" has a zero window part, and the program answers it as a bad request.
  EXPECT_EQ(v.request(R"({"id":9,"op":"editor-gone","editor":"1/0"})"),
            R"({"id":9,"error":"viewport_bad_request"})");
  // A last line without a line feed is still read (here: found unreadable).
  v.process().write(R"({"id":10)");
  v.process().closeStdin();
  EXPECT_EQ(v.process().wait(seconds(10)), 0);
  std::string log = v.process().stderrText();
  size_t unreadable = 0;
  // Counts every occurrence of the marker. Advancing at by one after each match moves the search
  // past it.
  for (size_t at = 0; (at = log.find("unreadable request: ", at)) != std::string::npos; ++at)
    ++unreadable;
  EXPECT_EQ(unreadable, 5u) << log;
  EXPECT_NE(log.find("stdin closed; exiting"), std::string::npos);
  // Neither close nor editor-gone needs X11, so no x11 line should appear in the log.
  EXPECT_EQ(log.find("x11:"), std::string::npos) << "these ops never start the platform";
  // The log must begin with "vistrel ".
  EXPECT_EQ(log.rfind("vistrel ", 0), 0u);
  fs::remove_all(home);
}

TEST(VistrelProcess, CommandLineUsageAndStatus) {
  struct Case {
    const char* arg;
    int status;
  } cases[] = {{"-help", 0}, {"-bogus", 2}};
  for (const auto& c : cases) {
    Subprocess::Options o;
    o.argv = {VISTREL_PATH, c.arg};
    Subprocess p(o);
    EXPECT_EQ(p.wait(seconds(10)), c.status) << c.arg;
    EXPECT_NE(p.stderrText().find("-selftest"), std::string::npos) << c.arg;
  }
}

}  // namespace
}  // namespace kelvane::vistrel
