#include "host/foundation/control_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_test_runner.h"
#include "fake_control_handler.h"
#include "test_line_socket.h"
#include "test_temp_folder.h"

namespace kelvane::host::foundation {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTestRunner;
using testing::FakeControlHandler;
using testing::TempFolder;

// A plain blocking client that sends raw bytes and reads lines with a deadline.
class RawClient : public core::testing::LineSocket {
 public:
  explicit RawClient(const std::string& path) : LineSocket(connectTo(path)) {}
  void hello(const std::string& token) {
    send(R"({"client":"test","id":1,"op":"hello","token":")" + token + "\"}\n");
    EXPECT_EQ(line(), R"({"id":1,"ok":true,"result":{"protocol":1}})");
  }
};

// Sends `line` over and over, as fast as the socket takes it, until the
// server stops taking bytes or `cap` bytes went out; returns the bytes sent.
std::size_t floodUntilStalled(RawClient& client, const std::string& line, std::size_t cap) {
  std::string flood;
  while (flood.size() < 65536) flood += line;
  std::size_t sent = 0;
  for (int round = 0; round < 1000000 && sent < cap; ++round) {
    const std::size_t n = client.sendSome(flood.substr(sent % line.size()));
    if (n == 0 && !client.writable(200ms)) break;
    sent += n;
  }
  return sent;
}

// A success answer carrying the fake handler's status number `n`.
std::string okStatus(int id, int n) {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":)" +
         FakeControlHandler::statusText(n) + "}";
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    if (server) runner.run(server->close());
  }
  void start(ControlServerOptions options = {}) {
    server = runner.run(ControlServer::serve(socketPath, tokenPath, handler, options));
    token = testing::readFile(tokenPath);
  }
  // Restarts with short queues and floods a connection whose pair request
  // the handler holds with `request` until the server stops reading from
  // it; returns the bytes sent.
  std::size_t stallBehindAHeldPair(std::unique_ptr<RawClient>& client, const std::string& request) {
    runner.run(server->close());
    start({.maxQueuedLines = 2});
    handler->holdAt("pair");
    client = std::make_unique<RawClient>(socketPath);
    client->hello(token);
    client->send(R"({"id":2,"op":"pair"})"
                 "\n");
    return floodUntilStalled(*client, request, 16 << 20);
  }

  AsyncTestRunner runner;
  TempFolder home;
  std::string socketPath = home / "control.sock";
  std::string tokenPath = home / "control.token";
  std::shared_ptr<FakeControlHandler> handler =
      std::make_shared<FakeControlHandler>(runner.executor());
  std::shared_ptr<ControlServer> server;
  std::string token;
};

