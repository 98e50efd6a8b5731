#pragma once

#include <string>

namespace kelvane::core {

// True when the process at the other end of the connected Unix-domain socket
// `fd` runs as this process's effective user, as the kernel reports it
// (SO_PEERCRED). Both ends of the control socket check this before a token
// is sent or accepted.
bool peerIsSameUser(int fd) noexcept;

// Marks `fd` close-on-exec so children we spawn never inherit it. Throws
// std::system_error on failure.
void setCloseOnExec(int fd);

// Asio opens and accepts sockets without SOCK_CLOEXEC; marking them after
// the fact leaves a moment in which a child spawned by another thread
// inherits them. Sockets are therefore made by these and handed to Asio.
//
// A new Unix-domain stream socket, close-on-exec from the start. Throws
// std::system_error on failure.
int newStreamSocket();
// One pending connection of the listening socket `fd`, close-on-exec and
// non-blocking from the start; -1 with errno set (EAGAIN when none waits).
int acceptConnection(int fd) noexcept;

// The address to bind or connect a Unix-domain socket at `path` with. A
// socket address holds at most 107 bytes of path; a longer path is reached
// through a descriptor of its folder ("/proc/self/fd/N/NAME"), held open
// while this object lives, so the socket stays where its path says. No
// working folder changes: safe beside other threads.
class SocketAddress {
 public:
  // Throws std::system_error when the folder of a long path cannot be
  // opened, and Error("socket_path_too_long") when /proc cannot reach it.
  explicit SocketAddress(const std::string& path);
  ~SocketAddress();
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  const std::string& path() const noexcept { return address_; }

 private:
  int folder_ = -1;
  std::string address_;
};

}  // namespace kelvane::core
