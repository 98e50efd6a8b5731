// The capture program driver against the scripted fake program.
#include "host/studio/native_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "async_test_runner.h"
#include "host/foundation/process_hygiene.h"
#include "test_temp_folder.h"
#include "wait_scale.h"

namespace kelvane::host::studio {
namespace {

namespace asio = boost::asio;
using core::JSON;
using foundation::BootClock;
using foundation::testing::AsyncTestRunner;
using foundation::testing::exists;
using foundation::testing::readFile;
using foundation::testing::TempFolder;
using foundation::testing::writeFile;
using kelvane::testing::scaled;
using namespace std::chrono_literals;

// The restart clock, moved by hand.
class ManualClock {
 public:
  // Atomic, so the test thread can move the clock while the driver reads it through
  // `Options::now`.
  void set(std::chrono::milliseconds at) { at_ = at.count(); }
  // Starts at the epoch, and so does the restart time the driver takes at creation, so the first
  // request is never refused.
  BootClock::time_point now() const {
    return BootClock::time_point(std::chrono::milliseconds(at_.load()));
  }

 private:
  std::atomic<std::int64_t> at_{0};
};

// The fake program behind a small launcher that gives it its script and
// journal and counts its starts. Its temporary folder is the driver's to
// give: the launcher leaves TMPDIR as the driver set it.
class FakeProgram {
 public:
  // An empty script is written at once, so the program finds one even when a test never scripts
  // it.
  FakeProgram() {
    std::filesystem::create_directory(folder());
    ::chmod(folder().c_str(), 0700);
    script(JSON::object());
  }

  std::string folder() const { return temp_ / "tmp"; }
  std::string command() const { return temp_ / "vistrel"; }
  // Until this runs the command does not exist, which is how a failed start is tested. Each start
  // appends one line to "starts" before the exec.
  void install() const {
    std::ofstream out(command());
    out << "#!/bin/sh\n"
        << "echo started >> '" << (temp_ / "starts") << "'\n"
        << "FAKE_VISTREL_SCRIPT='" << (temp_ / "script.json") << "' FAKE_VISTREL_JOURNAL='"
        << (temp_ / "journal") << "' exec '" << FAKE_VISTREL_PATH << "'\n";
    out.close();
    ::chmod(command().c_str(), 0755);
  }
  // May be rewritten between starts, as the restart test does to change how the next program
  // behaves.
  void script(const JSON& s) const { writeFile(temp_ / "script.json", s.encoded()); }

  std::vector<std::string> journal() const { return lines(temp_ / "journal"); }
  int starts() const { return static_cast<int>(lines(temp_ / "starts").size()); }
  // Waits (bounded) until the program has received `count` lines.
  bool received(std::size_t count) const {
    const auto until = std::chrono::steady_clock::now() + scaled(5s);
    while (journal().size() < count) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Empty once the driver has read and deleted what the program wrote.
  std::vector<std::string> recordings() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder()))
      out.push_back(e.path().filename().string());
    return out;
  }
  const TempFolder& temp() const { return temp_; }

 private:
  static std::vector<std::string> lines(const std::string& path) {
    std::istringstream in(readFile(path));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempFolder temp_;
};

class NativeViewTest : public ::testing::Test {
 protected:
  // As in the host: a program that went away must not end us on a write.
  static void SetUpTestSuite() { foundation::ignoreSigpipe(); }

  // Limits shortened to scaled 5 s and the manual clock wired in; `adjust` runs last, so a test
  // can override any of these.
  std::shared_ptr<NativeView> makeView(std::function<void(NativeView::Options&)> adjust = {}) {
    NativeView::Options o;
    o.command = fake_.command();
    o.temporaryFolder = fake_.folder();
    o.requestLimit = scaled(5s);
    o.recordMargin = scaled(5s);
    o.now = [this] { return clock_.now(); };
    if (adjust) adjust(o);
    return NativeView::create(runner_.executor(), std::move(o));
  }

