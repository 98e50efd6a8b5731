#pragma once

namespace kelvane::testing {
// Set once the test program runs in its own loopback-only network namespace
// with a private X11 socket folder.
extern bool inPrivateNetwork;
}  // namespace kelvane::testing

#define REQUIRE_PRIVATE_NETWORK()                                  \
  do {                                                             \
    if (!::kelvane::testing::inPrivateNetwork)                     \
      GTEST_SKIP() << "needs namespaces of its own (run as root)"; \
  } while (0)
