#include "host/studio/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async_test_runner.h"
#include "host/foundation/process_hygiene.h"

namespace kelvane::host::studio {
namespace {

namespace asio = boost::asio;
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
  bool waitExit(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return exits > 0; });
  }
  bool waitLines(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return lines.size() >= n; });
  }
};

class ChildTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { foundation::ignoreSigpipe(); }

  std::shared_ptr<Child> shell(const std::string& script, Recorder& recorder,
                               std::int64_t limit = 1 << 20) {
    return Child::launch(runner.executor(), "/bin/sh", {"-c", script}, limit, recorder.callback());
  }

  static bool gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
      if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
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
  auto b = shell("head -c 1025 /dev/zero | tr '\\0' x; exec sleep 30", over, 1024);
  ASSERT_TRUE(over.waitExit());
  EXPECT_TRUE(over.lines.empty());
  EXPECT_TRUE(gone(b->pid()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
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
  auto child = shell(
      "for f in /proc/$$/fd/*; do echo fd ${f##*/}; done;"
      "grep -E '^(SigBlk|SigIgn):' /proc/$$/status",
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

  child->terminate();
  ASSERT_TRUE(recorder.waitExit());
  ASSERT_TRUE(gone(child->pid()));
  EXPECT_FALSE(child->running());
  child->write("late\n", nullptr, done("late"));
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex);
      if (results.size() == 4) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_FALSE(results["one"]);
  EXPECT_EQ(results["never"], asio::error::operation_aborted);
  EXPECT_FALSE(results["two"]);
  EXPECT_TRUE(results["late"]);
}

}  // namespace
}  // namespace kelvane::host::studio
