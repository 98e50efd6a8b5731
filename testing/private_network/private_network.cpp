#include "private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kelvane::testing {

const char* const xkbFolder = "/var/lib/xkb";

namespace {

bool loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool enterPrivateNetwork(bool privateDisplay) {
  if (!privateDisplay) return unshare(CLONE_NEWNET) == 0 && loopbackUp();
  mkdir("/tmp/.X11-unix", 01777);
  // Mounts made here must not reach the namespace we came from.
  if (!(unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 &&
        loopbackUp())) {
    return false;
  }
  // Xvfb compiles its keyboard map into a file there named after its display
  // number, which servers in other such namespaces share: two starting at
  // once would read and remove each other's file and fail to start.
  struct stat folder {};
  return stat(xkbFolder, &folder) != 0 ||
         mount("tmpfs", xkbFolder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

}  // namespace kelvane::testing