TEST_F(ControlServerTest, AnswersMalformedLinesAndKeepsTheConnection) {
  RawClient client(socketPath);
  struct Case {
    std::string line;
    std::optional<std::string> answer;  // nullopt: no answer at all
  };
  const Case cases[] = {
      {" \t ", std::nullopt},
      // A CR is part of the line: JSON reads it as white space, alone it is no JSON.
      {"\r",
       R"({"error":{"code":"bad_request","message":"Each line must be one JSON object"},"id":null,"ok":false})"},
      {"[1,2]",
       R"({"error":{"code":"bad_request","message":"Each line must be one JSON object"},"id":null,"ok":false})"},
      {"42",
       R"({"error":{"code":"bad_request","message":"Each line must be one JSON object"},"id":null,"ok":false})"},
      {"\xFF{",
       R"({"error":{"code":"bad_request","message":"Each line must be one JSON object"},"id":null,"ok":false})"},
      {R"({"id":7,"op":"reboot"})"
       "\r",
       R"({"error":{"code":"bad_request","message":"Unknown or malformed request"},"id":7,"ok":false})"},
      {R"({"id":7.0,"op":"reboot"})",
       R"({"error":{"code":"bad_request","message":"Unknown or malformed request"},"id":7,"ok":false})"},
      {R"({"op":"reboot"})",
       R"({"error":{"code":"bad_request","message":"Unknown or malformed request"},"id":null,"ok":false})"},
      {R"({"id":2,"op":"hello","token":")" + std::string(129, 'x') + R"(","client":"c"})",
       R"({"error":{"code":"bad_request","message":"Unknown or malformed request"},"id":2,"ok":false})"},
      {R"({"id":3,"op":"hello","token":"x"})",
       R"({"error":{"code":"bad_request","message":"Unknown or malformed request"},"id":3,"ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    client.send(c.line + "\n");
    if (c.answer) {
      EXPECT_EQ(client.line(), c.answer);
    } else {
      EXPECT_TRUE(client.quiet());
    }
  }
  // Still open: a right hello works after all of that.
  client.hello(token);
}

TEST_F(ControlServerTest, RefusesWithoutTheTokenAndEndsItsSide) {
  struct Case {
    std::vector<std::string> lines;
    std::string lastAnswer;
  };
  const std::string right = R"({"client":"c","id":1,"op":"hello","token":")" + token + "\"}";
  const Case cases[] = {
      {{R"({"id":5,"op":"status"})"},
       R"({"error":{"code":"unauthorized","message":"Say hello with the control token first"},"id":5,"ok":false})"},
      {{R"({"client":"c","id":6,"op":"hello","token":"wrong"})"},
       R"({"error":{"code":"unauthorized","message":"The control token does not match"},"id":6,"ok":false})"},
      // A wrong hello withdraws an earlier right one.
      {{right, R"({"client":"c","id":2,"op":"hello","token":"wrong"})"},
       R"({"error":{"code":"unauthorized","message":"The control token does not match"},"id":2,"ok":false})"},
  };
  for (const auto& c : cases) {
    RawClient client(socketPath);
    for (const auto& line : c.lines) client.send(line + "\n");
    std::optional<std::string> last;
    for (std::size_t i = 0; i < c.lines.size(); ++i) last = client.line();
    EXPECT_EQ(last, c.lastAnswer);
    EXPECT_TRUE(client.ended());
  }
}

TEST_F(ControlServerTest, OperationsCallTheHandlerAndAnswerWithTheStatus) {
  RawClient client(socketPath);
  client.hello(token);
  handler->state = 3;
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"id":2,"op":"status"})", okStatus(2, 3)},
      {R"({"id":3,"op":"pair","server":"https://kelvane.example/a/b","name":" Mac "})",
       okStatus(3, 3)},
      {R"({"id":4,"op":"cancel_pair"})",
       R"({"error":{"code":"not_pairing","message":"There is no pairing to cancel."},"id":4,"ok":false})"},
      {R"({"id":5,"op":"unpair"})",
       R"({"error":{"code":"internal","message":"Something went wrong in the host"},"id":5,"ok":false})"},
      {R"({"id":6,"op":"unpair"})", okStatus(6, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    if (c.request.find("\"id\":4") != std::string::npos) {
      handler->failWith("cancel_pair",
                        std::make_exception_ptr(ControlError(ControlError::Code::notPairing,
                                                             "There is no pairing to cancel.")));
    }
    if (c.request.find("\"id\":5") != std::string::npos) {
      handler->failWith("unpair", std::make_exception_ptr(std::runtime_error("disk on fire")));
    }
    client.send(c.request + "\n");
    EXPECT_EQ(client.line(), c.answer);
  }
  const auto calls = handler->pairCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "https://kelvane.example/a/b");
  EXPECT_EQ(calls[0].second, "Mac");

  // Shutdown is answered with the status read before the stop, even while
  // the handler's stop has not returned.
  handler->holdAt("shutdown");
  client.send(R"({"id":7,"op":"shutdown"})"
              "\n");
  EXPECT_EQ(client.line(), okStatus(7, 3));
  handler->open();
}

// Every socket of the process, the server's listener and its accepted
// connections included, is close-on-exec: no child we spawn inherits one.
TEST_F(ControlServerTest, SocketsAreCloseOnExec) {
  RawClient client(socketPath);
  client.hello(token);
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed meanwhile
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
  }
  // The listener, the client's end and the accepted end at least.
  EXPECT_GE(sockets, 3);
}

