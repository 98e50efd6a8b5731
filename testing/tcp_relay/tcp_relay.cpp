/*
 * Accepts connections on a loopback port the system picks, connects each to the target and copies
 * bytes both ways with two coroutines per connection, all on one io_context run by the relay's own
 * thread. Each accepted Link stays in `links` until the relay ends, which keeps its sockets open.
 * freeze posts its flag change to that thread and waits for it.
 */
#include "tcp_relay.h"

#include <atomic>
#include <boost/asio.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One relayed connection, shared by its two pumps and `links`; `frozen` is only read and written
// on the relay's thread.
struct Link {
  explicit Link(asio::io_context& io) : client(io), server(io) {}
  tcp::socket client;
  tcp::socket server;
  bool frozen = false;
};

}  // namespace

struct TcpRelay::Impl {
  explicit Impl(std::uint16_t targetPort)
      : target(asio::ip::make_address("127.0.0.1"), targetPort),
        acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    // Makes run() return so the thread can be joined before any member it uses is destroyed.
    io.stop();
    thread.join();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto link = std::make_shared<Link>(io);
      co_await acceptor.async_accept(link->client, asio::use_awaitable);
      ++acceptedCount;
      links.push_back(link);
      asio::co_spawn(io, connect(link), asio::detached);
    }
  }

  asio::awaitable<void> connect(std::shared_ptr<Link> link) {
    try {
      co_await link->server.async_connect(target, asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;  // the client's socket closes with the link
    }
    asio::co_spawn(io, pump(link, link->client, link->server), asio::detached);
    asio::co_spawn(io, pump(link, link->server, link->client), asio::detached);
  }

  // Carries bytes one way. A frozen link swallows what still arrives and
  // passes on no end either.
  asio::awaitable<void> pump(std::shared_ptr<Link> link, tcp::socket& from, tcp::socket& to) {
    std::vector<char> buffer(64 * 1024);
    boost::system::error_code error;
    for (;;) {
      const auto n = co_await from.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      // A frozen link keeps reading so the peer's bytes are taken and dropped; only a read error,
      // such as the socket closing, ends the pump.
      if (link->frozen) {
        if (error) co_return;
        continue;
      }
      if (error) break;
      co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
    }
    // A frozen link ends without a shutdown, so the other side hears no FIN.
    if (link->frozen) co_return;
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Declared first so it is destroyed last, after the sockets and acceptor that use it.
  asio::io_context io;
  tcp::endpoint target;
  tcp::acceptor acceptor;
  // Touched on the relay's thread only.
  std::vector<std::shared_ptr<Link>> links;
  std::atomic<std::size_t> acceptedCount{0};
  std::thread thread;
};

TcpRelay::TcpRelay(std::uint16_t targetPort) : impl_(std::make_unique<Impl>(targetPort)) {}

TcpRelay::~TcpRelay() = default;

// The acceptor was bound to port 0, so this reads back the port the system chose.
std::uint16_t TcpRelay::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TcpRelay::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

void TcpRelay::freeze() {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
    for (auto& link : impl_->links) link->frozen = true;
    done.set_value();
  });
  // Blocks until the posted handler has marked every link; `done` lives on this stack, and the
  // wait keeps it alive until then.
  done.get_future().wait();
}

std::size_t TcpRelay::accepted() const { return impl_->acceptedCount; }

}  // namespace kelvane::testing
