#include "host/foundation/control_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base64url.h"
#include "core/control_protocol.h"
#include "core/line_buffer.h"
#include "core/socket_checks.h"
#include "host/foundation/cancelled.h"
#include "host/foundation/crypto.h"
#include "host/foundation/home_lock.h"
#include "host/foundation/on_strand.h"
#include "host/foundation/private_file.h"
#include "host/foundation/process_hygiene.h"
#include "host/foundation/with_timeout.h"

namespace kelvane::host::foundation {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using LineChannel = asio::experimental::channel<void(boost::system::error_code, std::string)>;

namespace {

// Creates the folder (0700 where we create it) and insists it is a real
// folder of ours that nobody else can change: nobody may replace the socket
// or plant a token beside it. Others may look in (a folder the user made
// 0755 is fine): the token file is 0600 and every connection's peer must be
// this user.
void ensurePrivateFolder(const std::string& folder) {
  createPrivateFolders(folder);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), folder);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
    throw UnsafeControlFolder(folder);
  }
}

asio::awaitable<bool> connectTo(Socket& socket, std::string path) {
  // Held across the wait: the connection is made through it.
  const core::SocketAddress address(path);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(address.path()),
                                asio::use_awaitable);
  co_return true;
}

}  // namespace

struct ControlServer::Peer : std::enable_shared_from_this<ControlServer::Peer> {
  Peer(std::int64_t n, Socket s, std::size_t queue)
      : number(n),
        socket(std::move(s)),
        lines(socket.get_executor(), queue),
        drained(socket.get_executor()) {
    drained.expires_at(asio::steady_timer::time_point::max());
  }

  std::int64_t number;
  Socket socket;
  // Lines waiting for their turn; full means the reader waits too.
  LineChannel lines;
  bool authorized = false;
  bool watching = false;
  // False once the connection ended; sends to it are dropped.
  bool open = true;
  // One ordered queue of outgoing lines. It holds at most one status event
  // (a newer one replaces it), and answers only up to a bound: past it the
  // connection's requests wait, so a client that never reads cannot make
  // it grow.
  std::deque<ControlServer::Outgoing> outbox;
  bool writing = false;
  bool sendClosed = false;
  // Cancelled whenever the outbox shrinks; its expiry never comes.
  asio::steady_timer drained;
};

ControlServer::ControlServer(asio::any_io_executor executor, std::string socketPath,
                             std::string tokenPath, std::shared_ptr<ControlHandler> handler,
                             std::string token, HomeLock lock, ControlServerOptions options)
    : strand_(asio::make_strand(std::move(executor))),
      socketPath_(std::move(socketPath)),
      tokenPath_(std::move(tokenPath)),
      handler_(std::move(handler)),
      token_(std::move(token)),
      lock_(std::move(lock)),
      options_(options) {}

ControlServer::~ControlServer() = default;

asio::awaitable<std::shared_ptr<ControlServer>> ControlServer::serve(
    std::string socketPath, std::string tokenPath, std::shared_ptr<ControlHandler> handler,
    ControlServerOptions options) {
  HomeLock lock = HomeLock::forHost(tokenPath);
  co_return co_await serve(std::move(socketPath), std::move(tokenPath), std::move(handler),
                           std::move(lock), options);
}

asio::awaitable<std::shared_ptr<ControlServer>> ControlServer::serve(
    std::string socketPath, std::string tokenPath, std::shared_ptr<ControlHandler> handler,
    HomeLock lock, ControlServerOptions options) {
  ensurePrivateFolder(parentFolder(socketPath));
  createPrivateFolders(parentFolder(tokenPath));
  // Until serve succeeds the lock is this call's: a failure lets it go.
  if (co_await answers(socketPath, options.probeLimit)) throw AlreadyRunning();
  ::unlink(socketPath.c_str());
  std::string token = core::Base64URL::encode(randomBytes(32));
  writePrivately(token, tokenPath);
  auto server = std::make_shared<ControlServer>(
      co_await asio::this_coro::executor, std::move(socketPath), std::move(tokenPath),
      std::move(handler), std::move(token), std::move(lock), options);
  server->listen();
  asio::co_spawn(server->strand_, server->acceptLoop(), asio::detached);
  co_return server;
}

