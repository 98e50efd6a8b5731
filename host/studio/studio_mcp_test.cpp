/*
 * Exercises the MCP client end to end against real child processes: a fake server whose behaviour
 * each test sets through `world.setState`, plain shell scripts, or a missing program. The fixture
 * builds one client per test on the runner's executor and drives its coroutines to completion from
 * the test thread, or from several std::async threads when requests must overlap, then closes it
 * in TearDown. Assertions read back the exact lines the fake server received, the pids it
 * recorded, and the error kind and message each failed call raised. Time limits are kept short
 * through Options, and one test replaces the clock to move time by hand.
 */
#include "host/studio/studio_mcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async_test_runner.h"
#include "host/foundation/process_hygiene.h"
#include "host/foundation/system_log.h"
#include "host/studio/test_support/fake_mcp_world.h"
#include "host/studio/test_support/process_probe.h"

namespace kelvane::host::studio {
namespace {

namespace asio = boost::asio;
using core::JSON;
using Kind = StudioMcpError::Kind;
using namespace std::chrono_literals;

// The exact handshake a new client must send first, with id 1; later tests splice another digit in
// at offset 6 to get the handshake of a later server.
const char* const initializeLine =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
    R"("clientInfo":{"name":"kelvane-studio-host","version":"9.9"},"protocolVersion":"2025-06-18"}})";
// The notification after initialize carries no id, so it uses up none of the request numbers.
const char* const initializedLine = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

using testing::gone;

// How many of `pids` ended as children of this process and were never reaped.
int zombieChildren(const std::vector<pid_t>& pids) {
  int zombies = 0;
  // Only a process still listed with this test as its parent and in state 'Z' counts; one already
  // reaped or taken over by another parent does not.
  for (auto pid : pids)
    if (auto info = testing::processInfo(pid);
        info && info->parent == ::getpid() && info->state == 'Z')
      ++zombies;
  return zombies;
}

// Holds a process as its tracer: once the process is killed, its parent
// cannot reap it until the tracer lets go, so to its parent it is a process
// that even SIGKILL does not end.
class Tracer {
 public:
  // Forks a helper that seizes `target` with ptrace and reports the outcome as one byte on a pipe;
  // attached() stays false if the pipe, the fork or the seize fails.
  explicit Tracer(pid_t target) {
    int ready[2];
    // Close-on-exec keeps these pipe ends out of servers the client may spawn from other threads
    // meanwhile.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls: the test has other threads.
      const char attached = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 1 : 0;
      if (::write(ready[1], &attached, 1) != 1) ::_exit(1);
      // The helper stays the tracer until release() kills it; pausing keeps it alive without
      // touching the tracee.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // With the parent's write end closed, a helper that dies before writing gives end of file, so
    // the read returns 0 and attached_ stays false.
    char said = 0;
    if (pid_ > 0 && ::read(ready[0], &said, 1) == 1) attached_ = said == 1;
    ::close(ready[0]);
  }
  ~Tracer() { release(); }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  bool attached() const { return attached_; }
  // Killing the tracer detaches it from the target so the target's parent can reap it at last;
  // waitpid reaps the helper itself, and pid_ = -1 makes later calls do nothing.
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool attached_ = false;
};

class StudioMcpTest : public ::testing::Test {
 protected:
  // Writing to a server that has already exited would otherwise raise SIGPIPE and end the whole
  // test process.
  static void SetUpTestSuite() { foundation::ignoreSigpipe(); }

  void TearDown() override {
    // Closing here stops any running server before the fixture's members are destroyed, so no
    // server outlives its test.
    if (mcp) runner.run(mcp->close());
  }

  std::shared_ptr<StudioMcp> client(StudioMcp::Options options = {}) {
    // Servers that ignore their input's end need not hold the tests up.
    options.stopGrace = {100ms, 100ms};
    mcp = StudioMcp::create(runner.executor(), world.command(), {"kelvane-studio-host", "9.9"},
                            nullptr, options);
    return mcp;
  }

  JSON call(const std::string& name, JSON arguments = JSON::object(),
            StudioMcp::Duration timeout = 5s) {
    // The 20 s given to the runner is wider than the request timeouts these tests pass.
    return runner.run(mcp->call(name, std::move(arguments), timeout), 20s);
  }

