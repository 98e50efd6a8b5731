#include "host/service/backoff.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "host/foundation/crypto.h"

namespace kelvane::host::service {

std::uint64_t systemRandomWord() {
  std::array<std::uint8_t, sizeof(std::uint64_t)> bytes{};
  foundation::randomFill(bytes);
  std::uint64_t word = 0;
  std::memcpy(&word, bytes.data(), bytes.size());
  return word;
}

std::chrono::milliseconds backoff(std::int64_t attempt, const RandomWords& random) {
  const std::int64_t n = std::clamp<std::int64_t>(attempt, 1, 16);
  const double ceiling = std::min(std::ldexp(1.0, static_cast<int>(n)), 60.0);
  double x = 0;
  do {
    // 53 random bits give every double of [0, 1) with equal spacing; scaling
    // can round up to the ceiling itself, which is drawn again.
    x = static_cast<double>(random() >> 11) * 0x1p-53 * ceiling;
  } while (x >= ceiling);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(1.0, x) * 1000.0));
}

std::chrono::milliseconds idlePause(const RandomWords& random) {
  return std::chrono::milliseconds(750 + static_cast<std::int64_t>(random() % 500));
}

}  // namespace kelvane::host::service
