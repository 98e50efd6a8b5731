#include "core/peer_user.h"

#include <sys/socket.h>
#include <unistd.h>

namespace kelvane::core {

bool peerIsSameUser(int fd) noexcept {
    ucred cred{};
    socklen_t size = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) return false;
    return cred.uid == ::geteuid();
}

}  // namespace kelvane::core
