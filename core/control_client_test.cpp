#include "core/control_client.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "test_line_socket.h"

namespace kelvane::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LineSocket;
using Failure = ControlClient::Failure;

// Plays the host: a listening socket the test drives by hand.
class ScriptedHost {
 public:
  explicit ScriptedHost(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto address = testing::unixAddress(path);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 4) != 0) {
      throw std::runtime_error("listen failed");
    }
  }
  ~ScriptedHost() { ::close(fd_); }
  LineSocket accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("no client");
    return LineSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Accepts, checks the greeting and answers hello; the watch request is
  // left for the test.
  LineSocket greet(const std::string& token = "secret-token") {
    auto peer = accept();
    EXPECT_EQ(peer.line(),
              R"({"client":"kelvane-macos","id":1,"op":"hello","token":")" + token + "\"}");
    peer.send(R"({"id":1,"ok":true,"result":{"protocol":1}})"
              "\n");
    EXPECT_EQ(peer.line(), R"({"id":2,"op":"watch"})");
    return peer;
  }

 private:
  int fd_;
};

// Records events in order and lets the test wait for them.
class Events {
 public:
  void operator()(ControlClient::Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Waits until `count` events arrived and returns them all.
  std::vector<ControlClient::Event> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return events_.size() >= count; });
    return events_;
  }
  std::size_t closedCount() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<ControlClient::Closed>(e) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ControlClient::Event> events_;
};

class ControlClientTest : public ::testing::Test {
 protected:
  ControlClientTest() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    writeToken("secret-token\n");
  }
  ~ControlClientTest() override {
    if (client) client->close();
    work_.reset();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(folder_);
  }
  static std::string makeFolder() {
    char pattern[] = "/tmp/kelvane-client-XXXXXX";
    return ::mkdtemp(pattern);
  }
  void writeToken(const std::string& text) { std::ofstream(tokenPath, std::ios::trunc) << text; }
  void makeClient() {
    events = std::make_shared<Events>();
    client =
        ControlClient::make(io_.get_executor(), socketPath, tokenPath,
                            [sink = events](ControlClient::Event e) { (*sink)(std::move(e)); });
  }
  // Runs one request and describes its outcome as text, so no exception
  // object crosses threads: "ok <result>", "host <code> <message>",
  // "closed <reason>" or "not connected".
  static asio::awaitable<std::string> outcomeOf(std::shared_ptr<ControlClient> c, std::string op,
                                                ControlFields fields) {
    try {
      co_return "ok " + co_await c->request(std::move(op), std::move(fields));
    } catch (const Failure& failure) {
      switch (failure.kind()) {
        case Failure::Kind::host:
          co_return "host " + failure.hostFailure().code + " " + failure.hostFailure().message;
        case Failure::Kind::closed:
          co_return "closed " + failure.reason();
        case Failure::Kind::cancelled:
          co_return "cancelled";
        default:
          co_return "not connected";
      }
    }
  }
  std::future<std::string> request(std::string op, ControlFields fields = {}) {
    return asio::co_spawn(io_, outcomeOf(client, std::move(op), std::move(fields)),
                          asio::use_future);
  }
  static std::string statusLine(std::int64_t pid) {
    DaemonStatus status;
    status.pid = pid;
    return status.toJSON().encoded();
  }
  static DaemonStatus status(std::int64_t pid) {
    DaemonStatus s;
    s.pid = pid;
    return s;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::string folder_ = makeFolder();
  std::string socketPath = folder_ + "/control.sock";
  std::string tokenPath = folder_ + "/control.token";
  std::shared_ptr<Events> events;
  std::shared_ptr<ControlClient> client;
};

TEST_F(ControlClientTest, GreetsWatchesAndMatchesAnswersById) {
  ScriptedHost host(socketPath);
  makeClient();
  client->start();
  auto peer = host.greet();
  // A pushed status may come before the watch answer.
  peer.send(R"({"event":"status","status":)" + statusLine(7) + "}\n");
  peer.send(R"({"id":2,"ok":true,"result":)" + statusLine(8) + "}\n");
  auto seen = events->waitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], ControlClient::Event(status(7)));
  EXPECT_EQ(seen[1], ControlClient::Event(ControlClient::Ready{}));
  EXPECT_EQ(seen[2], ControlClient::Event(status(8)));

  // Ids follow the order requests reach the client; the answers come back
  // reversed, with garbage and an unknown id in between.
  auto first = request("status");
  EXPECT_EQ(peer.line(), R"({"id":3,"op":"status"})");
  auto second = request("pair", {{"name", "Mac"}});
  EXPECT_EQ(peer.line(), R"({"id":4,"name":"Mac","op":"pair"})");
  peer.send(
      "garbage\n"
      R"({"id":99,"ok":true,"result":{}})"
      "\n");
  peer.send(
      R"({"id":4,"ok":false,"error":{"code":"already_paired","message":"This computer is already paired. Unpair it first."}})"
      "\n");
  peer.send(R"({"id":3,"ok":true,"result":{"x":1}})"
            "\n");
  EXPECT_EQ(first.get(), R"(ok {"x":1})");
  EXPECT_EQ(second.get(), "host already_paired This computer is already paired. Unpair it first.");

  // The host going away fails what is pending and ends the client once.
  auto lost = request("unpair");
  EXPECT_TRUE(peer.line());
  peer.close();
  EXPECT_EQ(lost.get(), "closed The host closed the connection");
  EXPECT_EQ(events->waitFor(4).back(),
            ControlClient::Event(ControlClient::Closed{"The host closed the connection"}));
  auto late = request("status");
  EXPECT_EQ(late.get(), "not connected");
  client->close();
  EXPECT_EQ(events->closedCount(), 1u);
}

