#pragma once

namespace kelvane::core {

// True when the process at the other end of the connected Unix-domain socket
// `fd` runs as this process's effective user, as the kernel reports it
// (SO_PEERCRED). Both ends of the control socket check this before a token
// is sent or accepted.
bool peerIsSameUser(int fd) noexcept;

// Marks `fd` close-on-exec so children we spawn never inherit it. Asio opens
// and accepts sockets without SOCK_CLOEXEC, so every socket we keep gets this
// right after it is made. Throws std::system_error on failure.
void setCloseOnExec(int fd);

}  // namespace kelvane::core