  // The failure of one call, as kind and message.
  std::pair<Kind, std::string> failure(const std::string& name, StudioMcp::Duration timeout = 5s,
                                       JSON arguments = JSON::object()) {
    try {
      call(name, std::move(arguments), timeout);
    } catch (const StudioMcpError& e) {
      return {e.kind(), e.what()};
    }
    ADD_FAILURE() << name << " succeeded";
    // Returning unavailable with an empty message after recording the failure keeps the caller's
    // comparison failing as well.
    return {Kind::unavailable, ""};
  }

  // The one server, stopped as stuck, is gone; the next call starts another.
  void expectStuckServerReplaced() {
    ASSERT_EQ(world.pids().size(), 1u);
    EXPECT_TRUE(gone(world.pids()[0]));
    // An empty state lets the next server behave normally.
    world.setState(JSON::object());
    call("after");
    EXPECT_EQ(world.pids().size(), 2u);
  }

  static JSON echoed(const JSON& result) {
    // The fake server's echo answer puts the call's name and arguments, encoded as JSON text, in
    // the first content item.
    const JSON& item = result["content"]->asArray()->front();
    return JSON::parse(*item["text"]->asString());
  }

  testing::FakeMcpWorld world;
  foundation::testing::AsyncTestRunner runner;
  std::shared_ptr<StudioMcp> mcp;
};

TEST_F(StudioMcpTest, HandshakesOnceAndNumbersRequestsOnAcrossRestarts) {
  // A banner line and a flood of error output change nothing.
  world.setState(JSON{{"banner", "StudioMCP starting up"}, {"stderrBytes", 4 << 20}});
  client();
  JSON result = call("echo", JSON{{"a", 1}});
  EXPECT_EQ(echoed(result), (JSON{{"arguments", JSON{{"a", 1}}}, {"name", "echo"}}));
  auto tools = runner.run(mcp->tools(5s));
  EXPECT_EQ(tools.size(), 14u);

  // The server leaves on the next call; the one after starts a new one.
  world.setState(JSON{{"exitAfterCalls", 1}});
  EXPECT_EQ(failure("echo"), std::make_pair(Kind::unavailable, std::string("StudioMCP exited")));
  world.setState(JSON::object());
  call("again");

  auto lines = world.received();
  // Eight lines: initialize (1), initialized, echo (2), tools/list (3), the echo the server leaves
  // on (4), then the second server's initialize (5), initialized, and "again" (6).
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], initializeLine);
  EXPECT_EQ(lines[1], initializedLine);
  EXPECT_EQ(
      lines[2],
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":1},"name":"echo"}})");
  EXPECT_EQ(lines[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(
      lines[4],
      R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"echo"}})");
  // Offset 6 is the digit right after `{"id":`, so this is the handshake with id 5.
  EXPECT_EQ(lines[5], std::string(initializeLine).replace(6, 1, "5"));
  EXPECT_EQ(lines[6], initializedLine);
  EXPECT_EQ(
      lines[7],
      R"({"id":6,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"again"}})");
  EXPECT_EQ(world.pids().size(), 2u);
}