TEST_F(ControlServerTest, StatusEventsReachOnlyWatchers) {
  RawClient watcher(socketPath);
  RawClient other(socketPath);
  watcher.hello(token);
  other.hello(token);
  watcher.send(R"({"id":2,"op":"watch"})"
               "\n");
  EXPECT_EQ(watcher.line(), okStatus(2, 0));
  // Each status is read before the next: unsent ones would rightly be replaced.
  for (int i = 1; i <= 3; ++i) {
    runner.run(server->broadcast(FakeControlHandler::statusFor(i)));
    EXPECT_EQ(watcher.line(),
              R"({"event":"status","status":)" + FakeControlHandler::statusText(i) + "}");
  }
  EXPECT_TRUE(other.quiet());
}

TEST_F(ControlServerTest, ASlowRequestHoldsOnlyItsOwnConnection) {
  handler->holdAt("pair");
  RawClient pairing(socketPath);
  RawClient asking(socketPath);
  pairing.hello(token);
  asking.hello(token);
  pairing.send(R"({"id":2,"op":"pair"})"
               "\n"
               R"({"id":3,"op":"status"})"
               "\n");
  asking.send(R"({"id":2,"op":"status"})"
              "\n");
  EXPECT_EQ(asking.line(), okStatus(2, 0));
  EXPECT_TRUE(pairing.quiet());
  handler->open();
  // Its own lines stay in order.
  EXPECT_EQ(pairing.line(), okStatus(2, 0));
  EXPECT_EQ(pairing.line(), okStatus(3, 0));
}

TEST_F(ControlServerTest, StopsReadingWhileManyLinesWaitAndResumesAfter) {
  const std::string status = R"({"id":3,"op":"status"})"
                             "\n";
  std::unique_ptr<RawClient> client;
  // The server stops reading, so the socket buffers fill and sending stalls.
  const std::size_t sent = stallBehindAHeldPair(client, status);
  EXPECT_LT(sent, 16u << 20);
  handler->open();
  // The rest of the cut line goes out while the answers are read: the server
  // takes in more only as its answers are read, so a send that waits for
  // room before reading could wait for good.
  std::string rest = sent % status.size() != 0 ? status.substr(sent % status.size()) : "";
  const std::size_t lines = 1 + (sent + status.size() - 1) / status.size();
  std::size_t answered = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while ((answered < lines || !rest.empty()) && std::chrono::steady_clock::now() < until) {
    if (!rest.empty()) rest.erase(0, client->sendSome(rest));
    if (answered < lines && !client->quiet(10ms)) {
      ASSERT_TRUE(client->line()) << answered;
      ++answered;
    }
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(answered, lines);
  EXPECT_TRUE(client->quiet());
}

TEST_F(ControlServerTest, AClientThatNeverReadsItsAnswersStopsBeingRead) {
  // No hello needed: every malformed line earns an answer.
  RawClient client(socketPath);
  const std::string junk = "[" + std::string(1000, ' ') + "]\n";
  const std::size_t sent = floodUntilStalled(client, junk, 16 << 20);
  EXPECT_LT(sent, 16u << 20);
  const std::string refusal =
      R"({"error":{"code":"bad_request","message":"Each line must be one JSON object"},"id":null,"ok":false})";
  for (std::size_t i = 0; i < sent / junk.size(); ++i) {
    ASSERT_EQ(client.line(), refusal) << i;
  }
  client.send(junk.substr(sent % junk.size()));
  EXPECT_EQ(client.line(), refusal);
  EXPECT_TRUE(client.quiet());
}

TEST_F(ControlServerTest, AWatcherThatNeverReadsGetsOnlyTheNewestUnsentStatus) {
  RawClient watcher(socketPath);
  watcher.hello(token);
  watcher.send(R"({"id":2,"op":"watch"})"
               "\n");
  EXPECT_EQ(watcher.line(), okStatus(2, 0));
  auto big = [](int n) {
    core::DaemonStatus status = FakeControlHandler::statusFor(n);
    status.version = std::string(8192, 'v');
    return status;
  };
  // Far more than the socket buffers hold, with a request in the middle.
  const int count = 300;
  for (int i = 1; i <= count; ++i) {
    if (i == count / 2)
      watcher.send(R"({"id":3,"op":"status"})"
                   "\n");
    runner.run(server->broadcast(big(i)));
  }
  const std::string answer = okStatus(3, 0);
  const std::string eventHead = R"({"event":"status","status":)";
  std::vector<int> events;
  bool answered = false;
  for (int i = 0; i <= count && !(answered && !events.empty() && events.back() == count); ++i) {
    const auto line = watcher.line();
    ASSERT_TRUE(line);
    if (*line == answer) {
      EXPECT_FALSE(answered);
      answered = true;
      continue;
    }
    // Every event arrives whole, newer than the one before it.
    int n = 0;
    for (int k = 1; k <= count && n == 0; ++k) {
      if (*line == eventHead + big(k).toJSON().encoded() + "}") n = k;
    }
    ASSERT_NE(n, 0) << line->substr(0, 80);
    if (!events.empty()) {
      EXPECT_GT(n, events.back());
    }
    events.push_back(n);
  }
  EXPECT_TRUE(answered);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), count);
  EXPECT_LT(events.size(), static_cast<std::size_t>(count / 2));
  EXPECT_TRUE(watcher.quiet());
}

