#pragma once

namespace kelvane::testing {

// Moves this process into a network namespace of its own whose only
// interface is loopback, so no candidate, check, browser or multicast packet
// can leave the machine. With `privateDisplay` it also gets a mount
// namespace with a private /tmp/.X11-unix: an Xvfb inside a new network
// namespace sees every display number as free and would otherwise replace
// another server's socket. Call from main before any thread starts (a
// namespace change applies to the calling thread only). False when it could
// not be done (not root): network tests must then be skipped.
bool enterPrivateNetwork(bool privateDisplay);

// Where Xvfb writes its compiled keyboard maps; private with `privateDisplay`.
extern const char* const xkbFolder;

// Set by the shared test main once the test program runs in those namespaces.
extern bool inPrivateNetwork;

}  // namespace kelvane::testing

#define REQUIRE_PRIVATE_NETWORK()                                  \
  do {                                                             \
    if (!::kelvane::testing::inPrivateNetwork)                     \
      GTEST_SKIP() << "needs namespaces of its own (run as root)"; \
  } while (0)
