#include "https_file_server.h"

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "test_certificate_authority.h"

namespace kelvane::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct HttpsFileServer::Impl {
  explicit Impl(Script s)
      : script(std::move(s)),
        tls(asio::ssl::context::tls_server),
        acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    ServerCertificate certificate = authority.issue({"127.0.0.1"});
    tls.use_certificate_chain(asio::buffer(certificate.certificatePem));
    tls.use_private_key(asio::buffer(certificate.privateKeyPem), asio::ssl::context::pem);
    char name[] = "/tmp/kelvane-test-ca-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    caPath = name;
    authority.writeCertificate(caPath);
    asio::co_spawn(io, acceptLoop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    io.stop();
    thread.join();
    ::unlink(caPath.c_str());
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    try {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      std::string head;
      co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                      asio::use_awaitable);
      const auto first = head.find(' ');
      const auto second = head.find(' ', first + 1);
      std::string path = head.substr(first + 1, second - first - 1);
      {
        std::lock_guard lock(mutex);
        seen.push_back(path);
      }
      auto answer = script(path);
      if (!answer) {
        asio::steady_timer hold(io, std::chrono::hours(1));
        co_await hold.async_wait(asio::use_awaitable);
        co_return;
      }
      co_await asio::async_write(stream, asio::buffer(*answer), asio::use_awaitable);
      boost::system::error_code ignored;
      stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
    } catch (...) {
    }
  }

  Script script;
  TestCertificateAuthority authority;
  asio::io_context io;
  asio::ssl::context tls;
  tcp::acceptor acceptor;
  std::string caPath;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> seen;
};

HttpsFileServer::HttpsFileServer(Script script)
    : impl_(std::make_unique<Impl>(std::move(script))) {}
HttpsFileServer::~HttpsFileServer() = default;

std::string HttpsFileServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

const std::string& HttpsFileServer::caFile() const { return impl_->caPath; }

std::vector<std::string> HttpsFileServer::requested() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::string HttpsFileServer::ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace kelvane::testing
