// The viewport routes against the real capture program, watching the fake
// Studio window under a private Xvfb server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fake_studio_launcher.h"
#include "host/controller/controller_test_support.h"
#include "host/studio/native_view.h"
#include "xvfb_server.h"

namespace kelvane::host::controller {
namespace {

using namespace testing;
using core::JSON;
using foundation::testing::AsyncTestRunner;
using foundation::testing::TempFolder;
using kelvane::testing::FakeStudio;
using kelvane::testing::XvfbServer;
using namespace std::chrono_literals;

TEST(ViewportWithTheCaptureProgram, WarmsAndTakesAFrameOfTheSessionsWindow) {
  XvfbServer xvfb;
  TempFolder temp;
  const std::string root = temp / "app";
  const std::string home = temp / "home";
  const std::string folder = temp / "tmp";
  // The app root, home and temporary folders are made before the fake Studio and the capture
  // program start.
  for (const auto& d : {root, home, folder}) std::filesystem::create_directory(d);
  ::chmod(folder.c_str(), 0700);
  FakeStudio window(root, xvfb.display(), home, {"--title", "Obby - Roblox Studio"});
  const std::string launcher = temp / "vistrel";
  // A launcher script that runs the capture program with DISPLAY set to the private Xvfb server
  // and HOME set to the test's home, so it captures the fake window on that display.
  std::ofstream(launcher) << "#!/bin/sh\nDISPLAY='" << xvfb.display() << "' HOME='" << home
                          << "' exec '" << VISTREL_PATH << "'\n";
  ::chmod(launcher.c_str(), 0755);

  AsyncTestRunner runner;
  studio::NativeView::Options viewOptions;
  viewOptions.command = launcher;
  viewOptions.temporaryFolder = folder;
  auto view = studio::NativeView::create(runner.executor(), viewOptions);

  auto studioPort = std::make_shared<studio::FakeStudioPort>();
  studio::FakeStudioPort::Editor editor{"studio-1", "42"};
  editor.identity = studio::StudioIdentity{"42", "1818", "1003", "9", "User", {}};
  editor.name = "Obby (placeId: 1818)";
  studioPort->set({editor});
  // The clock never moves in this test, so each request's deadline is 60000 ms past kStart.
  std::atomic<std::int64_t> clock{kStart};
  ControllerOptions options(kToken, "host_test", studioPort, temp / "places", temp / "inputs", view,
                            true);
  options.now = [&clock] { return clock.load(); };
  auto controller = std::make_shared<LocalController>(runner.executor(), std::move(options));
  auto ask = [&](RequestShape shape) {
    shape.deadline = clock + 60000;
    return runner.run(controller->handle(makeRequest(std::move(shape))), 60s);
  };

  const auto connection = openConnection(ask);
  const auto workspace = text(bodyOf(ask({"POST", "/v1/workspaces", cloudWorkspace()})), "id");
  const auto session =
      text(bodyOf(ask({"POST", "/v1/sessions",
                       JSON{{"connection_id", connection}, {"workspace_id", workspace}}})),
           "id");
  ASSERT_FALSE(session.empty());
  const std::string base = "/v1/sessions/" + session + "/viewport/";

  // Warming passes through viewTarget, so a 202 also shows the capture program found the session's
  // window and that it was not minimized.
  const auto warmed = ask({"POST", base + "warm?expected_generation=1"});
  EXPECT_EQ(warmed.status, 202) << bodyOf(warmed).encoded();

  const auto frame = ask({"GET", base + "frame?expected_generation=1"});
  ASSERT_EQ(frame.status, 200) << bodyOf(frame).encoded();
  EXPECT_EQ(frame.headers.at("content-type"), "image/jpeg");
  // The response carries the JPEG as base64 text. A failed decode becomes an empty vector, so the
  // size check below fails cleanly instead of indexing nothing.
  const auto jpeg = core::Base64::decode(frame.body.value_or("")).value_or(core::Bytes{});
  ASSERT_GT(jpeg.size(), 4u);
  // 0xFF 0xD8 is the JPEG start-of-image marker.
  EXPECT_EQ(jpeg[0], 0xff);
  EXPECT_EQ(jpeg[1], 0xd8);
  // Studio's own capture was never needed.
  EXPECT_TRUE(studioPort->calls().empty());
  // The capture program is shut down while the runner and the Xvfb server are still alive. xvfb
  // was declared first, so it is destroyed last.
  runner.run(view->shutdown());
}

}  // namespace
}  // namespace kelvane::host::controller
