#include "host/studio/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_test_runner.h"
#include "host/foundation/process_hygiene.h"
#include "host/studio/test_support/process_probe.h"
#include "test_temp_folder.h"
#include "wait_scale.h"

namespace kelvane::host::studio {
namespace {

namespace asio = boost::asio;
using kelvane::testing::scaled;
using namespace std::chrono_literals;

// What the reader handed over: lines in order, then whether `exited` came.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  int exits = 0;
  bool lineAfterExit = false;

  Child::OnEvent callback() {
    return [this](Child::Event event) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      if (auto* line = std::get_if<Child::Line>(&event)) {
        if (exits > 0) lineAfterExit = true;
        lines.push_back(line->bytes);
      } else {
        ++exits;
      }
      changed.notify_all();
      co_return;
    };
  }
  bool waitExit(std::chrono::milliseconds limit = scaled(5s)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return exits > 0; });
  }
  bool waitLines(std::size_t n, std::chrono::milliseconds limit = scaled(5s)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return lines.size() >= n; });
  }
};

// Waits (at most `limit` in this build) until `done()` holds.
template <typename Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using testing::alive;
using testing::childrenOf;
using testing::gone;
using testing::processInfo;

class ChildTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { foundation::ignoreSigpipe(); }

  std::shared_ptr<Child> shell(const std::string& script, Recorder& recorder,
                               std::int64_t limit = 1 << 20, StopGrace grace = {}) {
    return Child::launch(runner.executor(), "/bin/sh", {"-c", script}, limit, recorder.callback(),
                         grace);
  }

  foundation::testing::AsyncTestRunner runner;
};

TEST_F(ChildTest, CutsOutputIntoLinesAndEndsWithExited) {
  struct Case {
    const char* script;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // The empty line is skipped and the unterminated tail never delivered.
      {"printf 'a\\nb\\n\\nc'", {"a", "b"}},
      {"printf 'x\\r\\ny\\n'", {"x\r", "y"}},
      {"true", {}},
      // Any amount of error output is drained without blocking the program.
      {"head -c 3000000 /dev/zero >&2; echo done", {"done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Recorder recorder;
    auto child = shell(c.script, recorder);
    ASSERT_TRUE(recorder.waitExit());
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.lines, c.lines);
    EXPECT_EQ(recorder.exits, 1);
    EXPECT_FALSE(recorder.lineAfterExit);
    EXPECT_TRUE(gone(child->pid())) << "the child was not reaped";
  }
}

TEST_F(ChildTest, SetsTheGivenVariablesAndKeepsTheRestOfTheEnvironment) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  Recorder recorder;
  auto child = Child::launch(runner.executor(), "/bin/sh", {"-c", "echo \"$TMPDIR|$PATH\""}, 1024,
                             recorder.callback(), {}, {{"TMPDIR", "/private/folder"}});
  ASSERT_TRUE(recorder.waitExit());
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.lines, std::vector<std::string>{"/private/folder|" + std::string(path)});
}