TEST_F(StudioMcpTest, ReadsAnswersByTheirIdAndError) {
  client();
  struct Case {
    const char* name;
    JSON state;
    std::optional<std::pair<Kind, std::string>> failure;  // none: succeeds
  };
  // Each case sets how the fake server answers one "probe" call on the same server; an answer with
  // a string id is not matched to the request, so that call runs into its 1500 ms timeout.
  const Case cases[] = {
      {"numeric id written as a double", JSON{{"idForm", "double"}}, std::nullopt},
      {"duplicate answers", JSON{{"duplicate", true}}, std::nullopt},
      {"error with a message", JSON{{"error", "message"}},
       std::make_pair(Kind::rpc, std::string("tool failed"))},
      {"error without a message", JSON{{"error", "no_message"}},
       std::make_pair(Kind::rpc, std::string("StudioMCP error"))},
      {"null error", JSON{{"error", "null"}},
       std::make_pair(Kind::rpc, std::string("StudioMCP error"))},
      {"error together with a result", JSON{{"error", "with_result"}},
       std::make_pair(Kind::rpc, std::string("both"))},
      {"string id is no answer", JSON{{"idForm", "string"}},
       std::make_pair(Kind::timeout, std::string("tools/call took longer than 1500 ms"))},
      // The server's ping carries the id of our pending request.
      {"server ping with a colliding id", JSON{{"pingFirst", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.setState(c.state);
    if (c.failure) {
      EXPECT_EQ(failure("probe", 1500ms), *c.failure);
    } else {
      EXPECT_EQ(*echoed(call("probe", JSON{{"n", 7}}))["name"]->asString(), "probe");
    }
  }
  // Whatever came before, the one server still serves requests.
  world.setState(JSON::object());
  call("after");
  EXPECT_EQ(world.pids().size(), 1u);
  // Our reply to the server's ping is an answer line with an empty result and no method; finding
  // one shows the colliding ping was handled as a request, not as the answer to ours.
  bool pong = false;
  for (const auto& line : world.received())
    if (line.find(R"("jsonrpc":"2.0","result":{}})") != std::string::npos &&
        line.find(R"("method")") == std::string::npos)
      pong = true;
  EXPECT_TRUE(pong) << "the server's ping was not answered";
}

TEST_F(StudioMcpTest, StaleAnswerRetriesOnceOnAFreshServer) {
  client();
  // One stale answer left: the first attempt is refused as stale and the retry on a new server
  // succeeds.
  world.setState(JSON{{"staleLeft", 1}});
  call("fresh");
  auto lines = world.received();
  // Six lines: initialize (1), initialized, the stale call (2), the new server's initialize (3),
  // initialized, and the retry (4) with the same tool name.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[2].find(R"("id":2,)"), std::string::npos);
  EXPECT_EQ(lines[3], std::string(initializeLine).replace(6, 1, "3"));
  EXPECT_EQ(lines[4], initializedLine);
  EXPECT_NE(lines[5].find(R"("id":4,)"), std::string::npos);
  EXPECT_NE(lines[5].find(R"("name":"fresh")"), std::string::npos);
  ASSERT_EQ(world.pids().size(), 2u);
  EXPECT_TRUE(gone(world.pids()[0]));

  world.setState(JSON{{"staleLeft", 2}});
  // With two stale answers left, the single retry is stale too, and its error reaches the caller.
  EXPECT_EQ(failure("again"), std::make_pair(Kind::stale, std::string("Proxy is out of date")));
}

TEST_F(StudioMcpTest, FailsToStartWithoutServerAndAsksAgain) {
  client();
  world.installed = false;
  // Two failures and two questions show a missing install is not remembered: the command is asked
  // again at each start.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(failure("x"),
              std::make_pair(Kind::unavailable,
                             std::string("Roblox Studio is not installed on this computer")));
  EXPECT_EQ(world.asked, 2);
  EXPECT_TRUE(world.pids().empty());

  // A command naming a program that does not exist fails when spawned, and the message carries the
  // system's error text.
  auto broken = StudioMcp::create(
      runner.executor(),
      []() -> asio::awaitable<std::optional<ProcessCommand>> {
        co_return ProcessCommand{"/nonexistent/StudioMCP", {}};
      },
      {"kelvane-doctor", "1"}, nullptr);
  try {
    runner.run(broken->call("x", JSON::object(), 1s));
    ADD_FAILURE() << "started a missing program";
  } catch (const StudioMcpError& e) {
    EXPECT_EQ(e.kind(), Kind::unavailable);
    EXPECT_STREQ(e.what(), "StudioMCP could not start: No such file or directory");
  }
  EXPECT_FALSE(runner.run(broken->available()));

  world.installed = true;
  // Once installed, available() starts a server and leaves it running, so exactly one pid is
  // recorded.
  EXPECT_TRUE(runner.run(mcp->available()));
  EXPECT_EQ(world.pids().size(), 1u);
}

TEST_F(StudioMcpTest, ServerExitFailsEveryWaitingRequest) {
  client();
  runner.run(mcp->available());
  // The server answers none of the three calls and exits after them, so all three are pending when
  // it ends and each gets the same failure.
  world.setState(JSON{{"calls", "silent"}, {"exitAfterCalls", 3}});
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      try {
        call("wait" + std::to_string(i), JSON::object(), 10s);
        return std::string("answered");
      } catch (const StudioMcpError& e) {
        return std::string(e.what());
      }
    }));
  }
  for (auto& f : calls) EXPECT_EQ(f.get(), "StudioMCP exited");
  world.setState(JSON::object());
  call("next");
  EXPECT_EQ(world.pids().size(), 2u);
}

