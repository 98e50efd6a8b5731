// The commands that reach a host, against a scripted host on a real control
// socket: which of the published states end the wait of "pair", when
// "unpair" may say the key is gone, and what every command says of a host
// that does not answer; and which addresses reach the browser opener.

#include "host/daemon/pairing_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "async_test_runner.h"
#include "core/json.h"
#include "host/daemon/control_link.h"
#include "host/daemon/doctor.h"
#include "host/foundation/control_handler.h"
#include "host/foundation/control_server.h"
#include "test_temp_folder.h"

namespace kelvane::host::daemon {
namespace {

namespace asio = boost::asio;
using core::DaemonState;
using core::PairCode;
using foundation::testing::AsyncTestRunner;
using foundation::testing::readFile;
using foundation::testing::TempFolder;
using foundation::testing::writeFile;

const PairCode code{"ABCDEFGH", "https://kelvane.app/approve", "2099-01-01T00:00:00.000Z"};

// A host whose "pair" publishes some states before it answers and some
// after, and whose "unpair" succeeds without touching any file. Its
// "status" says the state it published last, or the one it answered with.
class ScriptedHost final : public foundation::ControlHandler,
                           public std::enable_shared_from_this<ScriptedHost> {
 public:
  std::vector<DaemonState> before;
  DaemonState answer = DaemonState::unpaired(core::UnpairedWhy::new_);
  // The state once the answer is out, when the pairing ended before that
  // (the answer was read just before the end).
  std::optional<DaemonState> settled;
  std::vector<DaemonState> after;
  std::shared_ptr<foundation::ControlServer> server;

  // While set, "status" (and so every client's "watch") is never answered.
  std::atomic<bool> silent{false};
  // When not negative, only this many more "status" (or "watch") are
  // answered; the host is silent after them.
  std::atomic<int> answersLeft{-1};
  // How long the host holds the thread it runs on as it falls silent: on a
  // runner of one thread, the command's own timers then wake up late, as
  // they do on a busy machine.
  std::chrono::milliseconds stall{0};

  void setState(DaemonState state) {
    std::lock_guard lock(mutex_);
    current_ = std::move(state);
  }

  asio::awaitable<core::DaemonStatus> status() override {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    if (answersLeft >= 0 && answersLeft-- == 0) {
      silent = true;
      std::this_thread::sleep_for(stall);
    }
    while (silent) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    core::DaemonStatus s;
    s.version = "1.0";
    std::lock_guard lock(mutex_);
    s.state = std::exchange(answering_, false) ? answer : current_;
    co_return s;
  }
  asio::awaitable<void> pair(std::optional<std::string>, std::optional<std::string>) override {
    for (const auto& state : before) co_await server->broadcast(statusOf(state));
    {
      std::lock_guard lock(mutex_);
      current_ = settled.value_or(answer);
      answering_ = true;
    }
    asio::co_spawn(co_await asio::this_coro::executor, publishLater(shared_from_this(), after),
                   asio::detached);
  }
  asio::awaitable<void> cancelPair() override { co_return; }
  asio::awaitable<void> unpair() override { co_return; }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  static core::DaemonStatus statusOf(DaemonState state) {
    core::DaemonStatus s;
    s.version = "1.0";
    s.state = std::move(state);
    return s;
  }
  static asio::awaitable<void> publishLater(std::shared_ptr<ScriptedHost> host,
                                            std::vector<DaemonState> states) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    for (const auto& state : states) {
      host->setState(state);
      co_await host->server->broadcast(statusOf(state));
    }
  }

