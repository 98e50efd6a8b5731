#pragma once

// A loopback port that refuses every connection, for tests of what a client
// says when nothing answers.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace kelvane::host::foundation::testing {

// Bound but never listening: a connection to it is refused, and while it is
// held no other test running beside this one can take the port, as it could
// one that was listened on and closed.
class RefusedPort {
 public:
  RefusedPort() : socket_(io_, boost::asio::ip::tcp::v4()) {
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace kelvane::host::foundation::testing
