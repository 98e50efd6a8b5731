// The Kelvane executable as separate processes: exact bytes on both streams
// and exit statuses of the command line's shell, the version with and
// without bundle information, and following the log until Ctrl+C.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

namespace kelvane::host::daemon {
namespace {

using foundation::testing::readFile;
using foundation::testing::TempFolder;
using foundation::testing::writeFile;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary to its end with both streams in files and a private home.
Outcome runKelvane(const std::string& binary, const std::vector<std::string>& args,
                   const TempFolder& home, std::map<std::string, std::string> extraEnv = {}) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvp;
  for (auto& a : argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env.erase("KELVANE_SERVER");
  // The tray app's role must find no display, whatever desktop runs the tests.
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env["HOME"] = home.path();
  env["TMPDIR"] = home.path();
  env["KELVANE_STUDIO_HOST_HOME"] = home / "host";
  for (auto& [k, v] : extraEnv) env[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string outPath = home / "stdout", errPath = home / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed";
    return {};
  }
  int raw = 0;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), readFile(outPath),
              readFile(errPath)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &raw, 0);
  ADD_FAILURE() << "the command did not end";
  return {};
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

TEST(KelvaneProcess, LogsFollowEndsSoonAfterCtrlC) {
  TempFolder home;
  std::filesystem::create_directories(home / "host/logs");
  writeFile(home / "host/logs/studio-host.log", "one\n");
  testing::Subprocess::Options options;
  options.argv = {KELVANE_BINARY, "host", "logs", "--json", "-f"};
  options.env = {
      {"HOME", home.path()}, {"TMPDIR", home.path()}, {"KELVANE_STUDIO_HOST_HOME", home / "host"}};
  testing::Subprocess child(options);
  EXPECT_EQ(child.readLine(std::chrono::seconds(5)), "one");
  std::ofstream(home / "host/logs/studio-host.log", std::ios::app) << "two\n";
  EXPECT_EQ(child.readLine(std::chrono::seconds(5)), "two");

  ::kill(child.pid(), SIGINT);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(child.wait(std::chrono::seconds(3)), 0);
  // One polling period, with room for a slow sanitizer build.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace kelvane::host::daemon