TEST_F(StudioMcpTest, MatchesAnswersThatComeInAnyOrder) {
  client();
  runner.run(mcp->available());
  // The fake server holds three calls before answering; each caller must still get the answer
  // naming its own tool.
  world.setState(JSON{{"holdCalls", 3}});
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      return *echoed(call("tool" + std::to_string(i), JSON::object(), 10s))["name"]->asString();
    }));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].get(), "tool" + std::to_string(i));
}

TEST_F(StudioMcpTest, OverlongAnswerEndsTheServer) {
  StudioMcp::Options options;
  options.lineLimit = 4096;
  client(options);
  // One byte over the 4096-byte limit is enough to end the server.
  world.setState(JSON{{"floodBytes", 4097}});
  EXPECT_EQ(failure("flood"), std::make_pair(Kind::unavailable, std::string("StudioMCP exited")));
  ASSERT_EQ(world.pids().size(), 1u);
  EXPECT_TRUE(gone(world.pids()[0]));
  world.setState(JSON::object());
  call("after");
}

TEST_F(StudioMcpTest, CloseDuringStartEndsItForGood) {
  // The server never answers initialize, so both callers end up waiting on one shared start.
  world.setState(JSON{{"initialize", "silent"}});
  client();
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [this] {
      try {
        call("x", JSON::object(), 10s);
        return std::string("answered");
      } catch (const StudioMcpError& e) {
        return std::string(e.what());
      }
    }));
  }
  // Polls for up to about 3 s for the initialize line; exactly one line shows the two callers did
  // not start two servers.
  for (int i = 0; i < 300 && world.received().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(world.received().size(), 1u);
  runner.run(mcp->close());
  for (auto& f : waiting) EXPECT_EQ(f.get(), "StudioMCP was closed");
  ASSERT_EQ(world.pids().size(), 1u);
  EXPECT_TRUE(gone(world.pids()[0]));

  // After close, new requests fail with the closed kind, available() is false, and the command is
  // never asked again.
  EXPECT_EQ(failure("later"), std::make_pair(Kind::closed, std::string("StudioMCP was closed")));
  EXPECT_FALSE(runner.run(mcp->available()));
  EXPECT_EQ(world.pids().size(), 1u);
  EXPECT_EQ(world.asked, 1);
}

TEST_F(StudioMcpTest, InitializeFailuresEndTheStart) {
  struct Case {
    JSON state;
    Kind kind;
    std::string message;
    std::size_t servers;
  };
  const Case cases[] = {
      {JSON{{"initialize", "silent"}}, Kind::timeout, "StudioMCP did not answer initialize", 1},
      {JSON{{"initialize", "error"}}, Kind::rpc, "initialize refused", 1},
      // A stale initialize gets the one retry, on a second server.
      {JSON{{"initialize", "stale"}}, Kind::stale, "Proxy is out of date", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case gets its own fake world and client, so its pid count covers only its own starts.
    testing::FakeMcpWorld fresh;
    fresh.setState(c.state);
    StudioMcp::Options options;
    // Only the silent server waits the limit out; the others answer at once.
    options.initializeTimeout = c.kind == Kind::timeout ? 1s : 10s;
    auto one = StudioMcp::create(runner.executor(), fresh.command(), {"kelvane-studio-host", "9.9"},
                                 nullptr, options);
    try {
      runner.run(one->call("x", JSON::object(), 5s));
      ADD_FAILURE() << "started";
    } catch (const StudioMcpError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.what(), c.message);
    }
    auto pids = fresh.pids();
    // A silent server may be ended before it wrote its first journal line.
    if (c.kind == Kind::timeout) {
      EXPECT_LE(pids.size(), c.servers);
    } else {
      EXPECT_EQ(pids.size(), c.servers);
    }
    for (auto pid : pids) EXPECT_TRUE(gone(pid));
    runner.run(one->close());
  }
}

