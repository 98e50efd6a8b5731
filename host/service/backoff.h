#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kelvane::host::service {

// A source of uniformly distributed 64-bit words.
using RandomWords = std::function<std::uint64_t()>;

// Words from the system's secure random source.
std::uint64_t systemRandomWord();

// The wait after the attempt-th failed connection (attempt counts from 1; a
// smaller value counts as 1): a uniform draw below min(2^attempt, 60) seconds,
// never less than one second, in whole milliseconds.
std::chrono::milliseconds backoff(std::int64_t attempt,
                                  const RandomWords& random = systemRandomWord);

// The pause after a poll that came back empty at once: about a second,
// drawn uniformly from [750, 1250) ms so that hosts started together do not
// keep polling together.
std::chrono::milliseconds idlePause(const RandomWords& random = systemRandomWord);

}  // namespace kelvane::host::service
