// Runs a test program's tests inside a network namespace with only loopback
// up and a private /tmp/.X11-unix (see private_network.h); the capture
// program and the tests' own peers gather ICE candidates on loopback only.
#include <gtest/gtest.h>

#include <cstdlib>

#include "private_network.h"

namespace kelvane::testing {
bool inPrivateNetwork = false;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kelvane::testing::inPrivateNetwork = kelvane::testing::enterPrivateNetwork(true);
  setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  return RUN_ALL_TESTS();
}