TEST_F(ControlServerTest, ClosingLetsGoOfAConnectionWaitingForRoom) {
  std::unique_ptr<RawClient> client;
  stallBehindAHeldPair(client, R"({"id":3,"op":"status"})"
                               "\n");
  std::weak_ptr<ControlServer> weak = server;
  runner.run(server->close());
  server.reset();
  handler->open();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

// The daemon cancels the task that publishes a status or closes the server
// when it stops; the cancellation may land at any moment of either call.
TEST_F(ControlServerTest, CancellingBroadcastAndCloseMidCallIsSafe) {
  namespace asio = boost::asio;
  for (int round = 0; round < 60; ++round) {
    if (round > 0) start();
    auto strand = asio::make_strand(runner.executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::promise<void> done;
    auto ended = done.get_future();
    asio::post(strand, [&, strand, signal, target = server] {
      asio::co_spawn(
          strand,
          [](std::shared_ptr<ControlServer> s) -> asio::awaitable<void> {
            co_await s->broadcast(FakeControlHandler::statusFor(1));
            co_await s->close();
          }(target),
          asio::bind_cancellation_slot(signal->slot(),
                                       [&done](std::exception_ptr) { done.set_value(); }));
    });
    // Emitted on the task's strand, a little later each round.
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 5));
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    runner.run(server->close());
  }
}

TEST_F(ControlServerTest, AdmitsSixteenConnectionsAndEndsOverLongLines) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawClient>(socketPath));
    clients.back()->hello(token);
  }
  RawClient seventeenth(socketPath);
  EXPECT_TRUE(seventeenth.ended());

  // An unfinished line over 65,536 bytes ends the connection unanswered;
  // its place is free again afterwards.
  clients[0]->send(std::string(65537, ' '));
  EXPECT_TRUE(clients[0]->ended());
  bool admitted = false;
  for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
    RawClient next(socketPath);
    next.send(R"({"client":"c","id":1,"op":"hello","token":")" + token + "\"}\n");
    admitted = next.line(1s).has_value();
  }
  EXPECT_TRUE(admitted);
}

