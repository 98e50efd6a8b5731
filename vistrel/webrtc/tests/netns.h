#pragma once

namespace kelvane::vistrel::webrtc::testing {
// Set by the test program's main once it runs in a loopback-only namespace.
extern bool inPrivateNetwork;
}  // namespace kelvane::vistrel::webrtc::testing

#define REQUIRE_PRIVATE_NETWORK()                                           \
  do {                                                                      \
    if (!::kelvane::vistrel::webrtc::testing::inPrivateNetwork)             \
      GTEST_SKIP() << "needs a network namespace of its own (run as root)"; \
  } while (0)
