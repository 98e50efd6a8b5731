#pragma once

// Test helpers: a Console whose lines land in memory files, and a run of the
// command line against it.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "host/daemon/console.h"

namespace kelvane::host::daemon::testing {

// One in-memory file that a Console writes to.
class CapturedStream {
 public:
  CapturedStream() : fd_(::memfd_create("kelvane-test-output", MFD_CLOEXEC)) {}
  ~CapturedStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  int fd() const { return fd_; }
  // Everything written so far.
  std::string text() const {
    std::string all;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return all;
  }

 private:
  int fd_;
};

struct CapturedConsole {
  CapturedStream out;
  CapturedStream err;
  Console console() const { return Console{out.fd(), err.fd()}; }
};

}  // namespace kelvane::host::daemon::testing
