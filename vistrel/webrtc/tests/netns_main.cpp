// Runs the network tests inside a network namespace of their own with only
// loopback up, so no candidate, check or browser packet can leave the machine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "netns.h"
#include "private_network.h"

namespace kelvane::vistrel::webrtc::testing {
bool inPrivateNetwork = false;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kelvane::vistrel::webrtc::testing::inPrivateNetwork =
      kelvane::testing::enterPrivateNetwork(false);
  setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  return RUN_ALL_TESTS();
}