TEST_F(ChildTest, UnfinishedLineMayHoldExactlyTheLimit) {
  Recorder fits;
  auto a = shell("head -c 1024 /dev/zero | tr '\\0' x; sleep 0.2; printf '\\nok\\n'", fits, 1024);
  ASSERT_TRUE(fits.waitExit());
  {
    std::lock_guard lock(fits.mutex);
    ASSERT_EQ(fits.lines.size(), 2u);
    EXPECT_EQ(fits.lines[0], std::string(1024, 'x'));
    EXPECT_EQ(fits.lines[1], "ok");
  }

  // One byte more ends the program at once, with no line.
  Recorder over;
  auto started = std::chrono::steady_clock::now();
  auto b = shell("head -c 1025 /dev/zero | tr '\\0' x; exec sleep 30", over, 1024,
                 StopGrace{100ms, 100ms});
  ASSERT_TRUE(over.waitExit());
  EXPECT_TRUE(over.lines.empty());
  EXPECT_TRUE(gone(b->pid()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(10s));
}

TEST_F(ChildTest, MissingProgramThrowsAndDeliversNothing) {
  Recorder recorder;
  for (const char* path : {"/nonexistent/program", "/etc/hostname"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(Child::launch(runner.executor(), path, {}, 1024, recorder.callback()),
                 ChildLaunchError);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.exits, 0);
}

TEST_F(ChildTest, StartsCleanWithOnlyItsStandardStreams) {
  // A descriptor the test leaves inheritable, and SIGPIPE ignored in this
  // process: neither may reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  Recorder recorder;
  // grep replaces the shell and reads its own mask, the one it was started
  // with: a shell waiting for a command blocks every signal meanwhile.
  auto child = shell(
      "for f in /proc/$$/fd/*; do echo fd ${f##*/}; done;"
      "exec grep -E '^(SigBlk|SigIgn):' /proc/$$/status",
      recorder);
  ASSERT_TRUE(recorder.waitExit());
  ::close(leaked);
  std::lock_guard lock(recorder.mutex);
  // The shell's own listing of the folder takes the lowest free descriptor.
  ASSERT_EQ(recorder.lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(recorder.lines.begin(), recorder.lines.begin() + 4),
            (std::vector<std::string>{"fd 0", "fd 1", "fd 2", "fd 3"}));
  // Only the ordinary signals: the C library keeps its two internal ones
  // out of reach of spawn attributes.
  for (int i : {4, 5}) {
    const std::string& line = recorder.lines[i];
    auto mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
    EXPECT_EQ(mask & 0x7fffffffull, 0u) << line;
  }
}

TEST_F(ChildTest, WritesGoOutInOrderAndFailWithoutHarmOnceTheChildIsGone) {
  Recorder recorder;
  auto child = shell("exec cat", recorder);
  std::mutex mutex;
  std::map<std::string, boost::system::error_code> results;
  auto done = [&](std::string tag) {
    return [&, tag](boost::system::error_code ec) {
      std::lock_guard lock(mutex);
      results[tag] = ec;
    };
  };
  auto skipped = std::make_shared<foundation::OnceFlag>();
  skipped->markClaimed();
  child->write("one\n", nullptr, done("one"));
  child->write("never\n", skipped, done("never"));
  child->write("two\n", nullptr, done("two"));
  ASSERT_TRUE(recorder.waitLines(2));
  {
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.lines, (std::vector<std::string>{"one", "two"}));
  }

  child->stop();
  ASSERT_TRUE(recorder.waitExit());
  ASSERT_TRUE(gone(child->pid()));
  EXPECT_FALSE(child->running());
  child->write("late\n", nullptr, done("late"));
  within(2s, [&] {
    std::lock_guard lock(mutex);
    return results.size() == 4;
  });
  std::lock_guard lock(mutex);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_FALSE(results["one"]);
  EXPECT_EQ(results["never"], asio::error::operation_aborted);
  EXPECT_FALSE(results["two"]);
  EXPECT_TRUE(results["late"]);
}

TEST_F(ChildTest, LinesGivenUpBehindTheOneInFrontGoAtOnce) {
  Recorder recorder;
  // Never reads: the first line, far more than a pipe holds, never finishes.
  auto child = shell("exec sleep 30", recorder, 1 << 20, StopGrace{100ms, 100ms});
  std::mutex mutex;
  std::vector<boost::system::error_code> skipped;
  const std::string front(1 << 20, 'f');
  child->write(front + "\n", nullptr, {});
  std::vector<std::shared_ptr<foundation::OnceFlag>> flags;
  for (int i = 0; i < 3; ++i) {
    flags.push_back(std::make_shared<foundation::OnceFlag>());
    child->write(std::string(1 << 20, 'a') + "\n", flags.back(), [&](boost::system::error_code ec) {
      std::lock_guard lock(mutex);
      skipped.push_back(ec);
    });
  }
  for (auto& flag : flags) flag->markClaimed();
  // The next line clears them out; nobody waits for them any more.
  child->write("next\n", nullptr, {});
  within(5s, [&] {
    std::lock_guard lock(mutex);
    return skipped.size() == 3;
  });
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(skipped, std::vector<boost::system::error_code>(3, asio::error::operation_aborted));
  }
  EXPECT_EQ(child->queued(), 2u);
  EXPECT_EQ(child->queuedBytes(), front.size() + 1 + 5);
  child->stop();
  ASSERT_TRUE(recorder.waitExit());
}