  std::mutex mutex_;
  DaemonState current_ = DaemonState::unpaired(core::UnpairedWhy::new_);
  // The next "status" is the one the answer to "pair" carries.
  bool answering_ = false;
};

struct ScriptedSocket {
  explicit ScriptedSocket(int threads = 4) : runner(threads) {
    std::filesystem::create_directories(temp / "host");
    ::chmod((temp / "host").c_str(), 0700);
    paths.home = temp / "host";
    paths.control = temp / "host/control.sock";
    paths.controlToken = temp / "host/control.token";
    paths.credentials = temp / "host/credentials.json";
    out = ::open((temp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    err = ::open((temp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    host = std::make_shared<ScriptedHost>();
    host->server =
        runner.run(foundation::ControlServer::serve(paths.control, paths.controlToken, host));
  }
  ~ScriptedSocket() {
    host->answersLeft = -1;
    host->silent = false;
    // A runner that gave up on a command has stopped: nothing runs there.
    if (!runner.io().stopped()) runner.run(host->server->close());
    host->server.reset();
    ::close(out);
    ::close(err);
  }
  CommandContext context() {
    return {runner.executor(), Console{out, err}, {{"SSH_CONNECTION", "test"}}, "1.0"};
  }
  std::string stdout_() { return readFile(temp / "out"); }
  std::string stderr_() { return readFile(temp / "err"); }

  TempFolder temp;
  AsyncTestRunner runner;
  core::HostPaths paths;
  int out = -1;
  int err = -1;
  std::shared_ptr<ScriptedHost> host;
};

TEST(PairCommand, WaitsForTheEndOfItsOwnPairingAndShowsTheCodeOnce) {
  const auto pairing = DaemonState::pairing("https://kelvane.app");
  const auto withCode = DaemonState::pairing("https://kelvane.app", code);
  const auto paired =
      DaemonState::paired("https://kelvane.app", "host_1", core::HostSnapshot::connecting(0));
  const auto fresh = DaemonState::unpaired(core::UnpairedWhy::new_);
  const auto cancelled = DaemonState::unpaired(core::UnpairedWhy::cancelled);
  struct Case {
    const char* name;
    std::vector<DaemonState> before;
    DaemonState answer;
    std::optional<DaemonState> settled;
    std::vector<DaemonState> after;
    int status;
    DaemonState final;
  };
  const std::vector<Case> cases = {
      {"ends after the answer", {pairing}, withCode, {}, {withCode, paired}, 0, paired},
      // The end came before the answer resumed the command: it still counts.
      {"ends before the answer", {withCode, paired}, withCode, paired, {}, 0, paired},
      // The host sends only the newest of the states a client has not read
      // yet, so the end can overtake the answer with no pairing state
      // before it; nothing more comes after the answer.
      {"the end overtook the answer", {paired}, withCode, paired, {}, 0, paired},
      // A state from before the request never ends the wait; the code
      // arrives later and is shown then.
      {"stale state first", {fresh}, pairing, {}, {withCode, withCode, cancelled}, 1, cancelled},
      {"already over", {}, paired, {}, {}, 0, paired},
      // Another client's pairing was under way when the link connected and
      // ended just before this request: its end is not this pairing's.
      {"another pairing ended first",
       {cancelled, pairing},
       withCode,
       {},
       {withCode, paired},
       0,
       paired},
  };
  for (const auto& c : cases) {
    ScriptedSocket s;
    if (std::string_view(c.name) == "another pairing ended first") s.host->setState(withCode);
    s.host->before = c.before;
    s.host->answer = c.answer;
    s.host->settled = c.settled;
    s.host->after = c.after;
    HostOptions options;
    options.browser = false;
    int status = -1;
    try {
      status = s.runner.run(pairCommand(s.context(), s.paths, options, "https://kelvane.app"));
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(status, c.status) << c.name;
    const std::string out = s.stdout_();
    const std::string final = c.final.describe(std::chrono::system_clock::now()) + "\n";
    EXPECT_TRUE(out.ends_with(final)) << c.name << ": " << out;
    const auto shown = out.find("  Your code: ABCD-EFGH\n");
    const bool hadCode = c.answer.as<DaemonState::Pairing>() != nullptr;
    EXPECT_EQ(shown != std::string::npos, hadCode) << c.name << ": " << out;
    if (shown != std::string::npos) {
      EXPECT_EQ(out.find("  Your code: ", shown + 1), std::string::npos) << c.name << ": " << out;
    }
  }
}

TEST(UnpairCommand, ThroughAHostTheKeyMustReallyBeGone) {
  ScriptedSocket s;
  writeFile(s.paths.credentials, "{}");
  EXPECT_EQ(s.runner.run(unpairCommand(s.context(), s.paths)), 1);
  EXPECT_EQ(s.stderr_(),
            "The key could not be removed: " + s.paths.credentials + " still exists\n");
  EXPECT_EQ(s.stdout_(), "");

  std::filesystem::remove(s.paths.credentials);
  EXPECT_EQ(s.runner.run(unpairCommand(s.context(), s.paths)), 0);
  EXPECT_EQ(s.stdout_(), "Unpaired. This computer's key is gone.\n");
}

// A host that holds the home's lock but does not answer is still the host:
// no command acts on its own, the key stays, and the person is told why,
// whether the host never takes the link or never answers once it has.
TEST(HostCommands, ABusyHostIsNeverTakenForNoHost) {
  const LinkTimings quick{std::chrono::milliseconds(100), std::chrono::milliseconds(400),
                          std::chrono::milliseconds(10)};
  const std::string sentence = HostNotAnswering().what();
  const std::string notice = std::string(waitingForHostText) + "\n";
  const std::string asJson =
      core::JSON{{"running", true},
                 {"status", nullptr},
                 {"pid", static_cast<std::int64_t>(::getpid())},
                 {"error", core::JSON{{"code", "host_not_answering"}, {"message", sentence}}}}
          .encoded() +
      "\n";
  const std::string doctorLine = "\u2717 The host is running but does not answer\n";
  struct Case {
    std::string command;
    int answers;  // how many "status" or "watch" the host answers first
    std::string out;
    std::string err;
    std::chrono::milliseconds stall{0};  // see ScriptedHost::stall
  };
  // Woken up only after the patience is spent, the command still said it
  // was waiting before it gave up.
  const auto late = std::chrono::milliseconds(600);
  const std::vector<Case> cases = {
      {"pair", 0, "", notice + sentence + "\n"},
      {"pair", 0, "", notice + sentence + "\n", late},
      {"status", 1, "", notice + sentence + "\n", late},
      {"unpair", 0, "", notice + sentence + "\n"},
      {"status", 0, "", notice + sentence + "\n"},
      {"status", 1, "", notice + sentence + "\n"},
      {"status --json", 0, asJson, notice + sentence + "\n"},
      {"status --json", 1, asJson, notice + sentence + "\n"},
      {"doctor", 0, doctorLine, notice},
      {"doctor", 1, doctorLine, notice},
  };
  for (const auto& c : cases) {
    const std::string name = c.command + " after " + std::to_string(c.answers) + " answers" +
                             (c.stall.count() ? ", woken late" : "");
    ScriptedSocket s(c.stall.count() ? 1 : 4);
    s.host->answersLeft = c.answers;
    s.host->stall = c.stall;
    writeFile(s.paths.credentials, "{}");
    HostOptions options;
    options.browser = false;
    // A closed port: pairing alone would fail at once, not wait.
    const std::string server = "http://127.0.0.1:9";
    int status = -1;
    if (c.command == "pair") {
      status = s.runner.run(pairCommand(s.context(), s.paths, options, server, quick));
    } else if (c.command == "unpair") {
      status = s.runner.run(unpairCommand(s.context(), s.paths, quick));
    } else if (c.command.starts_with("status")) {
      status =
          s.runner.run(statusCommand(s.context(), s.paths, c.command.ends_with("--json"), quick));
    } else {
      // No Studio and no capture program here: only the host check waits.
      auto context = s.context();
      context.environment["KELVANE_STUDIO_MCP"] = "";
      context.environment["KELVANE_VISTREL"] = "";
      DoctorTimings timings;
      timings.host = quick;
      status = s.runner.run(doctorCommand(context, s.paths, server, false, timings));
    }
    EXPECT_EQ(status, 1) << name;
    if (c.command == "doctor") {
      EXPECT_NE(s.stdout_().find(c.out), std::string::npos) << name << ": " << s.stdout_();
    } else {
      EXPECT_EQ(s.stdout_(), c.out) << name;
    }
    EXPECT_EQ(s.stderr_(), c.err) << name;
    EXPECT_TRUE(std::filesystem::exists(s.paths.credentials)) << name;
  }

  // A host still starting (lock taken, no token written yet) is waited for
  // too, and the link forms once it answers.
  ScriptedSocket s;
  const std::string token = readFile(s.paths.controlToken);
  std::filesystem::remove(s.paths.controlToken);
  auto later = std::async(std::launch::async, [&s, token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    writeFile(s.paths.controlToken, token);
  });
  const LinkTimings patient{std::chrono::milliseconds(100), std::chrono::seconds(10),
                            std::chrono::milliseconds(10)};
  EXPECT_EQ(s.runner.run(statusCommand(s.context(), s.paths, false, patient)), 0);
  later.get();
  EXPECT_TRUE(s.stdout_().starts_with("Host:     1.0, running")) << s.stdout_();
}

TEST(OpenInBrowser, OnlyWebAddressesReachTheOpenerAsOneArgument) {
  TempFolder temp;
  // A recording opener first on PATH.
  const std::string record = temp / "opened";
  writeFile(temp / "xdg-open", "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" + record + "'\n");
  ::chmod((temp / "xdg-open").c_str(), 0755);
  const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (temp.path() + ":" + oldPath).c_str(), 1);

  struct Case {
    std::string link;
    bool ssh;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"https://kelvane.app/approve?code=A;id&x=$(id)'q'", false, true},
      {"http://127.0.0.1:8080/approve", false, true},
      {"https://kelvane.app/approve", true, false},
      {"file:///etc/passwd", false, false},
      {"kelvane://studio-host/connect", false, false},
      {"javascript:alert(1)", false, false},
      {"-https://kelvane.app", false, false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    core::Environment env;
    if (c.ssh) env["SSH_CONNECTION"] = "10.0.0.1 22 10.0.0.2 22";
    EXPECT_EQ(openInBrowser(c.link, env), c.opens) << c.link;
    if (c.opens) expected.push_back("1 " + c.link);
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  // The openers run without being awaited, in any order; each line is one
  // start with its argument count and its one argument.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> seen;
  for (int i = 0; i < 200 && seen != expected; ++i) {
    ::usleep(10000);
    seen.clear();
    std::istringstream lines(readFile(record));
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    std::sort(seen.begin(), seen.end());
  }
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kelvane::host::daemon