TEST_F(StudioMcpTest, ServerThatStopsReadingCannotHoldOtherRequests) {
  world.setState(JSON{{"stopReading", true}});
  client();
  runner.run(mcp->available());
  // Far more than a pipe holds: this write never finishes.
  JSON big = JSON{{"blob", std::string(1 << 20, 'b')}};
  auto started = std::chrono::steady_clock::now();
  // The big request starts first and blocks on the full pipe; the small one, sent 50 ms later,
  // must still time out at its own 400 ms instead of waiting behind it.
  auto stuck = std::async(std::launch::async, [&] { return failure("big", 400ms, big); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(failure("small", 400ms),
            std::make_pair(Kind::timeout, std::string("tools/call took longer than 400 ms")));
  EXPECT_EQ(stuck.get().first, Kind::timeout);
  // Both ended at their limits, not whenever the server might read again.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(StudioMcpTest, RestartsLeaveNoZombies) {
  client();
  world.setState(JSON{{"exitAfterCalls", 1}});
  // Each call starts a new server that exits on that call, so twenty calls make twenty servers.
  for (int i = 0; i < 20; ++i) failure("bye");
  EXPECT_EQ(world.pids().size(), 20u);
  // The pause gives the client time to handle the last server's exit before zombies are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(zombieChildren(world.pids()), 0);
  for (auto pid : world.pids()) EXPECT_TRUE(gone(pid)) << pid;
}

TEST_F(StudioMcpTest, AServerThatEndsDuringItsStartIsReplacedByTheNextRequest) {
  // Servers that read the initialize request and end at one point or another
  // of the start; the fake server stands in for the next, healthy one.
  const std::string answer = R"(IFS= read -r l; id=${l#*'"id":'}; id=${id%%,*}; )"
                             R"(printf '{"id":%s,"jsonrpc":"2.0","result":{}}\n' "$id"; )";
  // The answer prefix reads the initialize line, cuts out the text between `"id":` and the next
  // comma, and answers that id with an empty result; each script then ends at a different point of
  // the start.
  const std::vector<std::pair<std::string, std::string>> servers = {
      {"before answering", "IFS= read -r l; exit 0"},
      {"right after answering", answer + "exit 0"},
      {"closing its output after answering", answer + "exec >&-; exec sleep 5"},
      {"during the notification", answer + "head -c 5 >/dev/null; exit 0"},
      {"after the notification", answer + "IFS= read -r l; exit 0"},
  };
  // Shared between the test thread, which sets it, and the command coroutine, which reads it at
  // each start.
  std::atomic<int> which{-1};  // none: the fake server
  StudioMcp::Command command = [&]() -> asio::awaitable<std::optional<ProcessCommand>> {
    const int i = which.load();
    if (i < 0) co_return world.processCommand();
    co_return ProcessCommand{"/bin/sh", {"-c", servers[static_cast<std::size_t>(i)].second}};
  };
  StudioMcp::Options options;
  // Short grace periods so the script that closes its output and sleeps 5 s is not waited on for
  // long.
  options.stopGrace = {50ms, 50ms};
  for (int round = 0; round < 12; ++round) {
    for (std::size_t i = 0; i < servers.size(); ++i) {
      SCOPED_TRACE(servers[i].first + ", round " + std::to_string(round));
      // A fresh client per case makes the scripted server its first start.
      if (mcp) runner.run(mcp->close());
      mcp = StudioMcp::create(runner.executor(), command, {"kelvane-studio-host", "9.9"}, nullptr,
                              options);
      which = static_cast<int>(i);
      // Whether the scripted server survives its start differs by case, so the result is ignored.
      runner.run(mcp->available());  // either way
      which = -1;
      // Requests may meet the ended server until its end has been handled;
      // soon after, one reaches a new server.
      std::string failed;
      // Up to 50 tries, 20 ms apart, before the last error fails the case.
      for (int attempt = 0; attempt < 50; ++attempt) {
        try {
          call("after", JSON::object(), 5s);
          failed.clear();
          break;
        } catch (const std::exception& e) {
          failed = e.what();
        }
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_EQ(failed, "");
    }
  }
}

TEST_F(StudioMcpTest, AServerThatAsksWithoutReadingIsStoppedAsStuck) {
  StudioMcp::Options options;
  // With 64 lines allowed to queue, 20000 pings whose replies the server never reads go far past
  // the limit.
  options.queueLimit = 64;
  options.stopGrace = {100ms, 100ms};
  client(options);
  runner.run(mcp->available());
  // Far more pings than a pipe holds the replies to.
  world.setState(JSON{{"floodRequests", 20000}});
  EXPECT_EQ(failure("flood", 5s),
            std::make_pair(Kind::unavailable, std::string("StudioMCP exited")));
  expectStuckServerReplaced();
}

TEST_F(StudioMcpTest, AServerThatLeavesTooMuchUnreadForLongIsStoppedAsStuck) {
  // Time stands still until the test moves it.
  std::atomic<std::int64_t> elapsed{0};
  StudioMcp::Options options;
  options.queueBytes = 1 << 20;
  // Nanoseconds on a boot clock that only the loop below moves.
  options.now = [&] {
    return foundation::BootClock::time_point(std::chrono::nanoseconds(elapsed.load()));
  };
  world.setState(JSON{{"stopReading", true}});
  client(options);
  runner.run(mcp->available());
  // Calls nobody gives up on: together far more than the bound, unread.
  const JSON big = JSON{{"blob", std::string(512 << 10, 'b')}};
  // Three calls of 512 KiB each, 1.5 MiB in all, exceed the 1 MiB bound.
  std::vector<std::future<std::pair<Kind, std::string>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return failure("big", 60s, big); }));
  // Over the bound, but not yet for long: each look finds it merely
  // behind, until it has taken nothing for 10 s. (The pipe may still take
  // its first bytes after one look: then the next finds it stuck.)
  std::pair<Kind, std::string> small{Kind::timeout, ""};
  for (int round = 0; round < 20 && small.first != Kind::unavailable; ++round) {
    // Each small call makes the client look at the backlog; advancing 10 s after each matches the
    // default stuckAfter, so a later look finds the server has taken nothing for long enough.
    small = failure("small", 300ms);
    elapsed += std::chrono::nanoseconds(10s).count();
  }
  EXPECT_EQ(small.first, Kind::unavailable) << small.second;
  // Stopping the stuck server also fails the three big calls still waiting on it.
  for (auto& c : calls) EXPECT_EQ(c.get().first, Kind::unavailable);
  expectStuckServerReplaced();
}

