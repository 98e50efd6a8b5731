// The Kelvane executable as separate processes: exact bytes on both streams
// and exit statuses of the command line's shell, the version with and
// without bundle information, and following the log until Ctrl+C.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/daemon/host_command.h"
#include "subprocess.h"
#include "test_temp_folder.h"
#include "wait_scale.h"

namespace kelvane::host::daemon {
namespace {

using foundation::testing::readFile;
using foundation::testing::TempFolder;
using foundation::testing::writeFile;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary to its end with both streams in files (but those listed
// in `closed`, and standard output on `out` when one is given) and a
// private home.
Outcome runKelvane(const std::string& binary, const std::vector<std::string>& args,
                   const TempFolder& home, std::map<std::string, std::string> extraEnv = {},
                   std::vector<int> closed = {}, int out = -1) {
  testing::Subprocess::Options o;
  o.closed = std::move(closed);
  o.out = out;
  o.argv = {binary};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env["KELVANE_SERVER"] = std::nullopt;
  // The tray app's role must find no display, whatever desktop runs the tests.
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.env["HOME"] = home.path();
  o.env["TMPDIR"] = home.path();
  o.env["KELVANE_STUDIO_HOST_HOME"] = home / "host";
  for (auto& [k, v] : extraEnv) o.env[k] = v;
  const testing::Finished f = testing::runToEnd(o, home.path(), testing::scaled(10s));
  if (!f.ended) {
    ADD_FAILURE() << "the command did not end";
    return {};
  }
  return {f.status, f.out, f.err};
}

TEST(KelvaneProcess, ShellExitStatusesAndExactOutput) {
  const std::string usage = usageText() + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"host"}, 1, usage, ""},
      {{"host", "-h"}, 0, usage, ""},
      {{"host", "pair", "-h"}, 0, usage, ""},
      {{"host", "version"}, 0, "0.0.0-dev\n", ""},
      {{"host", "pair", "-v"}, 0, "0.0.0-dev\n", ""},
      {{"host", "--server"}, 1, "", "--server needs a value.\n\n" + usage},
      {{"host", "pair", "--name", "-x"}, 1, "", "--name needs a value.\n\n" + usage},
      {{"host", "pair", "run"}, 1, "", "Unknown option run.\n\n" + usage},
      {{"host", "-v", "pair"}, 1, "", "Unknown option pair.\n\n" + usage},
      {{"host", "-"}, 1, "", "Unknown option -.\n\n" + usage},
      {{"host", "nope"}, 1, "", "Unknown command nope.\n\n" + usage},
      {{"host", ""}, 1, "", "Unknown command .\n\n" + usage},
  };
  TempFolder home;
  for (const auto& c : cases) {
    const Outcome o = runKelvane(KELVANE_BINARY, c.args, home);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(o.status, c.status) << shown;
    EXPECT_EQ(o.out, c.out) << shown;
    EXPECT_EQ(o.err, c.err) << shown;
  }
}

TEST(KelvaneProcess, AnyOtherFirstArgumentIsTheTrayAppsRole) {
  TempFolder home;
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"HOST"}, {"-host", "status"}, {"hostx"}}) {
    const Outcome o = runKelvane(KELVANE_BINARY, args, home);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("tray app"), std::string::npos) << o.err;
  }
}

TEST(KelvaneProcess, VersionFromBundleInformationBesideTheExecutable) {
  TempFolder bundle;
  const std::string copy = bundle / "Kelvane";
  std::filesystem::copy_file(KELVANE_BINARY, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  writeFile(bundle / "Info.json", R"({"version":"3.1.4","build":"314"})");
  const Outcome o = runKelvane(copy, {"host", "--version"}, bundle);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "3.1.4\n");
}

// A command whose output was closed at start, or went to a full disk,
// wrote nothing of what it was asked for: it fails, and says why on
// standard error.
TEST(KelvaneProcess, OutputThatCouldNotBeWrittenFailsTheCommand) {
  TempFolder home;
  std::filesystem::create_directories(home / "host/logs");
  writeFile(home / "host/logs/studio-host.log", "one\ntwo\n");
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct Sink {
    const char* name;
    std::vector<int> closed;
    int out;
    std::string said;
  };
  const std::string couldNot = "Kelvane could not write its output: ";
  const std::vector<Sink> sinks = {
      {"closed", {1}, -1, couldNot + "Bad file descriptor.\n"},
      {"a full disk", {}, full, couldNot + "No space left on device.\n"},
  };
  for (const std::vector<std::string>& args : {std::vector<std::string>{"host", "status"},
                                               {"host", "status", "--json"},
                                               {"host", "version"},
                                               {"host", "--help"},
                                               {"host", "unpair"},
                                               {"host", "logs"},
                                               {"host", "logs", "-f"}}) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    for (const Sink& sink : sinks) {
      const Outcome o = runKelvane(KELVANE_BINARY, args, home, {}, sink.closed, sink.out);
      EXPECT_EQ(o.status, 1) << shown << " " << sink.name;
      EXPECT_EQ(o.err, sink.said) << shown << " " << sink.name;
    }
    // With somewhere to write, the same command succeeds (following goes on).
    if (args.back() != "-f") {
      EXPECT_EQ(runKelvane(KELVANE_BINARY, args, home).status, 0) << shown;
    }
  }
  ::close(full);
}