  // The outcome of one call: "ok" or its error code.
  template <typename T>
  std::string outcome(asio::awaitable<T> call) {
    // Bounded at scaled 20 s. Only a ViewError becomes a code; any other exception leaves the
    // test.
    try {
      runner_.run(std::move(call), scaled(20s));
      return "ok";
    } catch (const ViewError& e) {
      return e.code();
    }
  }

  // Waits (bounded) until the program answers a warm request. A program's
  // start on a busy machine may take longer than a short request limit; a
  // time-out keeps the program, so a later request reaches it once it runs.
  // Tests that time a request to a running program start it this way.
  bool answering(NativeView& view) {
    // Retries `warm` every 10 ms for up to scaled 20 s, so a slow first start does not fail
    // against a short request limit.
    const auto until = std::chrono::steady_clock::now() + scaled(20s);
    while (outcome(view.warm()) != "ok") {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Starts a call and hands back its outcome later.
  template <typename T>
  std::future<std::string> start(asio::awaitable<T> call) {
    // Spawned on the runner's context without waiting. The handler drops any value and turns the
    // exception into "ok", a ViewError code or "other failure", and the future lets the test wait
    // with its own bound.
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    asio::co_spawn(runner_.io(), std::move(call), [done](std::exception_ptr e, auto...) {
      if (!e) return done->set_value("ok");
      try {
        std::rethrow_exception(e);
      } catch (const ViewError& v) {
        done->set_value(v.code());
      } catch (...) {
        done->set_value("other failure");
      }
    });
    return result;
  }

  // `runner_` is declared last, so it is destroyed first, before the clock that views' `now` reads
  // and the folder the program uses.
  ManualClock clock_;
  FakeProgram fake_;
  AsyncTestRunner runner_;
};

// With the empty script the fake gives its default answers. Ids count from 1 in call order, so the
// recording, the eighth request, names "request 8".
TEST_F(NativeViewTest, EveryRequestLineAndItsAnswer) {
  fake_.install();
  auto view = makeView();
  EXPECT_EQ(runner_.run(view->target(std::nullopt)), (ViewTarget{true, false}));
  // Passed through unchanged as "ice_servers".
  JSON ice = JSON::array({JSON{{"urls", JSON::array({"stun:127.0.0.1:3478"})}}});
  ViewAnswer answer =
      runner_.run(view->offer("v=0\r\n", 24, ViewQuality::hd, ViewPlayout::short_, ice));
  EXPECT_EQ(answer.sdp, "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n");
  // The fake's peer name is 16 characters.
  EXPECT_EQ(answer.peer.size(), 16u);
  EXPECT_EQ(answer.profile, "baseline");
  EXPECT_EQ(answer.fps, 24);
  EXPECT_EQ(answer.minKbps, 300);
  EXPECT_EQ(answer.maxKbps, 4000);
  runner_.run(view->closePeer(answer.peer));
  EXPECT_EQ(runner_.run(view->editor("Place1", "")), "1234/56");
  EXPECT_TRUE(runner_.run(view->editorGone("1234/56")));
  EXPECT_FALSE(runner_.run(view->minimized(std::string("Place1"))));
  // The fake's still, returned byte for byte.
  EXPECT_EQ(runner_.run(view->frame(ViewQuality::standard, ViewArea::window)),
            (std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J',  'F',
                                       'I',  'F',  0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
                                       0x00, 0x01, 0x00, 0x00, 0xff, 0xd9}));
  auto recording = runner_.run(view->record(2, ViewQuality::hd, ViewArea::view));
  EXPECT_EQ(std::string(recording.begin(), recording.end()), "recording of request 8");
  EXPECT_TRUE(fake_.recordings().empty()) << "the recording is deleted once read";
  runner_.run(view->warm());

  // Request fields appear in alphabetical order; a missing title is written as null, and `warm`
  // carries only id and op.
  EXPECT_EQ(fake_.journal(),
            (std::vector<std::string>{
                R"({"id":1,"op":"target","title":null})",
                R"({"fps":24,"ice_servers":[{"urls":["stun:127.0.0.1:3478"]}],"id":2,"op":"offer",)"
                R"("playout":"short","quality":"hd","sdp":"v=0\r\n"})",
                R"({"id":3,"op":"close","peer":")" + answer.peer + R"("})",
                R"({"editor":"","id":4,"op":"editor","title":"Place1"})",
                R"({"editor":"1234/56","id":5,"op":"editor-gone"})",
                R"({"id":6,"op":"minimized","title":"Place1"})",
                R"({"area":"window","id":7,"op":"frame","quality":"standard"})",
                R"({"area":"view","id":8,"op":"record","quality":"hd","seconds":2})",
                R"({"id":9,"op":"warm"})",
            }));
  // Nine requests, one program: answers keep it running.
  EXPECT_EQ(fake_.starts(), 1);
}

TEST_F(NativeViewTest, AnswersAreMatchedByIdAndErrorsNormalised) {
  // Each op gets its own scripted error or id so that every normalisation case has its own
  // request.
  fake_.script(JSON::parse(R"({"noise":true,"ops":{
    "target":{"error":"not_ready"},
    "minimized":{"error":"viewport_minimized"},
    "editor":{"error":"Viewport_Bad"},
    "frame":{"error":"oops"},
    "offer":{"error":5},
    "warm":{"error":5},
    "editor-gone":{"id":"double"},
    "close":{"id":"string"}}})"));
  fake_.install();
  // Answers come from a running program; the time-out waits it out.
  auto view = makeView([](NativeView::Options& o) { o.requestLimit = scaled(1500ms); });
  ASSERT_TRUE(answering(*view));
  struct Case {
    const char* name;
    std::function<std::string()> call;
    const char* want;
  } cases[] = {
      {"not_ready passes", [&] { return outcome(view->target(std::nullopt)); }, "not_ready"},
      {"a viewport code passes", [&] { return outcome(view->minimized(std::nullopt)); },
       "viewport_minimized"},
      {"capitals", [&] { return outcome(view->editor("T", "")); }, "viewport_unavailable"},
      {"no prefix", [&] { return outcome(view->frame(ViewQuality::hd, ViewArea::view)); },
       "viewport_unavailable"},
      {"a numeric error is no error, but the answer is missing",
       [&] {
         return outcome(
             view->offer("v=0", 30, ViewQuality::hd, ViewPlayout::adaptive, JSON::array()));
       },
       "viewport_unavailable"},
      {"a numeric error on warm is a plain answer", [&] { return outcome(view->warm()); }, "ok"},
      {"an id written N.0 matches request N", [&] { return outcome(view->editorGone("k")); }, "ok"},
      {"an id written as text matches nothing", [&] { return outcome(view->closePeer("p")); },
       "viewport_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
  // Neither error answers nor the time-out of "close" stop the program.
  EXPECT_EQ(fake_.starts(), 1) << "error answers and time-outs keep the program";
}

TEST_F(NativeViewTest, RestartsWaitOneFiveThenThirtySecondsUntilAnAnswer) {
  // The program ends on its first request, so each start fails its one request through the exit
  // and notes one failure.
  fake_.script(JSON::parse(R"({"exitOnRequest":1})"));
  fake_.install();
  auto view = makeView();
  // (moment, started by then, outcome)
  struct Step {
    std::chrono::milliseconds at;
    int starts;
  } steps[] = {
      {0ms, 1},                    // the first request starts at once
      {999ms, 1},   {1000ms, 2},   // then 1 s
      {5999ms, 2},  {6000ms, 3},   // then 5 s
      {35999ms, 3}, {36000ms, 4},  // then 30 s
      {65999ms, 4}, {66000ms, 5},  // and 30 s again
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    clock_.set(s.at);
    EXPECT_EQ(outcome(view->warm()), "viewport_unavailable");
    EXPECT_EQ(fake_.starts(), s.starts);
  }
  // One answer puts the wait back to 1 s: this program answers once, then
  // ends on its second request.
  fake_.script(JSON::parse(R"({"exitOnRequest":2})"));
  clock_.set(96000ms);
  // At 96000 ms the sixth program answers, which resets the failure count; its second request ends
  // it, so the next start is again 1 s later, at 97000 ms.
  EXPECT_EQ(outcome(view->warm()), "ok");
  EXPECT_EQ(outcome(view->warm()), "viewport_unavailable");
  clock_.set(96999ms);
  EXPECT_EQ(outcome(view->warm()), "viewport_unavailable");
  EXPECT_EQ(fake_.starts(), 6);
  clock_.set(97000ms);
  EXPECT_EQ(outcome(view->warm()), "ok");
  EXPECT_EQ(fake_.starts(), 7);

  // Requests refused during a wait use up no id.
  auto journal = fake_.journal();
  // Eight lines: five from the failing starts, then ok, exit and ok. Refused requests fail before
  // an id is drawn, so the ids run 1 to 8 without gaps.
  ASSERT_EQ(journal.size(), 8u);
  for (std::size_t i = 0; i < journal.size(); ++i)
    EXPECT_EQ(journal[i], R"({"id":)" + std::to_string(i + 1) + R"(,"op":"warm"})");
}

TEST_F(NativeViewTest, AFailedStartWaitsToo) {
  auto view = makeView();  // nothing installed yet
  // A start that cannot launch counts as a failure too, so the next try waits 1 s.
  EXPECT_EQ(outcome(view->warm()), "viewport_unavailable");
  fake_.install();
  clock_.set(999ms);
  EXPECT_EQ(outcome(view->warm()), "viewport_unavailable");
  EXPECT_EQ(fake_.starts(), 0);
  clock_.set(1000ms);
  EXPECT_EQ(outcome(view->warm()), "ok");
  // Id 1 here also shows that the failed start used up no id.
  EXPECT_EQ(fake_.journal(), (std::vector<std::string>{R"({"id":1,"op":"warm"})"}));
}

TEST_F(NativeViewTest, AnExitFailsEveryWaitingRequestAtOnce) {
  // The two silent ops leave their requests open; the third request ends the program, which fails
  // all three.
  fake_.script(JSON::parse(R"({"exitOnRequest":3,"ops":{
    "target":{"silent":true},"minimized":{"silent":true}}})"));
  fake_.install();
  // A 60 s limit, so only the exit can end these calls within the 20 s waits below.
  auto view = makeView([](NativeView::Options& o) { o.requestLimit = 60s; });
  auto first = start(view->target(std::nullopt));
  // Waiting for each line fixes the order, so the request the program exits on is the third.
  ASSERT_TRUE(fake_.received(1));
  auto second = start(view->minimized(std::nullopt));
  ASSERT_TRUE(fake_.received(2));
  auto third = start(view->warm());
  for (auto* f : {&first, &second, &third}) {
    ASSERT_EQ(f->wait_for(scaled(20s)), std::future_status::ready)
        << "failed by the exit, not by a timer";
    EXPECT_EQ(f->get(), "viewport_unavailable");
  }
}

TEST_F(NativeViewTest, ATimeOutKeepsTheProgram) {
  fake_.script(JSON::parse(R"({"ops":{"target":{"silent":true}}})"));
  fake_.install();
  // Answers come from a running program; the time-out waits it out.
  auto view = makeView([](NativeView::Options& o) { o.requestLimit = scaled(1500ms); });
  ASSERT_TRUE(answering(*view));
  // The time limit ends only this request; the program keeps running and answers the next.
  EXPECT_EQ(outcome(view->target(std::nullopt)), "viewport_unavailable");
  EXPECT_EQ(outcome(view->warm()), "ok");
  EXPECT_EQ(fake_.starts(), 1);
}

TEST_F(NativeViewTest, RecordingsOutsideTheProgramsFolderAreRefusedAndLeftAlone) {
  // A file named like a recording, but outside the folder the program was given.
  const std::string outside = fake_.temp() / "vistrel-AAAAAAAAAAAAAAAA.mp4";
  writeFile(outside, "not ours to delete");
  fake_.script(JSON{{"ops", JSON{{"record", JSON{{"path", outside}}}}}});
  fake_.install();
  auto view = makeView();
  // The answer names a path outside `temporaryFolder`, so the default reader refuses it and leaves
  // the file where it is.
  EXPECT_EQ(outcome(view->record(1, ViewQuality::standard, ViewArea::view)),
            "viewport_unavailable");
  EXPECT_EQ(readFile(outside), "not ours to delete");
}

TEST_F(NativeViewTest, ALateRecordingIsDeletedWhenItsAnswerComes) {
  // The recording is there from the start, so its deletion is what the test
  // waits for, however late the answer comes on a busy machine.
  const std::string recording = fake_.folder() + "/vistrel-AAAAAAAAAAAAAAAA.mp4";
  writeFile(recording, "recorded");
  fake_.script(JSON{{"ops", JSON{{"record", JSON{{"delayMs", 500}, {"path", recording}}}}}});
  fake_.install();
  // Zero seconds plus a 100 ms margin gives a 100 ms limit, well under the fake's 500 ms delay.
  // The expired request's id is remembered, and the late answer's path is deleted.
  auto view = makeView([](NativeView::Options& o) { o.recordMargin = 100ms; });
  EXPECT_EQ(outcome(view->record(0, ViewQuality::standard, ViewArea::view)),
            "viewport_unavailable");
  const auto until = std::chrono::steady_clock::now() + scaled(10s);
  // Polls until the file is gone, up to scaled 10 s.
  while (std::filesystem::exists(recording) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(recording));
  // The late answer did not end the program.
  EXPECT_EQ(outcome(view->warm()), "ok");
}

// Written where the driver reads it whatever this process's own TMPDIR:
// the program is started with the driver's folder as its TMPDIR.
TEST_F(NativeViewTest, TheProgramWritesItsRecordingsInTheDriversFolder) {
  fake_.install();
  auto view = makeView();
  // The first request, so the fake names it "request 1".
  auto recording = runner_.run(view->record(1, ViewQuality::standard, ViewArea::view));
  EXPECT_EQ(std::string(recording.begin(), recording.end()), "recording of request 1");
  EXPECT_TRUE(fake_.recordings().empty()) << "the recording is deleted once read";
}

TEST_F(NativeViewTest, ARecordingWhoseCallerWentAwayIsDeletedWhenItsAnswerComes) {
  const std::string recording = fake_.folder() + "/vistrel-AAAAAAAAAAAAAAAA.mp4";
  writeFile(recording, "recorded");
  fake_.script(JSON{{"ops", JSON{{"record", JSON{{"delayMs", 300}, {"path", recording}}}}}});
  fake_.install();
  auto view = makeView();
  ASSERT_TRUE(answering(*view));
  // Counted after warming, so the wait below is for the record line alone.
  const std::size_t sent = fake_.journal().size();
  // Asked for and given up from one strand, as a caller's own task does.
  auto caller = asio::make_strand(runner_.io());
  asio::cancellation_signal cancel;
  std::promise<void> ended;
  // The cancellation slot is bound to the spawned call, so emitting the signal cancels the
  // driver's wait for its answer.
  asio::co_spawn(caller, view->record(0, ViewQuality::standard, ViewArea::view),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&ended](std::exception_ptr, auto...) { ended.set_value(); }));
  ASSERT_TRUE(fake_.received(sent + 1));
  // Emitted on the caller's strand, where the call runs, since an Asio cancellation signal is not
  // meant to be used from two threads at once. The cancelled request is still pending and records,
  // so its id is remembered before it ends.
  asio::post(caller, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended.get_future().wait_for(scaled(10s)), std::future_status::ready);
  const auto until = std::chrono::steady_clock::now() + scaled(10s);
  // The 300 ms answer comes after the cancel and must delete the file.
  while (std::filesystem::exists(recording) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(recording));
}

