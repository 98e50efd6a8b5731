#pragma once

// Test helper: a blocking Unix-domain stream socket that sends raw bytes and
// reads lines with a deadline, for playing either end of the control socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvane::core::testing {

inline sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  return address;
}

class LineSocket {
 public:
  explicit LineSocket(int fd) : fd_(fd) {}
  // Connects to the socket at `path`.
  static LineSocket connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = unixAddress(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      throw std::runtime_error("connect failed");
    }
    return LineSocket(fd);
  }
  LineSocket(LineSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  LineSocket& operator=(LineSocket&&) = delete;
  ~LineSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<std::size_t>(n);
    }
  }
  // Sends as much of `bytes` as the socket takes without blocking.
  std::size_t sendSome(const std::string& bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // The next line; nullopt at the end of the stream. Fails the test after
  // `limit` without one.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (;;) {
      const auto feed = buffer_.find('\n');
      if (feed != std::string::npos) {
        std::string out = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
        ADD_FAILURE() << "no line in time";
        return std::nullopt;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True when the socket takes more bytes within `wait`.
  bool writable(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // True when nothing arrives within `wait`.
  bool quiet(std::chrono::milliseconds wait = std::chrono::milliseconds(50)) {
    pollfd p{fd_, POLLIN, 0};
    return buffer_.empty() && ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }
  bool ended() { return !line(); }
  void close() { ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace kelvane::core::testing
