#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace kelvane::host::studio {

// Thin wrappers over the pidfd system calls (glibc's header lacks C linkage
// for C++). A pidfd names one process for good, so a signal sent through it
// can never reach a later process that happens to get the same pid.
inline int openPidfd(pid_t pid) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

inline int signalPidfd(int pidfd, int signal) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace kelvane::host::studio
