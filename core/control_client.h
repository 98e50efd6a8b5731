#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/control_protocol.h"
#include "core/daemon_status.h"
#include "core/error.h"

namespace kelvane::core {

// The app's and the command line's end of the local control socket. It
// reads the host's token, connects, says hello, watches, and then delivers
// every pushed status while its owner sends requests. One client serves one
// connection: it never retries, reconnects or times out by itself.
//
// All state lives on the client's strand, and onEvent is called from it in
// the order of the lines read: statuses pushed before the answer to "watch",
// then ready and that answer's status, then every status pushed after it.
class ControlClient : public std::enable_shared_from_this<ControlClient> {
 public:
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Closed {
    std::string reason;
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  using Event = std::variant<DaemonStatus, Closed, Ready>;

  // How a request ended without a result.
  class Failure : public Error {
   public:
    enum class Kind { host, closed, noToken, notConnected, cancelled };

    static Failure host(ControlFailure failure);
    static Failure closed(std::string reason);
    static Failure notConnected();
    static Failure cancelled();

    Kind kind() const noexcept { return kind_; }
    // The host's code and message (host) or the end's reason (closed).
    const ControlFailure& hostFailure() const noexcept { return failure_; }
    const std::string& reason() const noexcept { return reason_; }

    friend bool operator==(const Failure& a, const Failure& b) noexcept {
      return a.kind_ == b.kind_ && a.failure_ == b.failure_ && a.reason_ == b.reason_;
    }

   private:
    Failure(Kind kind, std::string text, ControlFailure failure, std::string reason);
    Kind kind_;
    ControlFailure failure_;
    std::string reason_;
  };

  static std::shared_ptr<ControlClient> make(boost::asio::any_io_executor executor,
                                             std::string socketPath, std::string tokenPath,
                                             std::function<void(Event)> onEvent);

  // Reads the token and connects; returns at once. Call once.
  void start();
  // Ends the client with "Closed"; returns at once.
  void close();
  // Sends one request and resumes with the answer's "result" as JSON text.
  // Throws Failure, of kind cancelled when the awaiting task is cancelled
  // (the host may still carry the request out). Send requests only after Ready.
  boost::asio::awaitable<std::string> request(std::string op, ControlFields fields = {});

  // The client name sent with every hello.
  static constexpr std::string_view clientName = "kelvane-macos";

  ControlClient(boost::asio::any_io_executor executor, std::string socketPath,
                std::string tokenPath, std::function<void(Event)> onEvent);

 private:
  // How a request ended, as plain values: the Failure itself is made on the
  // caller's own thread.
  struct Outcome {
    std::optional<std::string> result;
    Failure::Kind kind = Failure::Kind::notConnected;
    ControlFailure failure;
    std::string reason;
  };
  // Where one request's caller waits for its outcome.
  using Reply =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;
  using Waiter = std::shared_ptr<Reply>;

  void begin();
  boost::asio::awaitable<void> connect(std::string token);
  boost::asio::awaitable<void> receiveLoop();
  static boost::asio::awaitable<void> greet(std::shared_ptr<ControlClient> self, std::string token);
  // `watch` marks the greeting's watch request, whose answer the receiving
  // loop delivers as ready and the first status.
  boost::asio::awaitable<std::string> ask(std::string op, ControlFields fields, bool watch);
  void send(std::string op, ControlFields fields, Waiter waiter, bool watch);
  // Delivers ready and the watch answer's status; false when the answer is
  // no status and the client ended.
  bool watched(const std::string& result);
  boost::asio::awaitable<void> writeLoop();
  static void resume(const Waiter& waiter, Outcome outcome);
  void finish(const std::string& reason);
  void finishFromAnywhere(std::string reason);

  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::string socketPath_;
  std::string tokenPath_;
  std::function<void(Event)> onEvent_;
  std::optional<boost::asio::local::stream_protocol::socket> connection_;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, Waiter> pending_;
  std::optional<std::int64_t> watchId_;
  // Lines to send in order, each with its request id.
  std::deque<std::pair<std::int64_t, std::string>> outbox_;
  bool writing_ = false;
  bool finished_ = false;
};

}  // namespace kelvane::core