bool ControlServer::runningOn(const std::string& tokenPath) {
  return HomeLock::heldBy(tokenPath) == HomeLock::Holder::host;
}

std::optional<pid_t> ControlServer::holder(const std::string& tokenPath) {
  return HomeLock::hostPid(tokenPath);
}

asio::awaitable<bool> ControlServer::answers(std::string path, BootClock::duration limit) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) co_return false;
  Socket socket(co_await asio::this_coro::executor);
  try {
    socket.assign(asio::local::stream_protocol(), core::newStreamSocket());
    co_return co_await withTimeout(limit, connectTo(socket, path));
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    co_return false;
  }
}

void ControlServer::listen() {
  asio::local::stream_protocol::acceptor acceptor(strand_);
  acceptor.assign(asio::local::stream_protocol(), core::newStreamSocket());
  // Accepting is done by hand (acceptConnection) after a wait for readiness;
  // non-blocking, a connection that vanished meanwhile cannot stall it.
  acceptor.native_non_blocking(true);
  boost::system::error_code ec;
  const core::SocketAddress address(socketPath_);
  acceptor.bind(asio::local::stream_protocol::endpoint(address.path()), ec);
  if (ec == asio::error::address_in_use) throw AlreadyRunning();
  if (ec) throw boost::system::system_error(ec, "bind");
  acceptor.listen(asio::socket_base::max_listen_connections);
  ::chmod(socketPath_.c_str(), 0600);
  listener_.emplace(std::move(acceptor));
}

