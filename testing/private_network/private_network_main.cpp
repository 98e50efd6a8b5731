// Runs a test program's tests inside a network namespace with only loopback up,
// so no candidate or check leaves the machine, and a mount namespace with a
// private /tmp/.X11-unix: an Xvfb inside a new network namespace sees every
// display number as free and would otherwise replace another server's socket.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "private_network.h"

namespace kelvane::testing {
bool inPrivateNetwork = false;
}

namespace {

bool loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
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

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  mkdir("/tmp/.X11-unix", 01777);
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0) {
    kelvane::testing::inPrivateNetwork = loopbackUp();
  }
  setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  return RUN_ALL_TESTS();
}
