#include "host/service/host_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::host::service {
namespace {

using namespace std::chrono_literals;

TEST(HostStateCell, ReportsOnlyChangesInOrder) {
  std::vector<HostState> seen;
  HostStateCell cell([&](const HostState& s) { seen.push_back(s); });
  const HostState::Time t0{1000s};

  EXPECT_FALSE(cell.change(HostState::connecting(0)));  // equals the initial value
  EXPECT_TRUE(cell.change(HostState::online(t0, 0)));
  EXPECT_FALSE(cell.change(HostState::online(t0, 0)));
  EXPECT_TRUE(cell.change(HostState::online(t0, 1)));  // a served request is a change
  EXPECT_TRUE(cell.change(HostState::waiting(1, t0 + 2s, "network")));
  EXPECT_FALSE(cell.change(HostState::waiting(1, t0 + 2s, "network")));
  EXPECT_TRUE(
      cell.change(HostState::waiting(1, t0 + 2s + 1ns, "network")));  // times compare exactly
  EXPECT_TRUE(cell.change(HostState::connecting(1)));
  EXPECT_TRUE(cell.change(HostState::stopped()));

  const std::vector<HostState> expected = {
      HostState::online(t0, 0),
      HostState::online(t0, 1),
      HostState::waiting(1, t0 + 2s, "network"),
      HostState::waiting(1, t0 + 2s + 1ns, "network"),
      HostState::connecting(1),
      HostState::stopped(),
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(cell.value(), HostState::stopped());
}

TEST(HostState, PublishesEachLinkStateAndNothingForTheEndings) {
  const HostState::Time t{1000s + 123456789ns};
  using core::HostSnapshot;
  EXPECT_EQ(HostState::connecting(3).snapshot(), HostSnapshot::connecting(3));
  EXPECT_EQ(HostState::online(t, 7).snapshot(),
            HostSnapshot::online("1970-01-01T00:16:40.123Z", 7));
  EXPECT_EQ(HostState::waiting(2, t, "network").snapshot(),
            HostSnapshot::waiting(2, "1970-01-01T00:16:40.123Z", "network"));
  EXPECT_EQ(HostState::outdated(2).snapshot(), HostSnapshot::outdated(2));
  EXPECT_EQ(HostState::revoked().snapshot(), std::nullopt);
  EXPECT_EQ(HostState::stopped().snapshot(), std::nullopt);
}

}  // namespace
}  // namespace kelvane::host::service