TEST_F(ControlServerTest, ASecondHostIsRefusedAndLeavesTheFirstAlone) {
  const std::string before = token;
  ASSERT_EQ(before.size(), 43u);
  EXPECT_EQ(testing::modeOf(tokenPath), 0600);
  EXPECT_EQ(testing::modeOf(socketPath), 0600);
  EXPECT_THROW(runner.run(ControlServer::serve(socketPath, tokenPath, handler)), AlreadyRunning);
  EXPECT_EQ(testing::readFile(tokenPath), before);
  RawClient client(socketPath);
  client.hello(before);

  // Closing removes socket and token; a socket file left behind with no
  // listener is replaced by the next start.
  runner.run(server->close());
  EXPECT_FALSE(testing::exists(socketPath));
  EXPECT_FALSE(testing::exists(tokenPath));
  testing::writeFile(socketPath, "");
  start();
  EXPECT_NE(token, before);
  RawClient again(socketPath);
  again.hello(token);
}

// A host and a command at work on the home exclude each other and
// themselves, and others tell them apart without taking the lock: only a
// host counts as running, and only a host names its pid.
TEST(HomeLock, HostsAndCommandsExcludeEachOtherAndAreToldApart) {
  TempFolder root;
  const std::string tokenPath = root / "home/control.token";
  using Holder = HomeLock::Holder;
  EXPECT_EQ(HomeLock::heldBy(tokenPath), Holder::nobody);
  for (const bool host : {false, true}) {
    SCOPED_TRACE(host ? "host" : "command");
    {
      HomeLock lock = host ? HomeLock::forHost(tokenPath) : HomeLock::forCommand(tokenPath);
      EXPECT_EQ(testing::modeOf(root / "home"), 0700);
      EXPECT_EQ(HomeLock::heldBy(tokenPath), host ? Holder::host : Holder::command);
      EXPECT_EQ(ControlServer::runningOn(tokenPath), host);
      EXPECT_EQ(ControlServer::holder(tokenPath),
                host ? std::optional<pid_t>(::getpid()) : std::nullopt);
      auto refusal = [&](bool asHost) -> std::string {
        try {
          asHost ? HomeLock::forHost(tokenPath) : HomeLock::forCommand(tokenPath);
        } catch (const core::Error& e) {
          return e.code();
        }
        return "taken";
      };
      const std::string expected = host ? "already_running" : "home_busy";
      EXPECT_EQ(refusal(true), expected);
      EXPECT_EQ(refusal(false), expected);

      // Once moved, the lock is held by its new owner alone.
      HomeLock moved = std::move(lock);
      EXPECT_FALSE(lock.held());
      EXPECT_EQ(refusal(true), expected);
    }
    EXPECT_EQ(HomeLock::heldBy(tokenPath), Holder::nobody);
  }

  // A host cannot serve a home where a command is at work.
  AsyncTestRunner runner;
  auto handler = std::make_shared<FakeControlHandler>(runner.executor());
  HomeLock command = HomeLock::forCommand(tokenPath);
  EXPECT_THROW(runner.run(ControlServer::serve(root / "home/control.sock", tokenPath, handler)),
               HomeBusy);
  EXPECT_FALSE(testing::exists(tokenPath));
}

TEST(ControlServerFolder, AcceptsAReadableFolderAndRefusesOneOthersCanChange) {
  AsyncTestRunner runner;
  auto handler = std::make_shared<FakeControlHandler>(runner.executor());
  struct Case {
    mode_t mode;
    bool accepted;
  } cases[] = {{0700, true}, {0755, true}, {0750, true}, {0775, false}, {0757, false}};
  for (const auto& c : cases) {
    TempFolder home;
    ::chmod(home.path().c_str(), c.mode);
    try {
      auto server =
          runner.run(ControlServer::serve(home / "control.sock", home / "control.token", handler));
      EXPECT_TRUE(c.accepted) << std::oct << c.mode;
      runner.run(server->close());
    } catch (const UnsafeControlFolder&) {
      EXPECT_FALSE(c.accepted) << std::oct << c.mode;
      EXPECT_FALSE(testing::exists(home / "control.token"));
    }
  }
  // A folder the server creates is 0700.
  TempFolder root;
  const std::string home = root / "made";
  auto server =
      runner.run(ControlServer::serve(home + "/control.sock", home + "/control.token", handler));
  EXPECT_EQ(testing::modeOf(home), 0700);
  runner.run(server->close());
}

}  // namespace
}  // namespace kelvane::host::foundation
