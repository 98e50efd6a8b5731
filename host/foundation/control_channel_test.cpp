// The real control server with a fake daemon and real clients in one process.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "async_test_runner.h"
#include "core/control_client.h"
#include "fake_control_handler.h"
#include "host/foundation/control_server.h"
#include "said_in_child.h"
#include "test_line_socket.h"
#include "test_temp_folder.h"

namespace kelvane::host::foundation {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::ControlClient;
using testing::FakeControlHandler;

// One client's events, waited for by value.
class Inbox {
 public:
  void add(ControlClient::Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // True once an event equal to `wanted` arrived (within 5 s).
  bool waitFor(const ControlClient::Event& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      for (const auto& e : events_) {
        if (e == wanted) return true;
      }
      return false;
    });
  }
  // The reason of the client's end, once it ended.
  std::optional<std::string> closedReason() {
    std::unique_lock lock(mutex_);
    std::optional<std::string> reason;
    changed_.wait_for(lock, 5s, [&] {
      for (const auto& e : events_) {
        if (const auto* closed = std::get_if<ControlClient::Closed>(&e)) reason = closed->reason;
      }
      return reason.has_value();
    });
    return reason;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ControlClient::Event> events_;
};

TEST(ControlChannel, ClientsAndServerTalkEndToEnd) {
  testing::AsyncTestRunner runner;
  testing::TempFolder home;
  const std::string socketPath = home / "control.sock";
  const std::string tokenPath = home / "control.token";
  auto handler = std::make_shared<FakeControlHandler>(runner.executor());
  handler->state = 1;
  auto server = runner.run(ControlServer::serve(socketPath, tokenPath, handler));

  auto connect = [&](Inbox& inbox, const std::string& token) {
    auto client =
        ControlClient::make(runner.executor(), socketPath, token,
                            [&inbox](ControlClient::Event e) { inbox.add(std::move(e)); });
    client->start();
    return client;
  };
  Inbox appInbox;
  Inbox cliInbox;
  auto app = connect(appInbox, tokenPath);
  auto cli = connect(cliInbox, tokenPath);
  ASSERT_TRUE(appInbox.waitFor(ControlClient::Ready{}));
  ASSERT_TRUE(cliInbox.waitFor(ControlClient::Ready{}));
  EXPECT_TRUE(appInbox.waitFor(FakeControlHandler::statusFor(1)));

  // A connection that said hello but never asked to watch gets no events.
  core::testing::LineSocket quiet = core::testing::LineSocket::connectTo(socketPath);
  quiet.send(R"({"client":"c","id":1,"op":"hello","token":")" + testing::readFile(tokenPath) +
             "\"}\n");
  EXPECT_TRUE(quiet.line());
  for (int i = 2; i <= 4; ++i) runner.run(server->broadcast(FakeControlHandler::statusFor(i)));
  EXPECT_TRUE(appInbox.waitFor(FakeControlHandler::statusFor(4)));
  EXPECT_TRUE(cliInbox.waitFor(FakeControlHandler::statusFor(4)));
  EXPECT_TRUE(quiet.quiet());

  // A pairing that waits for its code does not hold up the other client.
  handler->holdAt("pair");
  auto pairing =
      asio::co_spawn(runner.io(), app->request("pair", {{"name", "Mac"}}), asio::use_future);
  auto status = asio::co_spawn(runner.io(), cli->request("status"), asio::use_future);
  EXPECT_EQ(status.get(), FakeControlHandler::statusText(handler->state));
  EXPECT_EQ(pairing.wait_for(20ms), std::future_status::timeout);
  handler->open();
  EXPECT_EQ(pairing.get(), FakeControlHandler::statusText(handler->state));

  // A client holding a stale token is refused and ended; the refusal and
  // the host's end of the connection race to give the reason.
  testing::writeFile(home / "stale.token", "not-the-token\n");
  Inbox staleInbox;
  auto stale = connect(staleInbox, home / "stale.token");
  const auto reason = staleInbox.closedReason();
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->rfind("The host refused this app: The control token does not match", 0) ==
                  0 ||
              *reason == "The host closed the connection")
      << *reason;

  // A second host on the same home is refused and leaves the first alone.
  const std::string token = testing::readFile(tokenPath);
  EXPECT_THROW(runner.run(ControlServer::serve(socketPath, tokenPath, handler)), AlreadyRunning);
  EXPECT_EQ(testing::readFile(tokenPath), token);
  auto still = asio::co_spawn(runner.io(), cli->request("status"), asio::use_future);
  EXPECT_EQ(still.get(), FakeControlHandler::statusText(handler->state));

  // Closing the server ends its clients.
  runner.run(server->close());
  EXPECT_EQ(appInbox.closedReason(), "The host closed the connection");
  app->close();
  cli->close();
  stale->close();
  // A close ends a client later, on the runner: its last events must land
  // before the inboxes they go to are gone.
  EXPECT_TRUE(cliInbox.closedReason());
  runner.stop();
}

// A socket address holds at most 107 bytes of path: a longer home's socket
// is still in the home, where every process of the user finds it.
TEST(ControlChannel, ALongHomesSocketStaysInTheHome) {
  testing::AsyncTestRunner runner;
  testing::TempFolder temp;
  const std::string home = temp / std::string(150, 'h');
  const std::string socketPath = home + "/control.sock";
  const std::string tokenPath = home + "/control.token";
  auto handler = std::make_shared<FakeControlHandler>(runner.executor());
  handler->state = 1;
  auto server = runner.run(ControlServer::serve(socketPath, tokenPath, handler));
  struct stat info {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  Inbox inbox;
  auto client = ControlClient::make(runner.executor(), socketPath, tokenPath,
                                    [&inbox](ControlClient::Event e) { inbox.add(std::move(e)); });
  client->start();
  EXPECT_TRUE(inbox.waitFor(FakeControlHandler::statusFor(1)));
  // A second host finds the first answering there.
  EXPECT_THROW(runner.run(ControlServer::serve(socketPath, tokenPath, handler)), AlreadyRunning);

  runner.run(server->close());
  EXPECT_NE(::lstat(socketPath.c_str(), &info), 0);
  EXPECT_EQ(inbox.closedReason(), "The host closed the connection");
  client->close();
  runner.stop();
}

// Without /proc (a mount namespace or chroot without it) a path too long for
// a socket address cannot be reached through its folder: serving it says
// so, and what to do, instead of a bare "No such file or directory".
TEST(ControlChannel, ALongHomeWithoutProcSaysItsSocketPathIsTooLong) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc in a mount namespace";
  testing::TempFolder temp;
  const std::string home = temp / std::string(150, 'h');
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::string socketPath = home + "/control.sock";
  const std::string said = core::testing::saidInChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") != 0) {
      return "no namespace without /proc";
    }
    testing::AsyncTestRunner runner;
    auto handler = std::make_shared<FakeControlHandler>(runner.executor());
    runner.run(ControlServer::serve(socketPath, home + "/control.token", handler));
    return "served";
  });
  EXPECT_EQ(said, "The socket path " + socketPath + " is too long (" +
                      std::to_string(socketPath.size()) +
                      " bytes; a socket address holds 107), and without /proc it cannot be "
                      "reached through its folder: choose a shorter host home "
                      "(KELVANE_STUDIO_HOST_HOME).");
}

}  // namespace
}  // namespace kelvane::host::foundation
