/*
 * Tests StudioProcesses against real child processes. A compiled fake Studio is copied into a
 * temporary app bundle and started with the arguments of a file launch, and the fixture waits
 * until running() lists it before acting. The match rule is checked on its own, over a table of
 * time offsets and argument shapes. The listing tests cover start times, zombies and other users'
 * processes. The close tests check that only a single Studio running the app's executable is
 * ended, and that one ignoring SIGTERM is reported as still open once the wait runs out.
 */
#include "host/studio/studio_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_test_runner.h"
#include "host/foundation/boot_clock.h"
#include "host/studio/test_support/fake_mcp_world.h"
#include "host/studio/test_support/fake_studio_install.h"
#include "subprocess.h"

// Passed to posix_spawn so the zombie child below gets this process's environment.
extern char** environ;

namespace kelvane::host::studio {
namespace {

using foundation::testing::TempFolder;
using namespace std::chrono_literals;
using Place = StudioLaunch::Place;

// Launches and process starts are both told on the boot clock, which a
// change of the wall clock leaves alone.
std::int64_t nowMs() {
  // Milliseconds since the boot clock's epoch, the unit both StudioLaunch and Running::startedAt
  // use.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             foundation::BootClock::now().time_since_epoch())
      .count();
}

// Each row changes one thing from a matching launch, so a wrong result points at that single rule.
TEST(StudioLaunchMatchTest, MatchesByTimeWindowAndArguments) {
  // A fixed launch time, so every offset below is exact rather than measured.
  const std::int64_t at = 1'700'000'000'000;
  // Carries both an edit task and place id 123; cloud("123") matches it but cloud("1234") does
  // not, so the id is compared whole.
  const std::string url = "roblox-studio:1+launchmode:edit+task:EditPlace+placeId:123+universeId:9";
  struct Case {
    const char* name;
    Place place;
    std::vector<std::string> arguments;
    std::int64_t startedAt;
    bool match;
  };
  const std::vector<std::string> file = {"Studio",   "--background",    "-task",
                                         "EditFile", "-localPlaceFile", "/p/Place-1.rbxl"};
  const std::vector<std::string> cloud = {"Studio", "-protocolString", url};
  // Boundaries: 2000 ms early and 120000 ms late both still match, one more millisecond does not.
  // The file path is compared with its case. A flag with no value after it never matches. Doubled
  // '+' separators still parse. A later -protocolString pair is checked when the first one fails.
  const Case cases[] = {
      {"2 s early", Place::file("/p/Place-1.rbxl"), file, at - 2000, true},
      {"2001 ms early", Place::file("/p/Place-1.rbxl"), file, at - 2001, false},
      {"120 s late", Place::file("/p/Place-1.rbxl"), file, at + 120000, true},
      {"120001 ms late", Place::file("/p/Place-1.rbxl"), file, at + 120001, false},
      {"file in other case", Place::file("/p/place-1.rbxl"), file, at, false},
      {"file flag last", Place::file("/p/Place-1.rbxl"), {"Studio", "-localPlaceFile"}, at, false},
      {"cloud place", Place::cloud("123"), cloud, at, true},
      {"cloud, other place", Place::cloud("1234"), cloud, at, false},
      {"cloud, doubled plus",
       Place::cloud("123"),
       {"Studio", "-protocolString", "roblox-studio:1++task:EditPlace++placeId:123"},
       at,
       true},
      {"cloud, no edit task",
       Place::cloud("123"),
       {"Studio", "-protocolString", "roblox-studio:1+placeId:123"},
       at,
       false},
      {"cloud, flag last", Place::cloud("123"), {"Studio", "-protocolString"}, at, false},
      {"cloud, other scheme",
       Place::cloud("123"),
       {"Studio", "-protocolString", "roblox-player:1+task:EditPlace+placeId:123"},
       at,
       false},
      {"cloud, second pair",
       Place::cloud("123"),
       {"Studio", "-protocolString", "x", "-protocolString", url},
       at,
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches(StudioLaunch{c.place, at}, c.arguments, c.startedAt), c.match) << c.name;
}

// Each test gets a fresh temporary folder holding a fake app bundle; the place path is only passed
// as an argument, never created here.
class StudioProcessesTest : public ::testing::Test {
 protected:
  TempFolder dir;
  // false leaves the MCP server out of the bundle; only the Studio executable is needed.
  std::string app = testing::installStudio(dir / "Applications", false);
  std::string executable = app + "/Contents/MacOS/RobloxStudio";
  std::string place = dir / "Places/Place-0a1b2c3d.rbxl";

  std::unique_ptr<kelvane::testing::Subprocess> start(const std::string& program,
                                                      bool ignoreTerm = false) {
    kelvane::testing::Subprocess::Options options;
    // Six arguments; the polling loop below waits for exactly this count to tell the exec'd
    // program from the spawn's copy.
    options.argv = {program, "--background", "-task", "EditFile", "-localPlaceFile", place};
    if (ignoreTerm) options.env["FAKE_STUDIO_IGNORE_TERM"] = "1";
    options.captureStderr = false;
    auto process = std::make_unique<kelvane::testing::Subprocess>(options);
    // Listed once it runs the program rather than the spawn's own copy; a
    // stubborn one must also have set SIGTERM aside before it is asked.
    for (int i = 0; i < 300; ++i) {
      // Polls up to 300 times at 10 ms, about 3 s, before giving up.
      for (const auto& r : StudioProcesses::running())
        if (r.pid == process->pid() && r.arguments.size() == 6 &&
            (!ignoreTerm || ignoresTerm(r.pid)))
          return process;
      std::this_thread::sleep_for(10ms);
    }
    // The process is still returned, so the test goes on and reports its own expectations as well.
    ADD_FAILURE() << "never listed";
    return process;
  }

  // Pins the executable to the fixture's copy; launchedAt is taken when the fixture is built,
  // before any start, so every process started by a test falls inside the 120 s window.
  int close(std::chrono::milliseconds wait = 3s) {
    StudioProcesses::Options options;
    options.wait = wait;
    options.every = 20ms;
    options.studioExecutable = [this] { return std::optional(executable); };
    // The close runs on the test runner with a 20 s ceiling on the whole coroutine.
    return runner.run(StudioProcesses::close(StudioLaunch{Place::file(place), launchedAt}, options),
                      20s);
  }

  static bool ignoresTerm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("SigIgn:"))
        return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
  }

