#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/host_log.h"
#include "host/foundation/once_flag.h"
#include "host/studio/child.h"
#include "host/studio/mcp_wire.h"
#include "host/studio/studio_ports.h"

namespace kelvane::host::studio {

// The client of Studio's MCP server: JSON-RPC 2.0 lines on the standard
// streams of a child process that it starts on first use and again on demand
// after it ended. Requests carry increasing ids (never reset, so ids run on
// across restarts), each bounded by its own timer; answers are matched by id
// in any order. A request the server calls stale is sent once more on a
// freshly started server. Closing is final.
//
// An actor: its state lives on one strand. Failures are StudioMcpError.
class StudioMcp : public std::enable_shared_from_this<StudioMcp> {
 public:
  using Duration = foundation::BootClock::duration;
  // Asked at every start; none means Studio's MCP server is not installed.
  using Command = std::function<boost::asio::awaitable<std::optional<ProcessCommand>>()>;

  struct Client {
    std::string name;     // "kelvane-studio-host" or "kelvane-doctor"
    std::string version;  // the host's version
  };

  struct Options {
    Duration initializeTimeout = std::chrono::seconds(20);
    // The longest unfinished answer line; a longer one ends the server.
    std::int64_t lineLimit = 33554432;
    // How long a server is given to end once it is stopped.
    StopGrace stopGrace;
    // Lines of ours that may wait for a server to read them: past that, it
    // asks us things while it reads nothing, and is stuck and stopped.
    std::size_t queueLimit = 4096;
    // Bytes of ours that may wait for a server: past that, a server that has
    // also taken nothing of ours for `stuckAfter` is stuck and stopped. One
    // that keeps reading is only busy, however much waits.
    std::size_t queueBytes = 64 << 20;
    Duration stuckAfter = std::chrono::seconds(10);
    // The clock that wait is measured on.
    std::function<foundation::BootClock::time_point()> now = foundation::BootClock::now;
  };

  static std::shared_ptr<StudioMcp> create(boost::asio::any_io_executor executor, Command command,
                                           Client client, std::shared_ptr<foundation::HostLog> log,
                                           Options options);
  static std::shared_ptr<StudioMcp> create(boost::asio::any_io_executor executor, Command command,
                                           Client client,
                                           std::shared_ptr<foundation::HostLog> log) {
    return create(std::move(executor), std::move(command), std::move(client), std::move(log),
                  Options{});
  }

  ~StudioMcp();
  StudioMcp(const StudioMcp&) = delete;
  StudioMcp& operator=(const StudioMcp&) = delete;

  // "tools/call" of one tool; the answer's result, unchanged.
  boost::asio::awaitable<core::JSON> call(std::string name, core::JSON arguments, Duration timeout);
  // "tools/list"; the result's "tools" when it is an array, else none.
  boost::asio::awaitable<std::vector<core::JSON>> tools(Duration timeout);
  // Whether a server is running or can be started now (starting one if idle).
  boost::asio::awaitable<bool> available();
  // Ends the server and fails every waiting and later request with "closed".
  // Returns once the server has ended, or once it has outlived its stop
  // grace (logged: a process even SIGKILL does not end must not hold the
  // host's stop).
  boost::asio::awaitable<void> close();

 private:
  struct Pending;
  // A start under way, shared by every caller that waits for it.
  struct Start {
    explicit Start(const boost::asio::any_io_executor& ex);
    boost::asio::steady_timer bell;  // cancelled when the start is over
    bool done = false;
    std::shared_ptr<Child> launched;  // the server being started, once there is one
    bool ended = false;               // its output ended before the start was over
    std::shared_ptr<Child> child;
    std::exception_ptr error;
  };
  struct Idle {};
  struct Starting {
    std::shared_ptr<Start> start;
  };
  struct Ready {
    std::shared_ptr<Child> child;
  };
  struct Closed {};
  using State = std::variant<Idle, Starting, Ready, Closed>;

  StudioMcp(boost::asio::any_io_executor executor, Command command, Client client,
            std::shared_ptr<foundation::HostLog> log, Options options);

  boost::asio::awaitable<core::JSON> request(std::string method, core::JSON params,
                                             Duration timeout);
  boost::asio::awaitable<core::JSON> attempt(const std::string& method, const core::JSON& params,
                                             Duration timeout);
  boost::asio::awaitable<core::JSON> exchange(std::shared_ptr<Child> child, std::string method,
                                              core::JSON params, Duration timeout,
                                              StudioMcpError late);
  boost::asio::awaitable<std::shared_ptr<Child>> connection();
  boost::asio::awaitable<void> runStart(std::shared_ptr<Start> start);
  boost::asio::awaitable<std::shared_ptr<Child>> startServer(std::shared_ptr<Start> start);
  boost::asio::awaitable<void> closeOnStrand();

  static boost::asio::awaitable<void> deliver(std::weak_ptr<StudioMcp> weak, Child::Event event);
  void onEvent(Child::Event event);
  void receive(const std::shared_ptr<Child>& child, const std::string& line);
  void complete(std::int64_t id, std::exception_ptr error, core::JSON result);
  void failAll(StudioMcpError::Kind kind, const std::string& message,
               const std::shared_ptr<Child>& child);
  void drop(const std::shared_ptr<Child>& child);
  // Stops a server that leaves too much of ours unread for too long; true
  // if it did.
  bool stopIfStuck(const std::shared_ptr<Child>& child);
  void writeLine(const std::shared_ptr<Child>& child, std::string line, std::int64_t id,
                 std::shared_ptr<foundation::OnceFlag> abandoned);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  Command command_;
  core::JSON client_;
  std::shared_ptr<foundation::HostLog> log_;
  Options options_;

  // Touched on strand_ only.
  State state_ = Idle{};
  std::int64_t next_ = 1;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  // What a server had taken of ours when last looked at, and since when.
  struct Reading {
    std::weak_ptr<Child> child;
    std::uint64_t taken = 0;
    foundation::BootClock::time_point since;
  };
  Reading reading_;
};

}  // namespace kelvane::host::studio
