/*
 * Tests the request decoder, reply serialization and JSON string escaping, command-line parsing,
 * the Program's op dispatch, the serve loop and whole-line output, plus the rule that recognises
 * Studio's executable. The Dispatch fixture builds a Program over a fake window list and a fake
 * capture source. Its reply() helper decodes a line, hands the request to Program::handle and
 * serializes the result, so each case compares raw JSON text. The Serve tests instead drive
 * Program::serve and Output::send through real pipes, using Pipe to own the descriptors and drain
 * to collect everything up to end of file.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "fake_capture_source.h"
#include "fake_window_access.h"
#include "json_line.h"
#include "log.h"
#include "program.h"
#include "request.h"

// Case tables name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvane::vistrel {
namespace {

TEST(DecodeRequest, ReadsFieldsByExactThenCaseInsensitiveKeyLastOneWinning) {
  struct Case {
    const char* line;
    Request want;
  } cases[] = {
      {"{}\n", Request{}},
      {R"({"id":7,"op":"target","title":"Place1"})",
       Request{.id = 7, .op = "target", .title = "Place1"}},
      {R"({"ID":3,"Op":"warm"})", Request{.id = 3, .op = "warm"}},
      {R"({"op":"warm","OP":"frame"})", Request{.op = "frame"}},
      {R"({"op":"frame","op":"warm"})", Request{.op = "warm"}},
      {R"({"title":"x","title":null})", Request{}},
      {R"({"title":""})", Request{.title = ""}},
      {R"({"op":"warm","op":null})", Request{.op = "warm"}},
      {R"({"id":-0,"unknown":{"a":[1,2.5,true]},"seconds":30})", Request{.seconds = 30}},
      {"{\"\xC5\xBF\x64p\":\"v=0\"}", Request{.sdp = "v=0"}},  // LONG S folds to s
      {R"({"op":"\u0077arm\ud800"})", Request{.op = "warm\xEF\xBF\xBD"}},
      {"{\"op\":\"w\xFF\"}", Request{.op = "w\xEF\xBF\xBD"}},
      {R"({"ice_servers":[{"urls":["stun:a","stun:b"],"username":"u","credential":"c"},null]})",
       Request{.iceServers = {IceServer{{"stun:a", "stun:b"}, "u", "c"}, IceServer{}}}},
      {R"({"ice_servers":[{"URLS":"turn:a"}]})",
       Request{.iceServers = {IceServer{{"turn:a"}, "", ""}}}},
  };
  // The line is streamed into the failure message so a broken case can be told apart from the
  // others.
  for (const auto& c : cases) {
    EXPECT_EQ(decodeRequest(c.line), c.want) << c.line;
  }
}

// Integers must be bare JSON integers: "7", 7.0 and 1e2 are refused for id, and 2^63 overflows
// int64. Two objects on one line, a trailing comma, a raw tab inside a string and an unclosed
// object all throw JsonError.
TEST(DecodeRequest, RefusesLinesThatAreNotOneWellTypedObject) {
  const char* lines[] = {
      "\n",
      "",
      "[]",
      "\"op\"",
      R"({"id":1}{"id":2})",
      R"({"id":"7"})",
      R"({"id":7.0})",
      R"({"id":1e2})",
      R"({"id":9223372036854775808})",
      R"({"fps":true})",
      R"({"op":7})",
      R"({"title":{}})",
      R"({"ice_servers":{}})",
      R"({"ice_servers":[{"urls":[1]}]})",
      R"({"op":"warm",})",
      "{\"op\":\"a\tb\"}",
      R"({"op":"warm")",
  };
  for (const char* l : lines) {
    EXPECT_THROW(decodeRequest(l), JsonError) << l;
  }
  // -2^63 is the one negative value whose magnitude exceeds INT64_MAX, so it must still decode
  // while +2^63 is refused.
  EXPECT_EQ(decodeRequest(R"({"id":-9223372036854775808})").id, INT64_MIN);
}

TEST(Reply, SortsKeysAndEscapesLikeTheHostExpects) {
  JsonObject ok;
  ok.set("profile", std::string("high"))
      .set("answer", std::string("v=0\r\n<a>&"))
      .set("id", int64_t(7));
  ok.set("fps", int64_t(30))
      .set("max_kbps", int64_t(8000))
      .set("min_kbps", int64_t(150))
      .set("peer", std::string("p"));
  EXPECT_EQ(
      ok.serialize(),
      R"({"answer":"v=0\r\n\u003ca\u003e\u0026","fps":30,"id":7,"max_kbps":8000,"min_kbps":150,)"
      R"("peer":"p","profile":"high"})");
  // The failure reply's expected text has id before error.
  EXPECT_EQ(failReply(7, "viewport_not_found").serialize(),
            R"({"id":7,"error":"viewport_not_found"})");

  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFF"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is no UTF-8
      {std::string("\x01\"\\/\b\f", 6), R"("\u0001\"\\/\b\f")"},
      {"é€😀", "\"é€😀\""},
  };
  for (const auto& c : cases) {
    std::string s;
    appendJsonString(s, c.in);
    EXPECT_EQ(s, c.out);
  }
}

TEST(CommandLine, ParsesOptionsAndEndsOnHelpOrBadOptions) {
  // Both -name=value and -name value are accepted. Parsing stops at the first non-option "rest",
  // so the -bogus after it sets no exit code.
  auto cl = parseCommandLine({"-selftest", "-title=Place2", "-out", "/x", "rest", "-bogus"});
  EXPECT_TRUE(cl.selftest);
  EXPECT_EQ(cl.title, "Place2");
  EXPECT_EQ(cl.out, "/x");
  EXPECT_FALSE(cl.exitCode);

  // No -out: the user's private folder, chosen only when the test runs.
  EXPECT_EQ(parseCommandLine({}).out, std::nullopt);
  EXPECT_EQ(parseCommandLine({}).title, "Baseplate-probe");

  struct Case {
    std::vector<std::string> args;
    int code;
  } ends[] = {{{"-h"}, 0},     {{"-help"}, 0},           {{"-nope"}, 2},
              {{"-title"}, 2}, {{"-selftest=maybe"}, 2}, {{"---x"}, 2}};
  // Each ending carries the usage text: help exits 0, while an unknown option, a missing value, a
  // non-boolean -selftest or a triple dash exits 2.
  for (const auto& c : ends) {
    auto r = parseCommandLine(c.args);
    ASSERT_TRUE(r.exitCode) << c.args[0];
    EXPECT_EQ(*r.exitCode, c.code) << c.args[0];
    EXPECT_NE(r.message.find("with -selftest: the Studio window to target"), std::string::npos);
  }
}

// program_ is declared after fake_ and capture_, so it is destroyed before the objects it points
// to.
class Dispatch : public ::testing::Test {
 protected:
  // Replies are read from handle()'s return value, so the Output is given descriptor -1.
  Dispatch() : out_(-1) {
    // Log lines can arrive from other threads, such as the capture task, hence the mutex around
    // log_.
    setLogSink([this](const std::string& line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
    ProgramOptions o;
    o.windows = &fake_;
    o.locator.refreshEvery = std::chrono::hours(1);  // resolves only when asked
    o.live.capture = &capture_;                      // opens streams that never show a frame
    // Long enough for the capture task to see a changed target.
    o.live.pictureWait = std::chrono::milliseconds(300);
    program_ = std::make_unique<Program>(out_, std::move(o));
  }
  // Clearing the sink keeps later log lines from calling into a destroyed fixture.
  ~Dispatch() override { setLogSink({}); }

  std::string reply(const std::string& line) {
    return program_->handle(decodeRequest(line)).serialize();
  }
  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  FakeWindowAccess fake_;
  FakeCaptureSource capture_;
  Output out_;
  std::unique_ptr<Program> program_;
  std::mutex logMu_;
  std::string log_;
};

// Ops and areas match case-sensitively, so "Warm" and "View" are refused. A missing id answers as
// id 0. Closing an unknown peer still succeeds. editor needs a non-empty title, and its answer
// joins studio()'s 100 and 42 as "100/42". seconds 31 and seconds 0 are both refused.
TEST_F(Dispatch, AnswersEveryOpThroughOneTable) {
  fake_.windows = {studio(42, "Place1 - Roblox Studio", 100)};
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"{}", R"({"id":0,"error":"viewport_bad_request"})"},
      {R"({"id":1,"op":"Warm"})", R"({"id":1,"error":"viewport_bad_request"})"},
      {R"({"id":2,"op":"close","peer":"nobody"})", R"({"id":2,"ok":true})"},
      {R"({"id":3,"op":"editor"})", R"({"id":3,"error":"viewport_bad_request"})"},
      {R"({"id":4,"op":"editor","title":null})", R"({"id":4,"error":"viewport_bad_request"})"},
      {R"({"id":5,"op":"editor","title":""})", R"({"id":5,"error":"viewport_bad_request"})"},
      {R"({"id":6,"op":"editor","title":"Place1"})", R"({"editor":"100/42","id":6})"},
      {R"({"id":7,"op":"editor-gone","editor":"100/42"})", R"({"gone":false,"id":7})"},
      {R"({"id":8,"op":"minimized"})", R"({"id":8,"error":"viewport_unavailable"})"},
      {R"({"id":9,"op":"offer"})", R"({"id":9,"error":"viewport_bad_request"})"},
      {R"({"id":10,"op":"frame","area":"View"})", R"({"id":10,"error":"viewport_bad_request"})"},
      {R"({"id":11,"op":"record","seconds":31})", R"({"id":11,"error":"viewport_bad_request"})"},
      {R"({"id":12,"op":"record","seconds":0,"area":"window"})",
       R"({"id":12,"error":"viewport_bad_request"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.line), c.reply) << c.line;
  // Every case above was refused before any capture stream was opened.
  EXPECT_TRUE(capture_.starts().empty()) << "refused before any capture";
  // A valid request gets this far, but the fake capture never produces a frame.
  EXPECT_EQ(reply(R"({"id":13,"op":"frame","area":"window"})"),
            R"({"id":13,"error":"viewport_no_frame"})");
}

TEST_F(Dispatch, AFaultInsideAnOpBecomesUnavailable) {
  // The listing throws, the dispatcher logs the op and the message as a panic, and the request
  // answers viewport_unavailable.
  fake_.faultOnList = true;
  EXPECT_EQ(reply(R"({"id":5,"op":"minimized"})"), R"({"id":5,"error":"viewport_unavailable"})");
  EXPECT_NE(log().find("op minimized panicked: listing broke"), std::string::npos) << log();
}

TEST_F(Dispatch, TargetAndOfferSeeTheLocatedWindow) {
  // Before any Studio window exists, target reports not found with zero size.
  EXPECT_EQ(reply(R"({"id":1,"op":"target"})"),
            R"({"found":false,"height":0,"id":1,"minimized":false,"ok":true,"width":0})");
  EXPECT_EQ(reply(R"({"id":2,"op":"offer","sdp":"v=0"})"),
            R"({"id":2,"error":"viewport_not_found"})");

  fake_.windows = {studio(42, "Place1 - Roblox Studio")};
  fake_.ax[42] = native::ZrAxResult{1, 0, {{10, 70, 1300, 780}}};
  // The title matches case-insensitively. Width and height come from the AX rectangle, 1300 x 780,
  // and the viewport and window are both id 42.
  EXPECT_EQ(
      reply(R"({"id":3,"op":"target","title":"place1"})"),
      R"({"found":true,"height":780,"id":3,"minimized":false,"ok":true,"viewport":"42","width":1300,)"
      R"("window":"42"})");
  // Past the checks, negotiation is up to the viewers, which this program has none of.
  EXPECT_EQ(reply(R"({"id":4,"op":"offer","sdp":"v=0"})"),
            R"({"id":4,"error":"viewport_negotiation_failed"})");
}

// Reasons come in the order not found, then minimized, then region undetected, and only after all
// of them no_frame. A whole-window still needs no viewport, so without one it reaches no_frame.
TEST_F(Dispatch, StillsAndRecordingsGiveTheTargetsReasonBeforeAnyPicture) {
  const std::string frameView = R"({"id":1,"op":"frame"})";
  const std::string frameWindow = R"({"id":1,"op":"frame","area":"window"})";
  const std::string record = R"({"id":1,"op":"record","seconds":5})";
  struct Case {
    const char* what;
    std::vector<native::ZrWindow> windows;
    native::ZrAxResult ax;
    std::vector<std::pair<std::string, const char*>> replies;
  } cases[] = {
      {"no Studio", {}, {}, {{frameView, "viewport_not_found"}, {record, "viewport_not_found"}}},
      {"minimized",
       {studio(42, "A - Roblox Studio")},
       {1, 1, {}},
       {{frameWindow, "viewport_minimized"}, {record, "viewport_minimized"}}},
      {"no viewport",
       {studio(42, "A - Roblox Studio")},
       {1, 0, {}},
       {{frameView, "viewport_region_undetected"},
        {record, "viewport_region_undetected"},
        {frameWindow, "viewport_no_frame"}}},
      {"located",
       {studio(42, "A - Roblox Studio")},
       {1, 0, {{10, 70, 1300, 780}}},
       {{frameView, "viewport_no_frame"}, {record, "viewport_no_frame"}}},
  };
  for (const auto& c : cases) {
    fake_.windows = c.windows;
    fake_.ax[42] = c.ax;
    // With refreshEvery at an hour, this target request is what makes the locator see the case's
    // windows.
    reply(R"({"op":"target"})");
    for (const auto& [line, code] : c.replies) {
      EXPECT_EQ(reply(line), std::string(R"({"id":1,"error":")") + code + "\"}")
          << c.what << ": " << line;
    }
  }
}

// Everything readable from `fd` until its writer closes.
std::string drain(int fd) {
  std::string all;
  char buf[65536];
  // read returns 0 only once every writer has closed. EINTR retries, and any other error stops
  // with what was read so far.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

// Owns both ends of a pipe and closes them on destruction. Each close sets the descriptor to -1,
// so a second close or the destructor does nothing. Closing out lets a reader see end of file.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    in = fds[0];
    out = fds[1];
  }
  ~Pipe() {
    closeIn();
    closeOut();
  }
  void closeIn() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  void closeOut() {
    if (out >= 0) ::close(out);
    out = -1;
  }
  int in = -1;
  int out = -1;
};

// The 300000-byte line exceeds a pipe's buffer, so the writer needs its own thread while serve
// reads. Writing in 997-byte pieces makes lines span reads.
TEST(Serve, ARequestWhoseThreadCannotStartIsAnsweredAndLinesMaySpanReads) {
  Pipe requests, replies;
  Output out(replies.out);
  FakeWindowAccess windows;
  ProgramOptions o;
  o.windows = &windows;
  std::atomic<int> starts{0};
  // Every second request finds no room for its thread.
  o.startRequestThread = [&](std::function<void()> work) {
    // The second start throws, so request 2 must still be answered, with viewport_unavailable.
    if (++starts % 2 == 0) throw std::system_error(EAGAIN, std::generic_category(), "no room");
    std::thread(std::move(work)).detach();
  };
  setLogSink([](const std::string&) {});
  {
    Program program(out, std::move(o));
    // The last line is long and arrives in many small pieces.
    std::thread writer([&] {
      const std::string lines = R"({"id":1,"op":"close","peer":"a"})"
                                "\n"
                                R"({"id":2,"op":"close","peer":"b"})"
                                "\n"
                                R"({"id":3,"op":"close","peer":")" +
                                std::string(300000, 'p') + "\"}\n";
      for (size_t at = 0; at < lines.size(); at += 997) {
        writeAll(requests.out, std::string_view(lines).substr(at, 997));
      }
      // End of file on requests makes serve return.
      requests.closeOut();
    });
    program.serve(requests.in);
    writer.join();
    // Requests run on detached threads, so this waits until all of them have replied before the
    // Program goes away.
    program.waitIdle();
  }
  setLogSink({});
  // drain needs end of file on replies, which only comes once the write end is closed.
  replies.closeOut();
  std::string all = drain(replies.in);
  // Replies come from concurrent threads, so only their presence is checked, not their order.
  for (const char* line : {R"({"id":1,"ok":true})", R"({"id":2,"error":"viewport_unavailable"})",
                           R"({"id":3,"ok":true})"}) {
    EXPECT_NE(all.find(std::string(line) + "\n"), std::string::npos) << line << " in " << all;
  }
}

TEST(Serve, ALineIsWrittenWholeThroughSignals) {
  // A handler without SA_RESTART: a blocked write then fails with EINTR.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  struct sigaction before {};
  ::sigaction(SIGUSR1, &quiet, &before);

  Pipe pipe;
  Output out(pipe.out);
  JsonObject big;
  big.set("id", int64_t(1));
  big.set("data", std::string(300000, 'x'));
  const std::string expected = big.serialize() + "\n";
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    out.send(big);
    sent = true;
  });
  // Nobody reads yet: the writer blocks on the full pipe, and each signal
  // interrupts the write it is blocked in.
  for (int i = 0; i < 5 && !sent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::pthread_kill(sender.native_handle(), SIGUSR1);
  }
  std::string got;
  char buf[65536];
  while (got.size() < expected.size()) {
    ssize_t n = ::read(pipe.in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // Once send returned with the line short, closing the write end makes the next read return 0
    // instead of blocking.
    if (sent && got.size() < expected.size()) {
      // The sender gave up: nothing more will come.
      pipe.closeOut();
    }
  }
  sender.join();
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(got.size(), expected.size());
  // Compared with == so a mismatch does not print 300 KB.
  EXPECT_TRUE(got == expected);
}

TEST(StudioRule, KnowsStudioByItsInstallFolder) {
  struct Case {
    const char* path;
    bool studio;
  } cases[] = {
      {"/Applications/RobloxStudio.app/Contents/MacOS/RobloxStudio", true},
      {"/home/u/Applications/RobloxStudio.app/Contents/MacOS/RobloxStudio", true},
      {"/usr/bin/RobloxStudio", false},
      {"/tmp/RobloxStudio.app/Contents/Resources/RobloxStudio", false},
      {"RobloxStudio.app/Contents/MacOS/RobloxStudio", false},
      {"", false},
  };
  // Only the Contents/MacOS binary inside RobloxStudio.app under an absolute Applications folder
  // counts. Relative and empty paths do not.
  for (const auto& c : cases) EXPECT_EQ(native::isStudioExecutable(c.path), c.studio) << c.path;
}

}  // namespace
}  // namespace kelvane::vistrel
