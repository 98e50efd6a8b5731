// The capture program driver against the real capture program, watching the
// fake Studio window under a private Xvfb server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "async_test_runner.h"
#include "fake_studio_launcher.h"
#include "host/studio/native_view.h"
#include "private_network.h"
#include "receiver.h"
#include "test_temp_folder.h"
#include "wait_scale.h"
#include "xvfb_server.h"

namespace kelvane::host::studio {

namespace {

using foundation::testing::AsyncTestRunner;
using foundation::testing::TempFolder;
using kelvane::testing::FakeStudio;
using kelvane::testing::scaled;
using kelvane::testing::XvfbServer;
using vistrel::webrtc::Receiver;
using namespace std::chrono_literals;

std::string codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ViewError& e) {
    return e.code();
  }
  return "ok";
}

class NativeViewWithTheCaptureProgram : public ::testing::Test {
 protected:
  NativeViewWithTheCaptureProgram() {
    for (const auto& d : {root_, home_, folder_}) std::filesystem::create_directory(d);
    ::chmod(folder_.c_str(), 0700);
  }
  ~NativeViewWithTheCaptureProgram() override {
    if (view_) runner_.run(view_->shutdown(), call_);
  }

  // The driver of a program that sees this test's display and home.
  NativeView& start() {
    // The program inherits the host's environment; the launcher points it
    // at this test's display and home. Its TMPDIR is the driver's to set.
    const std::string launcher = temp_ / "vistrel";
    std::ofstream(launcher) << "#!/bin/sh\nDISPLAY='" << xvfb_.display() << "' HOME='" << home_
                            << "' exec '" << VISTREL_PATH << "'\n";
    ::chmod(launcher.c_str(), 0755);
    NativeView::Options options;
    options.command = launcher;
    options.temporaryFolder = folder_;
    // The driver's own time limits are tried against a fake program. The
    // real one, on a loaded machine, can take most of them for its start
    // alone (it loads some seventy libraries), so here it has the time an
    // answer may take.
    options.requestLimit = answer_;
    options.recordMargin = answer_;
    view_ = NativeView::create(runner_.executor(), options);
    return *view_;
  }

  // A still or recording the program could not read within its own wait
  // (a loaded machine reads a window slowly) is asked for again, while an
  // answer may still come.
  template <typename Ask>
  auto picture(Ask ask) {
    const auto until = std::chrono::steady_clock::now() + answer_;
    for (;;) {
      try {
        return ask();
      } catch (const ViewError& e) {
        if (e.code() != "viewport_no_frame" || std::chrono::steady_clock::now() >= until) throw;
      }
    }
  }

  // How long the program may take to answer, and the bound on one call
  // through the driver, which has ended by then.
  const std::chrono::milliseconds answer_ = scaled(60s);
  const std::chrono::milliseconds call_ = answer_ + scaled(30s);

  XvfbServer xvfb_;
  TempFolder temp_;
  const std::string root_ = temp_ / "app";
  const std::string home_ = temp_ / "home";
  const std::string folder_ = temp_ / "tmp";
  AsyncTestRunner runner_;
  std::shared_ptr<NativeView> view_;
};

