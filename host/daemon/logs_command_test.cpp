#include "host/daemon/logs_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include "async_test_runner.h"
#include "core/utf8.h"
#include "host/daemon/capture_test_support.h"
#include "host/foundation/process_hygiene.h"
#include "test_temp_folder.h"

namespace kelvane::host::daemon {
namespace {

namespace asio = boost::asio;
using foundation::testing::AsyncTestRunner;
using foundation::testing::TempFolder;
using foundation::testing::writeFile;
using testing::CapturedConsole;
using testing::CapturedStream;

// Readable lines show the local time of day; pin the zone so they are exact.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    paths_.logs = folder_ / "logs";
    std::filesystem::create_directories(paths_.logs);
  }

  std::string logPath() const { return paths_.logs + "/studio-host.log"; }
  void append(const std::string& bytes) const {
    std::ofstream(logPath(), std::ios::binary | std::ios::app) << bytes;
  }

  std::string run(bool json, bool follow = false) {
    CapturedConsole captured;
    CommandContext context{runner_.executor(), captured.console(), {}, "1.0"};
    EXPECT_EQ(runner_.run(logsCommand(context, paths_, json, follow)), 0);
    EXPECT_EQ(captured.err.text(), "");
    return captured.out.text();
  }

  // `logs --json --follow` started in the background; its exit status comes later.
  std::future<int> follow(const CommandContext& context, const LogsOptions& options) {
    auto done = std::make_shared<std::promise<int>>();
    asio::co_spawn(runner_.io(), logsCommand(context, paths_, true, true, options),
                   [done](std::exception_ptr e, int status) {
                     if (e)
                       done->set_exception(e);
                     else
                       done->set_value(status);
                   });
    return done->get_future();
  }

  TempFolder folder_;
  core::HostPaths paths_;
  AsyncTestRunner runner_{2};
};

TEST_F(LogsTest, NoFileSaysSoAndSucceedsAlsoWhenFollowing) {
  const std::string expected = "No log yet (" + logPath() + ").\n";
  EXPECT_EQ(run(false), expected);
  EXPECT_EQ(run(true, true), expected);
}

TEST_F(LogsTest, EmptyFilePrintsNothing) {
  append("");
  EXPECT_EQ(run(false), "");
}

TEST_F(LogsTest, TailOfTwoHundredNonEmptyLines) {
  std::string bytes;
  for (int i = 1; i <= 250; ++i) bytes += "line " + std::to_string(i) + "\n\n";
  append(bytes + "\n\nunfinished");
  std::string expected;
  for (int i = 52; i <= 250; ++i) expected += "line " + std::to_string(i) + "\n";
  expected += "unfinished\n";
  EXPECT_EQ(run(true), expected);
}

TEST_F(LogsTest, PrettyAndJsonRendering) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {R"({"level":"info","liveView":false,"msg":"Started","t":"2026-01-02T03:04:05.678Z","version":"1.0"})",
       "03:04:05 info  Started  liveView=false version=1.0"},
      {R"({"t":"2026-01-02T23:59:59Z","level":"warn","msg":"Connection lost","attempt":3,"reason":"network"})",
       "23:59:59 warn  Connection lost  attempt=3 reason=network"},
      {R"({"t":"2026-01-02T00:00:00.000Z","level":"error","msg":"Stopped"})",
       "00:00:00 error Stopped"},
      {R"({"t":"2026-01-02T00:00:00.000Z","level":"debug","msg":"x","z":{"b":1,"a":[1,"/"]}})",
       R"(00:00:00 debug x  z={"a":[1,"/"],"b":1})"},
      // Anything that is not an entry of the host log stays as it is.
      {R"({"t":"2026-01-02T00:00:00.000Z","level":"fatal","msg":"x"})",
       R"({"t":"2026-01-02T00:00:00.000Z","level":"fatal","msg":"x"})"},
      {R"({"t":"yesterday","level":"info","msg":"x"})",
       R"({"t":"yesterday","level":"info","msg":"x"})"},
      {R"({"t":"2026-01-02T00:00:00.000Z","level":"info","msg":7})",
       R"({"t":"2026-01-02T00:00:00.000Z","level":"info","msg":7})"},
      {R"({"t":"2026-01-02T00:00:00.000Z","level":"info"})",
       R"({"t":"2026-01-02T00:00:00.000Z","level":"info"})"},
      {R"(["not","an","object"])", R"(["not","an","object"])"},
      {"plain text \xff here", "plain text \xEF\xBF\xBD here"},
  };
  std::string file, pretty, json;
  for (const auto& [raw, shown] : lines) {
    file += raw + "\n";
    pretty += shown + "\n";
    json += core::sanitizedUtf8(raw) + "\n";
  }
  append(file);
  EXPECT_EQ(run(false), pretty);
  EXPECT_EQ(run(true), json);
}

