#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/daemon_status.h"
#include "core/error.h"
#include "core/json.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/control_handler.h"
#include "host/foundation/control_request.h"
#include "host/foundation/home_lock.h"

namespace kelvane::host::foundation {

// The folder of the control socket exists but others could change it.
class UnsafeControlFolder : public core::Error {
 public:
  explicit UnsafeControlFolder(const std::string& folder)
      : Error("unsafe_folder", "The folder " + folder + " is not private to this user") {}
};

struct ControlServerOptions {
  std::size_t maxPeers = 16;
  // Limit of a connection's unfinished line, and the largest single read.
  std::size_t lineLimit = 65536;
  // Complete lines a connection may have waiting for their turn, and
  // answers waiting to be sent to it, before the server stops reading from
  // it; reading resumes as they drain.
  std::size_t maxQueuedLines = 64;
  // How long a socket file may take to accept before its host counts as gone.
  BootClock::duration probeLimit = std::chrono::seconds(1);
  // How long closing waits for answers already queued to go out.
  BootClock::duration drainLimit = std::chrono::seconds(1);
};

// The host's end of the local control socket: one actor on its own strand.
// It admits up to 16 connections of this user, checks each hello against a
// fresh token it writes at start, turns request lines into ControlHandler
// calls (one line at a time per connection, connections in parallel), and
// pushes status events to connections that asked to watch.
//
// While it lives it holds the home's lock as its host (HomeLock), so a
// second host on the same home is refused before it can touch the running
// one's socket or token; the file holds its pid.
//
// The owner calls close() when done; until then the server keeps itself
// alive through its own tasks.
class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  // Takes the lock, refuses with AlreadyRunning when another host holds it
  // or answers on the socket (HomeBusy when a command holds it), replaces a
  // stale socket, writes a fresh token and listens. Runs the server on a
  // strand of the caller's executor.
  static boost::asio::awaitable<std::shared_ptr<ControlServer>> serve(
      std::string socketPath, std::string tokenPath, std::shared_ptr<ControlHandler> handler,
      ControlServerOptions options = {});
  // The same with the home's lock already taken for a host (by a caller
  // that had to hold it before anything else); the server keeps it.
  static boost::asio::awaitable<std::shared_ptr<ControlServer>> serve(
      std::string socketPath, std::string tokenPath, std::shared_ptr<ControlHandler> handler,
      HomeLock lock, ControlServerOptions options = {});

  // Sends one status event line to every watching connection.
  boost::asio::awaitable<void> broadcast(core::DaemonStatus status);

  // Stops listening, ends every connection, deletes the socket and token
  // files and releases the lock.
  boost::asio::awaitable<void> close();

  ~ControlServer();

  // Whether a host holds the lock of the home whose token file is
  // `tokenPath`: the ground truth that one runs there, busy or not. Tests
  // the lock without taking it, so a host starting meanwhile is not refused.
  // A command that holds the lock is no host.
  static bool runningOn(const std::string& tokenPath);
  // The pid of the host that holds that lock; none when no host holds it or
  // the holder has not named itself (yet).
  static std::optional<pid_t> holder(const std::string& tokenPath);

  // Whether something accepts connections on the socket at `path` within
  // `limit`. Exposed for the command line's own checks.
  static boost::asio::awaitable<bool> answers(std::string path, BootClock::duration limit);

  struct Peer;

  ControlServer(boost::asio::any_io_executor executor, std::string socketPath,
                std::string tokenPath, std::shared_ptr<ControlHandler> handler, std::string token,
                HomeLock lock, ControlServerOptions options);

 private:
  // One outgoing line; a null line ends our sending side after the lines
  // queued before it.
  struct Outgoing {
    std::shared_ptr<const std::string> line;
    bool event = false;
  };

  void listen();
  boost::asio::awaitable<void> acceptLoop();
  void admit(boost::asio::local::stream_protocol::socket socket);
  boost::asio::awaitable<void> readLoop(std::shared_ptr<Peer> peer);
  boost::asio::awaitable<void> lineLoop(std::shared_ptr<Peer> peer);
  boost::asio::awaitable<void> handle(std::string line, std::shared_ptr<Peer> peer);
  boost::asio::awaitable<void> perform(const ControlRequest& request, std::shared_ptr<Peer> peer);
  void reply(Peer& peer, std::int64_t id, core::JSON result);
  void fail(Peer& peer, std::optional<std::int64_t> id, ControlError::Code code,
            const std::string& message);
  void send(Peer& peer, Outgoing outgoing);
  void finish(Peer& peer);
  void endPeer(Peer& peer);
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<Peer> peer);
  boost::asio::awaitable<core::JSON> readStatus();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::string socketPath_;
  std::string tokenPath_;
  std::shared_ptr<ControlHandler> handler_;
  std::string token_;
  HomeLock lock_;
  ControlServerOptions options_;
  std::optional<boost::asio::local::stream_protocol::acceptor> listener_;
  std::map<std::int64_t, std::shared_ptr<Peer>> peers_;
  std::int64_t nextPeer_ = 0;
};

}  // namespace kelvane::host::foundation
