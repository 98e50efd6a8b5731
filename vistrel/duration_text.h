#pragma once

#include <chrono>
#include <string>

namespace kelvane::vistrel {

// A duration written the way the log's readers know it: "500ms", "1s",
// "5.034s", "1m2.5s", "850µs".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace kelvane::vistrel
