// Runs the network tests inside a network namespace of their own with only
// loopback up, so no candidate, check or browser packet can leave the machine.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "netns.h"

namespace kelvane::vistrel::webrtc::testing {
bool inPrivateNetwork = false;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (unshare(CLONE_NEWNET) == 0) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0) {
      req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
      kelvane::vistrel::webrtc::testing::inPrivateNetwork = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    if (fd >= 0) close(fd);
  }
  setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  return RUN_ALL_TESTS();
}