asio::awaitable<void> ControlServer::acceptLoop() {
  auto self = shared_from_this();
  while (listener_) {
    auto [ec] = co_await listener_->async_wait(asio::socket_base::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
    if (!listener_) co_return;
    if (!ec) {
      const int fd = core::acceptConnection(listener_->native_handle());
      if (fd >= 0) {
        Socket socket(strand_);
        boost::system::error_code assigned;
        socket.assign(asio::local::stream_protocol(), fd, assigned);
        if (assigned) {
          ::close(fd);
        } else {
          admit(std::move(socket));
        }
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR)
        continue;
      ec = boost::system::error_code(error, boost::system::system_category());
    }
    // Out of descriptors and the like: wait a moment instead of spinning.
    if (isCancellation(ec)) co_return;
    try {
      co_await sleepFor(std::chrono::milliseconds(100));
    } catch (const Cancelled&) {
      co_return;
    }
  }
}

void ControlServer::admit(Socket socket) {
  boost::system::error_code ignored;
  // Another user may never talk to this host, whatever the socket's mode.
  if (!core::peerIsSameUser(socket.native_handle()) || peers_.size() >= options_.maxPeers) {
    socket.close(ignored);
    return;
  }
  const std::int64_t number = nextPeer_++;
  auto peer = std::make_shared<Peer>(number, std::move(socket), options_.maxQueuedLines);
  peers_.emplace(number, peer);
  asio::co_spawn(strand_, readLoop(peer), asio::detached);
  asio::co_spawn(strand_, lineLoop(peer), asio::detached);
}

asio::awaitable<void> ControlServer::readLoop(std::shared_ptr<Peer> peer) {
  auto self = shared_from_this();
  core::LineBuffer buffer(static_cast<std::int64_t>(options_.lineLimit));
  std::vector<char> chunk(options_.lineLimit);
  bool queueOpen = true;
  while (peer->open && queueOpen) {
    auto [ec, size] = co_await peer->socket.async_read_some(asio::buffer(chunk),
                                                            asio::as_tuple(asio::use_awaitable));
    if (size > 0) {
      std::vector<std::string> lines;
      try {
        lines = buffer.append(std::string_view(chunk.data(), size));
      } catch (const core::LineBuffer::LineTooLong&) {
        break;
      }
      for (auto& line : lines) {
        auto [sendError] = co_await peer->lines.async_send(
            boost::system::error_code{}, std::move(line), asio::as_tuple(asio::use_awaitable));
        if (sendError) {
          queueOpen = false;
          break;
        }
      }
    }
    if (ec) break;
  }
  endPeer(*peer);
  // Lines already taken in are still carried out; this marks their end.
  if (queueOpen) {
    co_await peer->lines.async_send(asio::error::eof, std::string(),
                                    asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> ControlServer::lineLoop(std::shared_ptr<Peer> peer) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, line] = co_await peer->lines.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    while (peer->open && peer->outbox.size() >= options_.maxQueuedLines) {
      co_await peer->drained.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await handle(std::move(line), peer);
  }
}

asio::awaitable<void> ControlServer::handle(std::string line, std::shared_ptr<Peer> peer) {
  const auto read = readControlLine(line);
  if (!read) co_return;
  if (const auto* refusal = std::get_if<ControlLineRefusal>(&*read)) {
    fail(*peer, refusal->id, ControlError::Code::badRequest, refusal->message);
    co_return;
  }
  const auto* request = &std::get<ControlRequest>(*read);
  if (const auto* hello = std::get_if<ControlRequest::Hello>(&request->op)) {
    peer->authorized = constantTimeEqual(hello->token, token_);
    if (peer->authorized) {
      reply(*peer, request->id, core::JSON{{"protocol", core::controlProtocolVersion}});
    } else {
      fail(*peer, request->id, ControlError::Code::unauthorized,
           "The control token does not match");
      finish(*peer);
    }
    co_return;
  }
  if (!peer->authorized) {
    fail(*peer, request->id, ControlError::Code::unauthorized,
         "Say hello with the control token first");
    finish(*peer);
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await perform(*request, peer);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const ControlError& error) {
      fail(*peer, request->id, error.kind(), error.message());
    } catch (...) {
      fail(*peer, request->id, ControlError::Code::internalError,
           "Something went wrong in the host");
    }
  }
}

asio::awaitable<void> ControlServer::perform(const ControlRequest& request,
                                             std::shared_ptr<Peer> peer) {
  const std::int64_t id = request.id;
  if (std::holds_alternative<ControlRequest::Status>(request.op)) {
    reply(*peer, id, co_await readStatus());
  } else if (std::holds_alternative<ControlRequest::Watch>(request.op)) {
    // Watching starts before the status is read, so no change between the
    // two is missed; an event may thus precede the answer.
    peer->watching = true;
    reply(*peer, id, co_await readStatus());
  } else if (const auto* pair = std::get_if<ControlRequest::Pair>(&request.op)) {
    co_await handler_->pair(pair->server, pair->name);
    reply(*peer, id, co_await readStatus());
  } else if (std::holds_alternative<ControlRequest::CancelPair>(request.op)) {
    co_await handler_->cancelPair();
    reply(*peer, id, co_await readStatus());
  } else if (std::holds_alternative<ControlRequest::Unpair>(request.op)) {
    co_await handler_->unpair();
    reply(*peer, id, co_await readStatus());
  } else if (std::holds_alternative<ControlRequest::Shutdown>(request.op)) {
    // Answer first: the stop that follows closes this server.
    reply(*peer, id, co_await readStatus());
    co_await handler_->shutdown();
  }
}

asio::awaitable<core::JSON> ControlServer::readStatus() {
  const core::DaemonStatus status = co_await handler_->status();
  co_return status.toJSON();
}

void ControlServer::reply(Peer& peer, std::int64_t id, core::JSON result) {
  core::JSON line{{"id", id}, {"ok", true}, {"result", std::move(result)}};
  send(peer, {std::make_shared<const std::string>(line.encoded() + "\n")});
}

void ControlServer::fail(Peer& peer, std::optional<std::int64_t> id, ControlError::Code code,
                         const std::string& message) {
  core::JSON line{
      {"id", id ? core::JSON(*id) : core::JSON()},
      {"ok", false},
      {"error", core::JSON{{"code", std::string(ControlError::word(code))}, {"message", message}}}};
  send(peer, {std::make_shared<const std::string>(line.encoded() + "\n")});
}

void ControlServer::send(Peer& peer, Outgoing outgoing) {
  if (!peer.open || peer.sendClosed) return;
  // An unsent status is stale once a newer one comes; the newer one goes
  // last, so the stream still reads in the order things happened.
  if (outgoing.event) std::erase_if(peer.outbox, [](const Outgoing& o) { return o.event; });
  peer.outbox.push_back(std::move(outgoing));
  if (!peer.writing) {
    peer.writing = true;
    asio::co_spawn(strand_, writeLoop(peer.shared_from_this()), asio::detached);
  }
}

void ControlServer::finish(Peer& peer) {
  if (!peer.open || peer.sendClosed) return;
  send(peer, {nullptr});
}

asio::awaitable<void> ControlServer::writeLoop(std::shared_ptr<Peer> peer) {
  auto self = shared_from_this();
  while (!peer->outbox.empty() && peer->open) {
    auto line = std::move(peer->outbox.front().line);
    peer->outbox.pop_front();
    peer->drained.cancel();
    if (!line) {
      boost::system::error_code ignored;
      peer->socket.shutdown(asio::socket_base::shutdown_send, ignored);
      peer->sendClosed = true;
      break;
    }
    auto [ec, written] = co_await asio::async_write(peer->socket, asio::buffer(*line),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      peer->sendClosed = true;
      break;
    }
  }
  peer->outbox.clear();
  peer->drained.cancel();
  peer->writing = false;
}

void ControlServer::endPeer(Peer& peer) {
  if (!peer.open) return;
  peer.open = false;
  boost::system::error_code ignored;
  peer.socket.close(ignored);
  peer.drained.cancel();
  peers_.erase(peer.number);
}

asio::awaitable<void> ControlServer::broadcast(core::DaemonStatus status) {
  co_await onStrand(
      strand_,
      [](std::shared_ptr<ControlServer> self, core::DaemonStatus value) -> asio::awaitable<void> {
        // Encoded once for every watcher.
        auto line = std::make_shared<const std::string>(
            core::JSON{{"event", "status"}, {"status", value.toJSON()}}.encoded() + "\n");
        for (auto& [number, peer] : self->peers_) {
          if (peer->watching) self->send(*peer, {line, true});
        }
        co_return;
      }(shared_from_this(), std::move(status)));
}

asio::awaitable<void> ControlServer::close() {
  co_await onStrand(strand_, [](std::shared_ptr<ControlServer> self) -> asio::awaitable<void> {
    if (self->listener_) {
      boost::system::error_code ignored;
      self->listener_->close(ignored);
      self->listener_.reset();
    }
    // Answers already queued (the answer to "shutdown" among them) go out
    // before their connections end, unless a reader does not take them in time.
    const auto until = BootClock::now() + self->options_.drainLimit;
    asio::steady_timer pause(self->strand_);
    for (;;) {
      bool pending = false;
      for (const auto& [number, peer] : self->peers_) pending = pending || peer->writing;
      if (!pending || BootClock::now() >= until) break;
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto peers = std::exchange(self->peers_, {});
    for (auto& [number, peer] : peers) {
      self->endPeer(*peer);
      // Cancel first: closing alone leaves a reader that waits for
      // room in a full queue suspended for good.
      peer->lines.cancel();
      peer->lines.close();
    }
    ::unlink(self->socketPath_.c_str());
    ::unlink(self->tokenPath_.c_str());
    self->lock_.release();
    co_return;
  }(shared_from_this()));
}

}  // namespace kelvane::host::foundation