TEST_F(StudioMcpTest, ABusyServerThatKeepsReadingIsNotStopped) {
  // Reads its input slowly but steadily while more than the bound waits
  // for it: the calls behind the first find it behind, never stuck.
  StudioMcp::Options options;
  // Four 128 KiB calls queue 512 KiB, twice the 256 KiB bound, while the server keeps reading with
  // 50 ms pauses.
  options.queueBytes = 256 << 10;
  world.setState(JSON{{"readPauseMs", 50}});
  client(options);
  runner.run(mcp->available());
  const JSON big = JSON{{"blob", std::string(128 << 10, 'b')}};
  std::vector<std::future<JSON>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async,
                               [&] { return runner.run(mcp->call("big", big, 60s), 60s); }));
  // Every call is answered in full by the one server.
  for (auto& c : calls) EXPECT_EQ(echoed(c.get())["arguments"]->encoded(), big.encoded());
  EXPECT_EQ(world.pids().size(), 1u);
}

TEST_F(StudioMcpTest, CloseGivesUpOnAServerThatWillNotEnd) {
  // Captures log entries so the test can find the line close writes when it gives up.
  auto system = std::make_shared<foundation::CapturingSystemLog>();
  auto log = std::make_shared<foundation::HostLog>(std::nullopt, false, foundation::LogLevel::info,
                                                   foundation::HostLog::Options{system, {}, -1});
  StudioMcp::Options options;
  // These three spans add up to 500 ms, the least time close is expected to take below.
  options.stopGrace = {100ms, 100ms, 300ms};
  // The server does not end on its own when its input closes.
  world.setState(JSON{{"lingers", true}});
  auto server = StudioMcp::create(runner.executor(), world.command(),
                                  {"kelvane-studio-host", "9.9"}, log, options);
  runner.run(server->available());
  ASSERT_EQ(world.pids().size(), 1u);
  // With the test holding the server as tracer, even a kill cannot let its parent reap it.
  Tracer tracer(world.pids()[0]);
  ASSERT_TRUE(tracer.attached());

  const auto began = std::chrono::steady_clock::now();
  runner.run(server->close());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
  bool said = false;
  for (const auto& entry : system->entries())
    said = said || entry.text.find("StudioMCP did not end") != std::string::npos;
  EXPECT_TRUE(said);
  // Once let go, it is reaped after all.
  tracer.release();
  EXPECT_TRUE(gone(world.pids()[0]));
}

}  // namespace
}  // namespace kelvane::host::studio
