#include "host/service/backoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kelvane::host::service {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;

TEST(Backoff, DrawsWithinTheWindowOfEachAttempt) {
  struct Case {
    std::int64_t attempt;
    std::uint64_t word;
    std::int64_t ms;
  };
  const std::vector<Case> cases = {
      {1, 0, 1000},      // a draw below one second waits one second
      {1, kHalf, 1000},  // half of a 2 s window
      {1, kMax, 1999},   // just below the 2 s ceiling
      {2, kHalf, 2000},  {3, kMax, 7999},
      {5, kMax, 31999},  {6, kMax, 59999},  // the window stops growing at 60 s
      {6, kHalf, 30000}, {100, kHalf, 30000},
      {0, kMax, 1999},  // nonsense attempts count as the first
      {-7, kMax, 1999},  {std::numeric_limits<std::int64_t>::max(), kMax, 59999},
  };
  for (const auto& c : cases) {
    const auto word = c.word;
    EXPECT_EQ(backoff(c.attempt, [word] { return word; }).count(), c.ms)
        << "attempt " << c.attempt << " word " << c.word;
  }
}

TEST(Backoff, SystemDrawsStayInBounds) {
  for (std::int64_t attempt : {1, 2, 6, 100}) {
    const std::int64_t ceiling = attempt == 1 ? 2000 : attempt == 2 ? 4000 : 60000;
    for (int i = 0; i < 200; ++i) {
      const auto ms = backoff(attempt).count();
      ASSERT_GE(ms, 1000);
      ASSERT_LT(ms, ceiling);
    }
  }
}

}  // namespace
}  // namespace kelvane::host::service
