// Runs the live-view tests inside a network namespace with only loopback up,
// so no candidate or check leaves the machine, and with a private X11 socket
// folder for the tests' own Xvfb servers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "private_display.h"
#include "private_network.h"

namespace kelvane::vistrel {
bool inPrivateNetwork = false;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kelvane::vistrel::inPrivateNetwork = kelvane::testing::enterPrivateNetwork(true);
  setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  return RUN_ALL_TESTS();
}
