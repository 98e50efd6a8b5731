#pragma once

namespace kelvane::vistrel {
// Set once the test program runs in its own loopback-only network namespace
// with a private X11 socket folder.
extern bool inPrivateNetwork;
}  // namespace kelvane::vistrel

#define REQUIRE_PRIVATE_NETWORK()                                  \
  do {                                                             \
    if (!::kelvane::vistrel::inPrivateNetwork)                     \
      GTEST_SKIP() << "needs namespaces of its own (run as root)"; \
  } while (0)
