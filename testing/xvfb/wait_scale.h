#pragma once

#include <chrono>

namespace kelvane::testing {

// How long a test waits for a real program: `wait` on a plain build, longer
// on the sanitizer builds, whose programs run several times slower (more so
// on a loaded machine). A limit a program promises stays a check; only the
// time the test allows it grows.
std::chrono::milliseconds scaled(std::chrono::milliseconds wait);

}  // namespace kelvane::testing
