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
// in `closed`) and a private home.
Outcome runKelvane(const std::string& binary, const std::vector<std::string>& args,
                   const TempFolder& home, std::map<std::string, std::string> extraEnv = {},
                   std::vector<int> closed = {}) {
  testing::Subprocess::Options o;
  o.closed = std::move(closed);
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

// A command started with its output closed wrote nothing of what it was
// asked for: it fails, and says why on standard error.
TEST(KelvaneProcess, OutputThatCouldNotBeWrittenFailsTheCommand) {
  TempFolder home;
  std::filesystem::create_directories(home / "host/logs");
  const std::string said = "Kelvane could not write its output: Bad file descriptor.\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"host", "status"},
                                               {"host", "status", "--json"},
                                               {"host", "version"},
                                               {"host", "--help"},
                                               {"host", "logs"}}) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    const Outcome o = runKelvane(KELVANE_BINARY, args, home, {}, {1});
    EXPECT_EQ(o.status, 1) << shown;
    EXPECT_EQ(o.err, said) << shown;
    // With somewhere to write, the same command succeeds.
    EXPECT_EQ(runKelvane(KELVANE_BINARY, args, home).status, 0) << shown;
  }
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
