// Runs the capture program's integration tests in a loopback-only network
// namespace with a private X11 socket folder, so the program's ICE and the
// test's receiver never leave the machine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "private_network.h"

namespace kelvane::host::studio {
bool inPrivateNetwork = false;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kelvane::host::studio::inPrivateNetwork = kelvane::testing::enterPrivateNetwork(true);
  // The capture program inherits this: it gathers on loopback only.
  setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  return RUN_ALL_TESTS();
}
