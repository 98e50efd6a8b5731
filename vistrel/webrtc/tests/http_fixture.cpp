/*
 * Runs a minimal HTTP/1.1 server on a loopback port for tests, answering each request through the
 * supplied handler. The constructor binds, then starts an acceptor thread that hands each accepted
 * socket to its own thread running serve. serve reads one request, passes its method, path and
 * body to the handler, and writes a 200 reply before closing. The destructor raises stop_, which
 * both loops check, and joins every thread.
 */
#include "http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kelvane::vistrel::webrtc::testing {

HttpFixture::HttpFixture(Handler handler) : handler_(std::move(handler)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  // Port zero in the zeroed address lets the kernel choose; getsockname then reads the chosen port
  // back for port_.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("http fixture: cannot listen");
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms timeout lets the loop notice stop_ even when no connection arrives.
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      // connections_ is guarded because the destructor walks it.
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

HttpFixture::~HttpFixture() {
  stop_ = true;
  // Joining the acceptor first ensures no thread is added to connections_ while they are being
  // joined.
  acceptor_.join();
  close(listener_);
  std::lock_guard lock(mu_);
  for (auto& t : connections_) t.join();
}

void HttpFixture::serve(int fd) {
  std::string in;
  char buf[8192];
  size_t headerEnd = std::string::npos;
  size_t contentLength = 0;
  // At most 200 polls of 50 ms each, about ten seconds of idle waiting per request.
  for (int rounds = 0; rounds < 200 && !stop_; ++rounds) {
    if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + contentLength) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    // Requests over 1 MiB are abandoned and closed unanswered.
    if (in.size() > (1 << 20)) break;
    if (headerEnd == std::string::npos && (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
      // Only an exact, case-sensitive Content-Length inside the headers is honoured; 15 is that
      // name's length, and stoul skips the space after it.
      const auto at = in.find("Content-Length:");
      if (at != std::string::npos && at < headerEnd)
        contentLength = std::stoul(in.substr(at + 15, in.find("\r\n", at) - at - 15));
    }
  }
  // A request that never completed is closed with no reply.
  if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + contentLength) {
    const std::string method = in.substr(0, in.find(' '));
    const size_t pathAt = method.size() + 1;
    const std::string path = in.substr(pathAt, in.find(' ', pathAt) - pathAt);
    const Response r = handler_(method, path, in.substr(headerEnd + 4, contentLength));
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + r.contentType +
                            "\r\nContent-Length: " + std::to_string(r.body.size()) +
                            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + r.body;
    size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL makes a closed peer produce an error return instead of SIGPIPE.
      const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  close(fd);
}

}  // namespace kelvane::vistrel::webrtc::testing
