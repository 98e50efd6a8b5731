#include "host/foundation/process_hygiene.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace kelvane::host::foundation {

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

std::array<bool, 3> openClosedStandardDescriptors() {
  std::array<bool, 3> closed{};
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed[static_cast<std::size_t>(fd)] = true;
    // The lowest free descriptor is this one: those below it are open by
    // now. Inherited like any standard descriptor, so not close-on-exec.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  return closed;
}

}  // namespace kelvane::host::foundation