// Outside text in a log line (a service's or Studio's error, a place name)
// must not reach the terminal as control sequences: the readable form shows
// every control character but tab as an escape; --json stays as written.
TEST_F(LogsTest, ReadableLinesShowControlCharactersAsEscapes) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {R"({"t":"2026-01-02T00:00:00.000Z","level":"warn","msg":"\u001b]0;title\u0007\u001b[31mred\u001b[0m","reason":"a\rb\nc\u0000d"})",
       R"(00:00:00 warn  \u001b]0;title\u0007\u001b[31mred\u001b[0m  reason=a\u000db\u000ac\u0000d)"},
      // DEL and the C1 controls are not escaped in JSON, so they lie raw in the file.
      {"{\"t\":\"2026-01-02T00:00:00.000Z\",\"level\":\"info\",\"msg\":\"x\x7f\xc2\x9b"
       "2J\xc2\x80\xc2\x9f\",\"place\":\"Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\\tend\xc2\xa0\"}",
       "00:00:00 info  x\\u007f\\u009b2J\\u0080\\u009f  place=Caf\xc3\xa9 "
       "\xe6\x97\xa5\xe6\x9c\xac\tend\xc2\xa0"},
      // A line that is not an entry is shown as it is, but for its controls.
      {"not json \x1b[2J\x1b"
       "c",
       "not json \\u001b[2J\\u001bc"},
  };
  std::string file, pretty;
  for (const auto& [raw, shown] : lines) {
    file += raw + "\n";
    pretty += shown + "\n";
  }
  append(file);
  EXPECT_EQ(run(false), pretty);
  EXPECT_EQ(run(true), file);
}

TEST(LineCollector, HoldsBackPartialLinesAndSplitCharacters) {
  LineCollector collector;
  EXPECT_TRUE(collector.add("par").empty());
  EXPECT_EQ(collector.add("tial\n\nnext \xE2\x82"), (std::vector<std::string>{"partial"}));
  // The euro sign's last byte arrives in the next read.
  EXPECT_EQ(collector.add("\xAC sign\n"), (std::vector<std::string>{"next \xE2\x82\xAC sign"}));
  EXPECT_EQ(collector.pending(), "");
  // Bytes that never become a character are replaced once their line is whole.
  EXPECT_EQ(collector.add("bad \xE2\x82\n"),
            (std::vector<std::string>{"bad \xEF\xBF\xBD\xEF\xBF\xBD"}));
}

// Follows with a short period and a stop flag the test sets in place of Ctrl+C.
TEST_F(LogsTest, FollowShowsAppendedLinesPartialLinesWholeAndRotation) {
  append("first\n");
  CapturedConsole captured;
  CommandContext context{runner_.executor(), captured.console(), {}, "1.0"};
  auto stop = std::make_shared<foundation::OnceFlag>();
  LogsOptions options{std::chrono::milliseconds(20), stop};
  auto finished = follow(context, options);

  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 200 && captured.out.text() != text; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(captured.out.text(), text);
  };
  waitFor("first\n");
  append("second\nthi");
  waitFor("first\nsecond\n");
  append("rd \xE2\x82");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(captured.out.text(), "first\nsecond\n");
  append("\xAC\n");
  waitFor("first\nsecond\nthird \xE2\x82\xAC\n");

  // Rotation: a shorter file is shown from its start.
  writeFile(logPath(), "new\n");
  waitFor("first\nsecond\nthird \xE2\x82\xAC\nnew\n");

  stop->markClaimed();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(finished.get(), 0);
}

// `logs -f | head -1`: the reader takes one line and goes; following ends
// with status 0 although the log stays quiet and no stop comes.
TEST_F(LogsTest, FollowEndsOnceStandardOutputIsGone) {
  append("first\nsecond\n");
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  // The program ignores SIGPIPE; so must its stand-in here, or a write to the
  // closed pipe ends the test instead of the command.
  foundation::ignoreSigpipe();
  CapturedStream err;
  CommandContext context{runner_.executor(), Console{pipeEnds[1], err.fd()}, {}, "1.0"};
  LogsOptions options{std::chrono::milliseconds(20), std::make_shared<foundation::OnceFlag>()};
  auto finished = follow(context, options);
  char first[6] = {};
  ASSERT_EQ(::read(pipeEnds[0], first, sizeof first), 6);
  EXPECT_EQ(std::string(first, 6), "first\n");
  ::close(pipeEnds[0]);
  const bool ended = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Let a command that never ends stop before the test's objects go.
  options.stop->markClaimed();
  EXPECT_TRUE(ended) << "still following a closed pipe";
  EXPECT_EQ(finished.get(), 0);
  ::close(pipeEnds[1]);
}

}  // namespace
}  // namespace kelvane::host::daemon
