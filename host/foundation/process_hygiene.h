#pragma once

namespace kelvane::host::foundation {

// Process-wide settings every Kelvane process makes at start: a write to a
// peer that went away must fail with EPIPE instead of killing the process.
void ignoreSigpipe();

// Marks `fd` close-on-exec so children we spawn never inherit it. Asio opens
// and accepts sockets without SOCK_CLOEXEC, so every socket we keep gets this
// right after it is made. Throws boost::system::system_error on failure.
void setCloseOnExec(int fd);

}  // namespace kelvane::host::foundation