// `Kelvane host ... | head -1`: a reader that has what it wants and goes is
// how a pipeline ends, no failure. Whatever the command was writing, it
// exits with its own status and says nothing of the lines nobody read.
TEST(KelvaneProcess, AReaderThatWentAwayLeavesTheCommandsOwnStatus) {
  TempFolder home;
  std::filesystem::create_directories(home / "host/logs");
  writeFile(home / "host/logs/studio-host.log", "one\ntwo\n");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"host", "status"}, 0},
      {{"host", "status", "--json"}, 0},
      {{"host", "version"}, 0},
      {{"host", "--help"}, 0},
      {{"host"}, 1},  // the usage, for want of a command
      {{"host", "unpair"}, 0},
      {{"host", "logs"}, 0},
      {{"host", "logs", "--json", "-f"}, 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    const Outcome o = runKelvane(KELVANE_BINARY, c.args, home, {}, {}, ends[1]);
    EXPECT_EQ(o.status, c.status) << shown;
    EXPECT_EQ(o.err, "") << shown;
  }
  ::close(ends[1]);
}

// Started with its standard descriptors closed, the host keeps none of its
// own files on them: each holds /dev/null, and its log goes to its file.
TEST(KelvaneProcess, RunStartedWithoutStandardDescriptorsKeepsNoFileOnThem) {
  TempFolder home;
  testing::Subprocess::Options options;
  options.argv = {KELVANE_BINARY, "host", "run", "--no-launch"};
  options.env = {{"HOME", home.path()},
                 {"TMPDIR", home.path()},
                 {"KELVANE_STUDIO_HOST_HOME", home / "host"},
                 {"KELVANE_SERVER", "http://127.0.0.1:9"},
                 {"KELVANE_STUDIO_MCP", ""},
                 {"KELVANE_VISTREL", ""},
                 {"DISPLAY", std::nullopt}};
  options.closed = {0, 1, 2};
  testing::Subprocess host(options);
  // Once the daemon logged its start, every file it opens at start is open.
  const std::string log = home / "host/logs/studio-host.log";
  const auto deadline = std::chrono::steady_clock::now() + testing::scaled(10s);
  while (readFile(log).find("\"Started\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(readFile(log).find("\"Started\""), std::string::npos);
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(host.pid()) + "/fd/" + std::to_string(fd), error);
    EXPECT_EQ(target, "/dev/null") << fd << ": " << error.message();
  }
}

// `logs | head -1` and `logs -f | head -1` on a log longer than a pipe
// holds: the reader takes the first line and goes while the tail is still
// being written. Both end at once, with status 0.
TEST(KelvaneProcess, LogsWhoseReaderTookALineAndWentSucceed) {
  TempFolder home;
  std::filesystem::create_directories(home / "host/logs");
  const std::string filler(1000, 'x');
  std::string log;
  for (int i = 0; i < 300; ++i) log += "line " + std::to_string(i) + " " + filler + "\n";
  writeFile(home / "host/logs/studio-host.log", log);
  for (const bool follow : {false, true}) {
    testing::Subprocess::Options options;
    options.argv = {KELVANE_BINARY, "host", "logs", "--json"};
    if (follow) options.argv.push_back("-f");
    options.env = {{"HOME", home.path()},
                   {"TMPDIR", home.path()},
                   {"KELVANE_STUDIO_HOST_HOME", home / "host"}};
    testing::Subprocess child(options);
    EXPECT_EQ(child.readLine(testing::scaled(5s)), "line 100 " + filler) << follow;
    child.closeStdout();
    // Following notices its reader within half a second, well inside this wait.
    EXPECT_EQ(child.wait(testing::scaled(3s)), 0) << follow;
    EXPECT_EQ(child.stderrText(), "") << follow;
  }
}

TEST(KelvaneProcess, LogsFollowEndsSoonAfterCtrlC) {
  TempFolder home;
  std::filesystem::create_directories(home / "host/logs");
  writeFile(home / "host/logs/studio-host.log", "one\n");
  testing::Subprocess::Options options;
  options.argv = {KELVANE_BINARY, "host", "logs", "--json", "-f"};
  options.env = {
      {"HOME", home.path()}, {"TMPDIR", home.path()}, {"KELVANE_STUDIO_HOST_HOME", home / "host"}};
  testing::Subprocess child(options);
  EXPECT_EQ(child.readLine(testing::scaled(5s)), "one");
  std::ofstream(home / "host/logs/studio-host.log", std::ios::app) << "two\n";
  EXPECT_EQ(child.readLine(testing::scaled(5s)), "two");

  // Caught, and it ends by itself at its next look at the file (half a
  // second), well inside this wait; not killed by the signal.
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.wait(testing::scaled(3s)), 0);
}

}  // namespace
}  // namespace kelvane::host::daemon