  // The state letter sits two characters after the last ')' in stat; a missing file gives empty
  // text and counts as not alive, as does a zombie 'Z'.
  static bool alive(kelvane::testing::Subprocess& process) {
    std::ifstream stat("/proc/" + std::to_string(process.pid()) + "/stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    return close != std::string::npos && text[close + 2] != 'Z';
  }

  foundation::testing::AsyncTestRunner runner{2};
  // Launch time shared by close(); see close() for why it must be taken before start().
  std::int64_t launchedAt = nowMs();
};

TEST_F(StudioProcessesTest, ListsThisUsersLiveStudiosWithTheirStart) {
  auto before = nowMs();
  auto studio = start(executable);
  auto after = nowMs();
  bool found = false;
  for (const auto& r : StudioProcesses::running()) {
    if (r.pid != studio->pid()) continue;
    found = true;
    EXPECT_EQ(r.arguments, (std::vector<std::string>{executable, "--background", "-task",
                                                     "EditFile", "-localPlaceFile", place}));
    // Start times come in clock ticks (10 ms).
    EXPECT_GE(r.startedAt, before - 50);
    EXPECT_LE(r.startedAt, after + 50);
  }
  EXPECT_TRUE(found);

  // An ended process that nobody reaped yet is not running.
  pid_t zombie = -1;
  char* argv[] = {executable.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&zombie, executable.c_str(), nullptr, nullptr, argv, environ), 0);
  // The pause lets the child reach exec; killing it without waitpid leaves it a zombie until the
  // reap at the end.
  std::this_thread::sleep_for(100ms);
  ::kill(zombie, SIGKILL);
  std::this_thread::sleep_for(100ms);
  for (const auto& r : StudioProcesses::running()) EXPECT_NE(r.pid, zombie);
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(StudioProcessesTest, LeavesOutOtherUsersStudios) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  // The copy must be reachable by that user.
  std::string shared = "/tmp/kelvane-other-" + std::to_string(::getpid()) + "/RobloxStudio";
  // Copied outside the private temporary folder so another user can reach it.
  testing::installExecutable(executable, shared);
  ::chmod(std::filesystem::path(shared).parent_path().c_str(), 0755);
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Exit codes 3 and 4 tell a failed switch of user from a failed exec.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    char* argv[] = {shared.data(), nullptr};
    ::execv(shared.c_str(), argv);
    ::_exit(4);
  }
  // Waits until comm shows the program's name, that is until execv has replaced the forked copy.
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    std::ifstream comm("/proc/" + std::to_string(other) + "/comm");
    std::string name;
    std::getline(comm, name);
    started = name == "RobloxStudio";
    if (!started) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(started);
  for (const auto& r : StudioProcesses::running()) EXPECT_NE(r.pid, other);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  std::filesystem::remove_all(std::filesystem::path(shared).parent_path());
}

// The launch time and the place path both match, and the executable is the app's, so close reports
// 1 and the process is gone.
TEST_F(StudioProcessesTest, ClosesTheOneMatchingStudio) {
  auto studio = start(executable);
  EXPECT_EQ(close(), 1);
  EXPECT_FALSE(alive(*studio));
}

// Two matching processes are ambiguous, so close ends neither and reports 0.
TEST_F(StudioProcessesTest, LeavesStudiosItCannotTellApart) {
  auto first = start(executable);
  auto second = start(executable);
  EXPECT_EQ(close(), 0);
  EXPECT_TRUE(alive(*first));
  EXPECT_TRUE(alive(*second));
}

// Same binary and arguments, but a path outside the app, so the executable check turns it away.
TEST_F(StudioProcessesTest, LeavesTheSameProgramOutsideTheApp) {
  std::string copy = dir / "elsewhere/RobloxStudio";
  testing::installExecutable(executable, copy);
  auto impostor = start(copy);
  EXPECT_EQ(close(), 0);
  EXPECT_TRUE(alive(*impostor));
}

// With SIGTERM ignored, close must use the full 300 ms wait, never force an end, and report 0.
TEST_F(StudioProcessesTest, CountsAStudioThatWillNotQuitAsOpen) {
  auto stubborn = start(executable, true);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(close(300ms), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(alive(*stubborn));
}

}  // namespace
}  // namespace kelvane::host::studio
