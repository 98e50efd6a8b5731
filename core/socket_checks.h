#pragma once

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

}  // namespace kelvane::core