// The watch answer's status is the state at connection time: a status the
// host pushed after that answer is newer and must be delivered after it,
// even when both lines come in one read. One of the two threads is held so
// the client's tasks cannot overlap by luck.
TEST_F(ControlClientTest, StatusesPushedAfterTheWatchAnswerFollowItsStatus) {
  std::promise<void> started;
  std::promise<void> release;
  asio::post(io_, [&started, held = release.get_future()] {
    started.set_value();
    held.wait();
  });
  started.get_future().wait();
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } releaseOnExit{release};

  ScriptedHost host(socketPath);
  makeClient();
  client->start();
  auto peer = host.greet();
  peer.send(R"({"id":2,"ok":true,"result":)" + statusLine(8) + "}\n" +
            R"({"event":"status","status":)" + statusLine(9) + "}\n");
  std::vector<std::string> seen;
  for (const auto& event : events->waitFor(3)) {
    const auto* pushed = std::get_if<DaemonStatus>(&event);
    seen.push_back(pushed ? "status " + std::to_string(pushed->pid)
                   : std::holds_alternative<ControlClient::Ready>(event) ? "ready"
                                                                         : "closed");
  }
  const std::vector<std::string> expected = {"ready", "status 8", "status 9"};
  EXPECT_EQ(seen, expected);
}

TEST_F(ControlClientTest, ACancelledRequestFailsAsCancelled) {
  ScriptedHost host(socketPath);
  makeClient();
  client->start();
  auto peer = host.greet();
  peer.send(R"({"id":2,"ok":true,"result":)" + statusLine(8) + "}\n");
  ASSERT_EQ(events->waitFor(2).size(), 2u);

  auto strand = asio::make_strand(io_);
  asio::cancellation_signal signal;
  std::future<std::string> outcome =
      asio::co_spawn(strand, outcomeOf(client, "status", {}),
                     asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The host received the request and never answers it.
  EXPECT_EQ(peer.line(), R"({"id":3,"op":"status"})");
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "cancelled");
  client->close();
}

TEST_F(ControlClientTest, EndsWithTheRightReason) {
  struct Case {
    const char* name;
    std::string token;
    bool listen;
    std::function<void(LineSocket&)> script;  // runs after the greeting
    std::string reason;                       // empty: any text
    bool ready;
  };
  const std::string refused = "The host refused this app: ";
  const Case cases[] = {
      {"blank token", " \n\t\n", true, nullptr, "The host has not written its control token",
       false},
      {"token not UTF-8", "secret-\xFF\n", true, nullptr,
       "The host has not written its control token", false},
      {"no host", "t", false, nullptr, "", false},
      {"line too long", "secret-token", true,
       [](LineSocket& peer) {
         peer.send(std::string(1048576, ' '));
         EXPECT_TRUE(peer.quiet());  // a tail of exactly the limit is fine
         peer.send(" ");
       },
       "The host sent a line too long to read", false},
      {"undecodable watch answer", "secret-token", true,
       [](LineSocket& peer) {
         peer.send(R"({"id":2,"ok":true,"result":{"pid":"x"}})"
                   "\n");
       },
       "", true},
      {"close", "secret-token", true, nullptr, "Closed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(socketPath.c_str());
    std::optional<ScriptedHost> host;
    if (c.listen) host.emplace(socketPath);
    writeToken(c.token);
    makeClient();
    client->start();
    std::optional<LineSocket> peer;
    if (c.token == "secret-token") {
      peer.emplace(host->greet());
      if (c.script) c.script(*peer);
      if (std::string(c.name) == "close") {
        client->close();
        client->close();
      }
    }
    auto seen = events->waitFor(c.ready ? 2 : 1);
    ASSERT_FALSE(seen.empty());
    if (c.ready) {
      EXPECT_EQ(seen.front(), ControlClient::Event(ControlClient::Ready{}));
    }
    const auto* closed = std::get_if<ControlClient::Closed>(&seen.back());
    ASSERT_NE(closed, nullptr);
    if (!c.reason.empty()) {
      EXPECT_EQ(closed->reason, c.reason);
    } else if (c.ready) {
      EXPECT_EQ(closed->reason.rfind(refused, 0), 0u) << closed->reason;
    } else {
      EXPECT_FALSE(closed->reason.empty());
    }
    auto after = request("status");
    EXPECT_EQ(after.get(), "not connected");
    EXPECT_EQ(events->closedCount(), 1u);
    if (peer) {
      EXPECT_TRUE(peer->ended());
    }
  }
}

TEST_F(ControlClientTest, ARefusedHelloEndsTheClient) {
  ScriptedHost host(socketPath);
  makeClient();
  client->start();
  auto peer = host.accept();
  EXPECT_TRUE(peer.line());
  peer.send(
      R"({"id":1,"ok":false,"error":{"code":"unauthorized","message":"The control token does not match"}})"
      "\n");
  auto seen = events->waitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  const auto& closed = std::get<ControlClient::Closed>(seen[0]);
  EXPECT_EQ(closed.reason.rfind("The host refused this app: The control token does not match", 0),
            0u)
      << closed.reason;
}

}  // namespace
}  // namespace kelvane::core