TEST_F(ChildTest, AChildOutlivesTheThreadThatLaunchedIt) {
  Recorder recorder;
  std::shared_ptr<Child> child;
  std::thread([&] { child = shell("echo up; exec cat", recorder); }).join();
  ASSERT_TRUE(recorder.waitLines(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(child->running());
  child->stop();
  ASSERT_TRUE(recorder.waitExit());
  EXPECT_TRUE(gone(child->pid()));
}

TEST_F(ChildTest, StopClosesInputThenTerminatesThenKills) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> lines;
  };
  // Each says "up" once its trap is set, "eof" when its input ends and
  // "term" when SIGTERM reaches it; the last one ignores both. Each grace
  // must outlast the program's answer to the step before it, which a busy
  // machine delays.
  const Case cases[] = {
      {"ends with its input", "echo up; cat >/dev/null; echo eof", {"up", "eof"}},
      {"ends on SIGTERM",
       "trap 'echo term; exit 0' TERM; echo up; cat >/dev/null; echo eof; "
       "while :; do sleep 0.02; done",
       {"up", "eof", "term"}},
      {"ends only on SIGKILL",
       "trap '' TERM; echo up; cat >/dev/null; echo eof; "
       "while :; do sleep 0.02; done",
       {"up", "eof"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto child = shell(c.script, recorder, 1 << 20, StopGrace{scaled(2s), scaled(2s)});
    ASSERT_TRUE(recorder.waitLines(1));
    child->stop();
    child->stop();  // a second stop changes nothing
    ASSERT_TRUE(recorder.waitExit());
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.lines, c.lines);
    EXPECT_TRUE(gone(child->pid())) << "still alive or never reaped";
  }
}

TEST_F(ChildTest, AStopReachesWhatTheChildStartedWithoutExec) {
  // Wrapper scripts that run their program as a child of their own, the way
  // "python3 server.py" without exec would.
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"a program that ends on SIGTERM", "sleep 30.5; :"},
      {"a program that ignores SIGTERM while its wrapper ends on it",
       "(trap '' TERM; exec sleep 30.5) & wait"},
      {"both ignore SIGTERM", "trap '' TERM; sleep 30.5; :"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto child = shell(c.script, recorder, 1 << 20, StopGrace{100ms, 100ms});
    pid_t program = 0;
    within(5s, [&] {
      for (pid_t pid : childrenOf(child->pid()))
        if (auto info = processInfo(pid); info && info->arguments == "sleep 30.5") program = pid;
      return program != 0;
    });
    ASSERT_NE(program, 0) << "the program never started";
    child->stop();
    // The program holds the output open, so its end comes only with the program's.
    EXPECT_TRUE(recorder.waitExit(scaled(10s)));
    within(10s, [&] { return !alive(program); });
    EXPECT_FALSE(alive(program)) << "the wrapper's program outlived the stop";
    if (alive(program)) ::kill(program, SIGKILL);
    EXPECT_TRUE(gone(child->pid()));
  }
}

TEST_F(ChildTest, LaunchThatRunsOutOfDescriptorsLeavesNoProcess) {
  // Every descriptor below `first` is taken; the limit leaves exactly the
  // three pipes of one launch and the pipe that reports its exec, so the
  // program starts but its pidfd cannot be opened.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  std::vector<int> taken;
  int first = -1;
  while (first < 0) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (fd > highest) {
      ::close(fd);
      first = fd;
    } else {
      taken.push_back(fd);
    }
  }
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(first + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Recorder recorder;
  bool threw = false;
  try {
    Child::launch(runner.executor(), "/bin/sleep", {"30.25"}, 1024, recorder.callback());
  } catch (const ChildLaunchError&) {
    threw = true;
  } catch (...) {
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  for (int fd : taken) ::close(fd);
  EXPECT_TRUE(threw);

  std::vector<pid_t> left;
  for (pid_t pid : childrenOf(::getpid()))
    if (auto info = processInfo(pid); info && info->arguments == "/bin/sleep 30.25")
      left.push_back(pid);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << "the program outlived its failed launch";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.exits, 0);
}

TEST_F(ChildTest, ChildrenOfAKilledHostEndWithTheirInput) {
  foundation::testing::TempFolder folder;
  foundation::testing::writeFile(folder / "state.json", "{}");
  // Under a user service manager too: Studio leaves the host's unit, the
  // host's own children never do. A stand-in systemd-run notes any use.
  std::filesystem::create_directories(folder / "bin");
  foundation::testing::writeFile(folder / "bin/systemd-run",
                                 "#!/bin/sh\necho \"$@\" >> '" + folder / "scopes" + "'\n");
  ::chmod((folder / "bin/systemd-run").c_str(), 0755);
  const std::vector<std::vector<std::string>> environments = {
      {}, {"INVOCATION_ID=0123456789abcdef0123456789abcdef", "PATH=" + folder / "bin"}};
  for (const auto& environment : environments) {
    SCOPED_TRACE(environment.empty() ? "plain" : "under a user service manager");
    // env replaces itself with the holder: the pid stays the holder's.
    std::vector<std::string> arguments = environment;
    for (const std::string& a :
         {std::string(CHILD_HOLDER_PATH), std::string(FAKE_STUDIO_MCP_PATH), folder / "state.json",
          folder / "journal", std::string(FAKE_VISTREL_PATH)})
      arguments.push_back(a);
    Recorder host;
    auto holder =
        Child::launch(runner.executor(), "/usr/bin/env", arguments, 1024, host.callback());
    ASSERT_TRUE(host.waitLines(1, scaled(20s)));
    {
      std::lock_guard lock(host.mutex);
      ASSERT_EQ(host.lines, std::vector<std::string>{"ready"});
    }
    const auto children = childrenOf(holder->pid());
    ASSERT_EQ(children.size(), 2u) << "the MCP server and the capture program";
    ::kill(holder->pid(), SIGKILL);
    ASSERT_TRUE(host.waitExit());
    const auto until = std::chrono::steady_clock::now() + scaled(5s);
    for (pid_t pid : children) {
      while (alive(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(alive(pid)) << "child " << pid << " outlived the host";
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "scopes")) << "a child went through systemd-run";
}

}  // namespace
}  // namespace kelvane::host::studio