TEST_F(NativeViewWithTheCaptureProgram, FindsWatchesCapturesAndClosesStudiosEditors) {
  FakeStudio studio(root_, xvfb_.display(), home_,
                    {"--title", "Place1* - Roblox Studio", "--title", "Place2 - Roblox Studio"});
  NativeView& view = start();

  runner_.run(view.warm(), call_);
  EXPECT_EQ(runner_.run(view.target(std::string("Place1")), call_), (ViewTarget{true, false}));
  EXPECT_FALSE(runner_.run(view.minimized(std::nullopt), call_));
  ASSERT_EQ(studio.command("minimize 1"), "ok");
  EXPECT_TRUE(runner_.run(view.minimized(std::string("Place2")), call_));
  ASSERT_EQ(studio.command("restore 1"), "ok");
  EXPECT_FALSE(runner_.run(view.minimized(std::string("Place2")), call_));
  runner_.run(view.closePeer("nobody"), call_);

  // A still, and a recording read from the program's folder and then deleted.
  auto still = picture(
      [&] { return runner_.run(view.frame(ViewQuality::standard, ViewArea::view), call_); });
  ASSERT_GT(still.size(), 4u);
  EXPECT_EQ(still[0], 0xff);
  EXPECT_EQ(still[1], 0xd8);
  auto recording = picture(
      [&] { return runner_.run(view.record(1, ViewQuality::standard, ViewArea::window), call_); });
  ASSERT_GT(recording.size(), 8u);
  EXPECT_EQ(std::string(recording.begin() + 4, recording.begin() + 8), "ftyp");
  EXPECT_TRUE(std::filesystem::is_empty(folder_));

  const std::string editor =
      std::to_string(studio.pid()) + "/" + std::to_string(studio.windows()[0]);
  EXPECT_EQ(runner_.run(view.editor("Place1", ""), call_), editor);
  EXPECT_FALSE(runner_.run(view.editorGone(editor), call_));
  EXPECT_EQ(runner_.run(view.editor("Place1", editor), call_), editor);
  EXPECT_EQ(studio.nextLine(static_cast<int>(answer_.count())),
            "closed " + std::to_string(studio.windows()[0]));
  EXPECT_TRUE(runner_.run(view.editorGone(editor), call_));
  EXPECT_EQ(codeOf([&] { runner_.run(view.editor("No such place", ""), call_); }),
            "viewport_not_found");
}

// A viewer's offer answered by the program, its stream received, stills and
// recordings taken meanwhile, and the viewer closed by the host. ICE runs
// only inside the test program's own loopback-only namespace.
TEST_F(NativeViewWithTheCaptureProgram, AnswersAViewersOfferAndClosesTheViewer) {
  REQUIRE_PRIVATE_NETWORK();
  FakeStudio studio(root_, xvfb_.display(), home_, {"--title", "Place1 - Roblox Studio"});
  NativeView& view = start();
  EXPECT_EQ(runner_.run(view.target(std::string("Place1")), call_), (ViewTarget{true, false}));

  std::string error;
  auto rx = Receiver::create({}, error);
  ASSERT_TRUE(rx) << error;
  ViewAnswer answer = runner_.run(
      view.offer(rx->offer(), 30, ViewQuality::hd, ViewPlayout::immediate, core::JSON::array()),
      call_);
  EXPECT_EQ(answer.sdp.rfind("v=0\r\n", 0), 0u) << answer.sdp;
  EXPECT_FALSE(answer.peer.empty());
  EXPECT_EQ(answer.profile, "main");  // the best format the receiver offers
  EXPECT_EQ(answer.fps, 30);
  EXPECT_EQ(answer.minKbps, 150);
  EXPECT_EQ(answer.maxKbps, 8000);
  ASSERT_TRUE(rx->accept(answer.sdp, error)) << error;
  ASSERT_TRUE(rx->waitFor([&] { return rx->stats().frames >= 10; }, scaled(15s)))
      << "frames " << rx->stats().frames << ", " << rx->failure();
  EXPECT_GT(rx->stats().keyframes, 0u);

  // The viewer does not hold up the other requests.
  auto still =
      picture([&] { return runner_.run(view.frame(ViewQuality::hd, ViewArea::view), call_); });
  ASSERT_GT(still.size(), 4u);
  EXPECT_EQ(still[0], 0xff);
  auto recording = picture(
      [&] { return runner_.run(view.record(1, ViewQuality::standard, ViewArea::view), call_); });
  ASSERT_GT(recording.size(), 8u);
  EXPECT_EQ(std::string(recording.begin() + 4, recording.begin() + 8), "ftyp");

  // Closed by the host: the stream stops, and the program stays ready.
  runner_.run(view.closePeer(answer.peer), call_);
  uint64_t seen = rx->stats().frames;
  auto quiet = [&] {
    std::this_thread::sleep_for(400ms);
    const uint64_t now = rx->stats().frames;
    return std::exchange(seen, now) == now;
  };
  bool stopped = false;
  const auto until = std::chrono::steady_clock::now() + scaled(4s);
  while (!stopped && std::chrono::steady_clock::now() < until) stopped = quiet();
  EXPECT_TRUE(stopped) << "pictures still arrive after the viewer was closed";
  rx->close();
  EXPECT_EQ(runner_.run(view.target(std::string("Place1")), call_), (ViewTarget{true, false}));
}

}  // namespace
}  // namespace kelvane::host::studio
