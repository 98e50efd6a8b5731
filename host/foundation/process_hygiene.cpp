#include "host/foundation/process_hygiene.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>

#include <boost/system/system_error.hpp>

namespace kelvane::host::foundation {

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), "fcntl");
    }
}

}  // namespace kelvane::host::foundation
