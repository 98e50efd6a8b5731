#pragma once

#include <chrono>
#include <functional>

namespace kelvane::host::foundation {

// The host's source of wall time (record stamps, token expiry, log lines).
// Objects that read the time take one of these so tests can pin it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline WallClock systemWallClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace kelvane::host::foundation