TEST_F(NativeViewTest, AnOverlongLineEndsTheProgram) {
  // One character over the 8192-byte limit, so the program is ended and the request fails with it.
  fake_.script(JSON::parse(R"({"ops":{"target":{"hugeLine":8193}}})"));
  fake_.install();
  auto view = makeView([](NativeView::Options& o) { o.lineLimit = 8192; });
  EXPECT_EQ(outcome(view->target(std::nullopt)), "viewport_unavailable");
  // The exit counted as the first failure, so a new program may start 1 s later.
  clock_.set(1000ms);
  EXPECT_EQ(outcome(view->warm()), "ok");
  EXPECT_EQ(fake_.starts(), 2);
}

TEST_F(NativeViewTest, ShutdownLeavesWaitingRequestsToTheirOwnTimeLimits) {
  // A silent target stays open across the shutdown below.
  fake_.script(JSON::parse(R"({"ops":{"target":{"silent":true}}})"));
  fake_.install();
  const auto limit = scaled(1s);
  auto view = makeView([&](NativeView::Options& o) { o.requestLimit = limit; });
  ASSERT_TRUE(answering(*view));
  const std::size_t before = fake_.journal().size();
  auto began = std::chrono::steady_clock::now();
  auto waiting = start(view->target(std::nullopt));
  ASSERT_TRUE(fake_.received(before + 1));
  // Shutdown forgets the program before waiting for it, so its exit is not handled as a failure.
  // Open requests are not failed; no restart wait is set.
  runner_.run(view->shutdown(), scaled(10s));
  ASSERT_EQ(waiting.wait_for(scaled(20s)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "viewport_unavailable");
  // Failed only by its own limit, not by the shutdown.
  EXPECT_GE(std::chrono::steady_clock::now() - began, limit);
  // The next request starts a new program at once: no restart wait (the
  // restart clock stands still), and a new program answers.
  EXPECT_TRUE(answering(*view));
  EXPECT_EQ(fake_.starts(), 2);
}

TEST_F(NativeViewTest, AProgramThatStopsReadingHoldsUpOnlyItsOwnRequests) {
  fake_.script(JSON::parse(R"({"stopReading":true})"));
  fake_.install();
  // No answers come, so each offer ends at its 300 ms limit; ending it also keeps its queued line
  // from being written.
  auto view = makeView([](NativeView::Options& o) { o.requestLimit = 300ms; });
  // Far more than a pipe holds.
  const std::string sdp(256 * 1024, 'v');
  std::vector<std::future<std::string>> offers;
  for (int i = 0; i < 4; ++i)
    offers.push_back(
        start(view->offer(sdp, 30, ViewQuality::hd, ViewPlayout::adaptive, JSON::array())));
  for (auto& f : offers) {
    ASSERT_EQ(f.wait_for(scaled(20s)), std::future_status::ready);
    EXPECT_EQ(f.get(), "viewport_unavailable");
  }
  // The same program still reads nothing, so later requests fail the same way; shutdown is still
  // needed to end it.
  EXPECT_EQ(outcome(view->minimized(std::nullopt)), "viewport_unavailable");
  runner_.run(view->shutdown());
}

TEST_F(NativeViewTest, ShutdownReturnsOnceTheProgramHasEnded) {
  // A program that ignores both the end of its input and SIGTERM: only
  // SIGKILL ends it, after both graces.
  const std::string program = fake_.temp() / "stubborn";
  const std::string pidFile = fake_.temp() / "pid";
  // `exec` keeps the shell's pid, so the file names the sleeping process.
  writeFile(program, "#!/bin/sh\ntrap '' TERM\necho $$ > '" + pidFile + "'\nexec sleep 30\n");
  ::chmod(program.c_str(), 0755);
  auto view = makeView([&](NativeView::Options& o) {
    o.command = program;
    // Both graces short, so SIGKILL comes about 200 ms after the shutdown begins.
    o.stopGrace = {100ms, 100ms};
  });
  auto waiting = start(view->warm());
  pid_t pid = 0;
  const auto until = std::chrono::steady_clock::now() + scaled(5s);
  while (pid == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    const std::string said = readFile(pidFile);
    // Parsed only once the line is complete, so a half-written number is not read.
    if (said.ends_with("\n")) pid = static_cast<pid_t>(std::stol(said));
  }
  ASSERT_NE(pid, 0);
  runner_.run(view->shutdown());
  // Ended and reaped: the host may exit next.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  // The warm request has no program left to answer it; it ends at its own time limit.
  ASSERT_EQ(waiting.wait_for(scaled(20s)), std::future_status::ready);
}

TEST(LocateView, TheNamedProgramOrTheOneBesideTheHost) {
  TempFolder temp;
  const std::string runnable = temp / "runnable";
  const std::string plain = temp / "plain";
  const std::string beside = temp / "vistrel";
  for (const auto& p : {runnable, plain, beside}) writeFile(p, "#!/bin/sh\n");
  ::chmod(runnable.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  ::chmod(beside.c_str(), 0755);
  const std::optional<std::string> folder = temp.path();
  struct Case {
    const char* name;
    core::Environment environment;
    std::optional<std::string> executableFolder;
    std::optional<std::string> want;
  } cases[] = {
      {"named and runnable", {{"KELVANE_VISTREL", runnable}}, folder, runnable},
      {"named but not runnable: nothing else is tried",
       {{"KELVANE_VISTREL", plain}},
       folder,
       std::nullopt},
      {"named empty", {{"KELVANE_VISTREL", ""}}, folder, std::nullopt},
      {"named folder", {{"KELVANE_VISTREL", temp.path()}}, folder, std::nullopt},
      {"beside the host", {}, folder, beside},
      {"host folder unknown", {}, std::nullopt, std::nullopt},
      {"nothing beside the host", {}, std::string("/nonexistent"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locateView(c.environment, c.executableFolder), c.want);
  }
}

TEST_F(NativeViewTest, ARecordingIsReadWithoutHoldingTheCallersStrand) {
  fake_.install();
  auto release = std::make_shared<std::promise<void>>();
  auto reading = std::make_shared<std::promise<void>>();
  auto view = makeView([&](NativeView::Options& o) {
    // Signals once the read has begun, then blocks until released (at most 10 s), so the test can
    // look at the caller's strand meanwhile.
    o.takeRecording = [reading, released = release->get_future().share()](const std::string&) {
      reading->set_value();
      released.wait_for(10s);
      return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    };
  });
  // Asked for from a strand of the caller's own, as the controller does.
  auto caller = asio::make_strand(runner_.io());
  auto recorded = std::make_shared<std::promise<std::vector<std::uint8_t>>>();
  asio::co_spawn(caller, view->record(0, ViewQuality::hd, ViewArea::view),
                 [recorded](std::exception_ptr e, std::vector<std::uint8_t> bytes) {
                   if (e) return recorded->set_exception(e);
                   recorded->set_value(std::move(bytes));
                 });
  ASSERT_EQ(reading->get_future().wait_for(10s), std::future_status::ready);
  auto served = std::make_shared<std::promise<void>>();
  // Served within 2 s only if the read is not running on the caller's strand.
  asio::post(caller, [served] { served->set_value(); });
  const bool free = served->get_future().wait_for(2s) == std::future_status::ready;
  // Released before the check, so the blocked read ends even when the check fails.
  release->set_value();
  EXPECT_TRUE(free) << "the caller's strand waited for the file";
  EXPECT_EQ(recorded->get_future().get(), (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace kelvane::host::studio
