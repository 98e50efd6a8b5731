// The capture program driver against the real capture program, watching the
// fake Studio window under a private Xvfb server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fake_studio_launcher.h"
#include "host/foundation/async_test_runner.h"
#include "host/foundation/test_temp_folder.h"
#include "host/studio/native_view.h"
#include "xvfb_server.h"

namespace kelvane::host::studio {
namespace {

using foundation::testing::AsyncTestRunner;
using foundation::testing::TempFolder;
using kelvane::testing::FakeStudio;
using kelvane::testing::XvfbServer;
using namespace std::chrono_literals;

std::string codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ViewError& e) {
    return e.code();
  }
  return "ok";
}

TEST(NativeViewWithTheCaptureProgram, FindsWatchesCapturesAndClosesStudiosEditors) {
  XvfbServer xvfb;
  TempFolder temp;
  const std::string root = temp / "app";
  const std::string home = temp / "home";
  const std::string folder = temp / "tmp";
  for (const auto& d : {root, home, folder}) std::filesystem::create_directory(d);
  ::chmod(folder.c_str(), 0700);
  FakeStudio studio(root, xvfb.display(), home,
                    {"--title", "Place1* - Roblox Studio", "--title", "Place2 - Roblox Studio"});

  // The program inherits the host's environment; the launcher points it at
  // this test's display and home.
  const std::string launcher = temp / "vistrel";
  std::ofstream(launcher) << "#!/bin/sh\nDISPLAY='" << xvfb.display() << "' HOME='" << home
                          << "' TMPDIR='" << folder << "' exec '" << VISTREL_PATH << "'\n";
  ::chmod(launcher.c_str(), 0755);

  AsyncTestRunner runner;
  NativeView::Options options;
  options.command = launcher;
  options.temporaryFolder = folder;
  auto view = NativeView::create(runner.executor(), options);

  runner.run(view->warm(), 30s);
  EXPECT_EQ(runner.run(view->target(std::string("Place1")), 30s), (ViewTarget{true, false}));
  EXPECT_FALSE(runner.run(view->minimized(std::nullopt), 30s));
  ASSERT_EQ(studio.command("minimize 1"), "ok");
  EXPECT_TRUE(runner.run(view->minimized(std::string("Place2")), 30s));
  ASSERT_EQ(studio.command("restore 1"), "ok");
  EXPECT_FALSE(runner.run(view->minimized(std::string("Place2")), 30s));
  runner.run(view->closePeer("nobody"), 30s);

  // A still, and a recording read from the program's folder and then deleted.
  auto still = runner.run(view->frame(ViewQuality::standard, ViewArea::view), 30s);
  ASSERT_GT(still.size(), 4u);
  EXPECT_EQ(still[0], 0xff);
  EXPECT_EQ(still[1], 0xd8);
  auto recording = runner.run(view->record(1, ViewQuality::standard, ViewArea::window), 60s);
  ASSERT_GT(recording.size(), 8u);
  EXPECT_EQ(std::string(recording.begin() + 4, recording.begin() + 8), "ftyp");
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  const std::string editor =
      std::to_string(studio.pid()) + "/" + std::to_string(studio.windows()[0]);
  EXPECT_EQ(runner.run(view->editor("Place1", ""), 30s), editor);
  EXPECT_FALSE(runner.run(view->editorGone(editor), 30s));
  EXPECT_EQ(runner.run(view->editor("Place1", editor), 30s), editor);
  EXPECT_EQ(studio.nextLine(10000), "closed " + std::to_string(studio.windows()[0]));
  EXPECT_TRUE(runner.run(view->editorGone(editor), 30s));
  EXPECT_EQ(codeOf([&] { runner.run(view->editor("No such place", ""), 30s); }),
            "viewport_not_found");
  view->shutdown();
}

}  // namespace
}  // namespace kelvane::host::studio
