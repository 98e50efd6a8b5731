#include "core/socket_checks.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/error.h"

namespace kelvane::core {

bool peerIsSameUser(int fd) noexcept {
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred))
    return false;
  return cred.uid == ::geteuid();
}

void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl");
  }
}

int newStreamSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  return fd;
}

int acceptConnection(int fd) noexcept {
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

SocketAddress::SocketAddress(const std::string& path) : address_(path) {
  if (path.size() < sizeof(sockaddr_un::sun_path)) return;
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) throw std::system_error(errno, std::generic_category(), folder);
  const std::string through = "/proc/self/fd/" + std::to_string(folder_);
  // Without /proc (a namespace or chroot without it) that name leads nowhere,
  // or elsewhere: only the folder itself will do.
  struct stat opened {};
  struct stat reached {};
  if (::fstat(folder_, &opened) != 0 || ::stat(through.c_str(), &reached) != 0 ||
      opened.st_dev != reached.st_dev || opened.st_ino != reached.st_ino) {
    ::close(folder_);
    folder_ = -1;
    throw Error("socket_path_too_long",
                "The socket path " + path + " is too long (" + std::to_string(path.size()) +
                    " bytes; a socket address holds " +
                    std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                    "), and without /proc it cannot be reached through its folder: choose a "
                    "shorter host home (KELVANE_STUDIO_HOST_HOME).");
  }
  address_ = through + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

SocketAddress::~SocketAddress() {
  if (folder_ >= 0) ::close(folder_);
}

}  // namespace kelvane::core
