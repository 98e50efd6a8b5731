/*
 * Checks level words, field literals, both line formats, level filtering, how the file is opened
 * and rotated, close, and concurrent writing. The fixture sets the time zone to UTC and injects a
 * fixed clock, so plain lines read 09:05:07. It captures system log entries in CapturingSystemLog
 * and points the echo at a nonblocking pipe that echoed() drains. Tests build their loggers
 * through makeLog so these injections are always present.
 */
#include "host/foundation/host_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include "test_temp_folder.h"

namespace kelvane::host::foundation {
namespace {

using core::JSON;
using std::chrono::system_clock;
using testing::modeOf;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// 09:05:07 on 2025-01-02, in UTC, which the tests make the local zone.
const system_clock::time_point kMoment = system_clock::from_time_t(1735808707);

class HostLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The nonblocking read end lets echoed() stop when the pipe is empty instead of waiting;
    // everything a test echoes must fit the pipe buffer, since it is written before it is read.
    ASSERT_EQ(::pipe2(echo_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  void TearDown() override {
    ::close(echo_[0]);
    ::close(echo_[1]);
  }

  std::unique_ptr<HostLog> makeLog(std::optional<std::string> directory, bool echo = true,
                                   LogLevel level = LogLevel::info) {
    HostLog::Options options;
    options.system = system_;
    options.now = [] { return kMoment; };
    options.echoFd = echo_[1];
    return std::make_unique<HostLog>(std::move(directory), echo, level, options);
  }

  std::string echoed() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(echo_[0], buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  std::shared_ptr<CapturingSystemLog> system_ = std::make_shared<CapturingSystemLog>();
  int echo_[2] = {-1, -1};
};

TEST(LogLevelTest, RawValuesAreExactLowerCaseWords) {
  for (LogLevel level : allLogLevels) EXPECT_EQ(logLevel(rawValue(level)), level);
  EXPECT_LT(LogLevel::debug, LogLevel::info);
  EXPECT_LT(LogLevel::info, LogLevel::warn);
  EXPECT_LT(LogLevel::warn, LogLevel::error);
  // Case changes, extra or missing letters, other words, the empty string and a leading space are
  // all rejected.
  for (const char* word : {"Info", "INFO", "infos", "warning", "", " info", "err"}) {
    EXPECT_EQ(logLevel(word), std::nullopt) << word;
  }
}

TEST(LogFieldsTest, LiteralDropsAbsentValuesAndKeepsOrderAndDuplicates) {
  const std::optional<std::string> missing;
  const std::optional<std::string> present = "here";
  // The absent optional and std::nullopt drop out; nullptr stays as JSON null, and both the order
  // and the repeated "b" are kept.
  const LogFields fields{{"b", 1},       {"gone", missing},      {"a", present},
                         {"b", "again"}, {"none", std::nullopt}, {"null", nullptr}};
  const std::vector<LogFields::Pair> expected = {
      {"b", JSON(1)}, {"a", JSON("here")}, {"b", JSON("again")}, {"null", JSON()}};
  EXPECT_EQ(fields.pairs, expected);
}

TEST_F(HostLogTest, PlainLineFormat) {
  const JSON nan = JSON(std::numeric_limits<double>::quiet_NaN());
  struct Case {
    LogLevel level;
    std::string message;
    LogFields fields;
    std::string line;
  };
  // Level words are padded to five characters, strings print unquoted, and the object holding a
  // NaN prints as null.
  const Case cases[] = {
      {LogLevel::info, "Started", {}, "09:05:07 info  Started"},
      {LogLevel::warn,
       "Connection lost",
       {{"reason", "network"}, {"attempt", 2}},
       "09:05:07 warn  Connection lost  reason=network attempt=2"},
      {LogLevel::debug,
       "d",
       {{"s", "a b\"c"}, {"t", true}, {"n", nullptr}},
       "09:05:07 debug d  s=a b\"c t=true n=null"},
      {LogLevel::error,
       "e",
       {{"list", JSON::array({1, "x/y"})}, {"obj", JSON{{"k", nan}}}},
       "09:05:07 error e  list=[1,\"x/y\"] obj=null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostLog::plainLine(kMoment, c.level, c.message, c.fields), c.line);
  }
}

TEST_F(HostLogTest, JsonLineKeepsFixedMembersFirstAndFieldsInOrder) {
  // The newline is escaped, and the field "msg" follows the fixed one as a second member instead
  // of replacing it.
  const std::string line = HostLog::jsonLine(kMoment, LogLevel::warn, "two\nlines",
                                             {{"msg", "again"}, {"z", 1}, {"a", JSON::array({})}});
  EXPECT_EQ(
      line,
      R"({"t":"2025-01-02T09:05:07.000Z","level":"warn","msg":"two\nlines","msg":"again","z":1,"a":[]})");
}

TEST_F(HostLogTest, EntryReachesEverySinkOnce) {
  TempFolder dir;
  // The folder logs does not exist yet, so opening has to create it.
  auto log = makeLog(dir / "logs");
  log->warn("two\nlines", {{"code", "x"}});
  // The plain form keeps the raw newline; the file entry below carries it escaped.
  const std::string plain = "09:05:07 warn  two\nlines  code=x";
  EXPECT_EQ(readFile(dir / "logs/studio-host.log"),
            R"({"t":"2025-01-02T09:05:07.000Z","level":"warn","msg":"two\nlines","code":"x"})"
            "\n");
  EXPECT_EQ(system_->entries(),
            (std::vector<CapturingSystemLog::Entry>{{SystemLogType::error, plain}}));
  EXPECT_EQ(echoed(), plain + "\n");

  // Debug is under the info minimum, so these calls add two entries, info and error, for three in
  // all.
  log->info("i", {});
  log->debug("d", {});
  log->error("e", {});
  const auto entries = system_->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].type, SystemLogType::info);
  EXPECT_EQ(entries[2].type, SystemLogType::error);
}

TEST_F(HostLogTest, EntriesBelowTheMinimumReachNoSink) {
  TempFolder dir;
  auto log = makeLog(dir.path(), true, LogLevel::info);
  log->debug("hidden", {{"k", 1}});
  // The file exists but is empty, since the constructor opened it before any entry was written.
  EXPECT_EQ(readFile(dir / "studio-host.log"), "");
  EXPECT_TRUE(system_->entries().empty());
  EXPECT_EQ(echoed(), "");

  // Without a directory and with echo off, a debug entry reaches the system log alone.
  auto silent = makeLog(std::nullopt, false, LogLevel::debug);
  silent->debug("shown", {});
  EXPECT_EQ(system_->entries().size(), 1u);
  EXPECT_EQ(echoed(), "");  // echo off
}

TEST_F(HostLogTest, OpeningMakesPrivateFoldersAndKeepsAnExistingFile) {
  TempFolder dir;
  makeLog(dir / "a/b")->info("x", {});
  // Both new folders and the new file are owner-only.
  EXPECT_EQ(modeOf(dir / "a"), 0700);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700);
  EXPECT_EQ(modeOf(dir / "a/b/studio-host.log"), 0600);

  writeFile(dir / "studio-host.log", "earlier\n");
  ::chmod((dir / "studio-host.log").c_str(), 0644);
  // An existing file opened again keeps its 0644 mode and gets new entries after its earlier
  // content.
  makeLog(dir.path())->info("x", {});
  EXPECT_EQ(modeOf(dir / "studio-host.log"), 0644);
  EXPECT_TRUE(readFile(dir / "studio-host.log").starts_with("earlier\n{"));

  // A file where the folder should be: no log file, other sinks still work.
  writeFile(dir / "blocked", "");
  makeLog(dir / "blocked/logs")->info("still here", {});
  EXPECT_FALSE(testing::exists(dir / "blocked/logs"));
  // One entry from each of the three loggers, including the one that has no file.
  EXPECT_EQ(system_->entries().size(), 3u);
}

TEST_F(HostLogTest, RotatesBeforeTheLineThatWouldPassFiveMebibytes) {
  TempFolder dir;
  const std::string path = dir / "studio-host.log";
  const std::string older = dir / "studio-host.1.log";
  const std::string line = HostLog::jsonLine(kMoment, LogLevel::info, "fits", {}) + "\n";
  // Pre-sized so the first line ends exactly at the limit.
  writeFile(path, "");
  // truncate extends the empty file, so its size seeds the count without writing five mebibytes.
  ASSERT_EQ(::truncate(path.c_str(), HostLog::rotationBytes - static_cast<off_t>(line.size())), 0);
  writeFile(older, "generation before");

  auto log = makeLog(dir.path(), false);
  log->info("fits", {});
  // Ending exactly at the limit does not rotate, and the older file is left untouched.
  EXPECT_EQ(testing::readFile(path).size(), static_cast<std::size_t>(HostLog::rotationBytes));
  EXPECT_EQ(readFile(older), "generation before");

  // This line would pass the limit, so the full file replaces the older one and a new file starts
  // with this line alone.
  log->info("next", {});
  EXPECT_EQ(readFile(path), HostLog::jsonLine(kMoment, LogLevel::info, "next", {}) + "\n");
  const std::string previous = readFile(older);
  EXPECT_EQ(previous.size(), static_cast<std::size_t>(HostLog::rotationBytes));
  EXPECT_TRUE(previous.ends_with(line));
  EXPECT_EQ(modeOf(path), 0600);

  // The count restarted: a few more lines stay in the new file.
  log->info("more", {});
  // Had the count kept the old size, this entry would rotate again and the older file would hold
  // only the "next" line.
  EXPECT_EQ(readFile(older).size(), static_cast<std::size_t>(HostLog::rotationBytes));
}

TEST_F(HostLogTest, AfterCloseOnlyTheFileStops) {
  TempFolder dir;
  auto log = makeLog(dir.path());
  log->info("before", {});
  log->close();
  log->info("after", {});
  const std::string file = readFile(dir / "studio-host.log");
  EXPECT_NE(file.find("before"), std::string::npos);
  EXPECT_EQ(file.find("after"), std::string::npos);
  // The system log received both entries despite the close.
  EXPECT_EQ(system_->entries().size(), 2u);
  EXPECT_NE(echoed().find("after"), std::string::npos);
}

TEST_F(HostLogTest, ConcurrentEntriesReachTheFileWhole) {
  TempFolder dir;
  auto log = makeLog(dir.path(), false, LogLevel::debug);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      // Four threads write 200 entries each, every one over 100 bytes; append's mutex keeps them
      // from interleaving in the file.
      for (int i = 0; i < kEach; ++i) log->info(std::string(100, 'x'), {{"thread", t}, {"i", i}});
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string file = readFile(dir / "studio-host.log");
  std::size_t lines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1) {
    ASSERT_TRUE(JSON::tryParse(std::string_view(file).substr(start, end - start))) << lines;
    ++lines;
  }
  // The file ends with a line feed and holds 800 lines, each of which parses as JSON.
  EXPECT_EQ(start, file.size());
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEach));
}

TEST(HostLogQuiet, IsOneErrorsOnlyLoggerWithoutEcho) {
  const auto& quiet = HostLog::quiet();
  EXPECT_EQ(quiet.get(), HostLog::quiet().get());
  EXPECT_EQ(quiet->minimum(), LogLevel::error);
  EXPECT_FALSE(quiet->echo());
}

}  // namespace
}  // namespace kelvane::host::foundation
