#include "core/live_view_step.h"

#include <gtest/gtest.h>

#include <vector>

#include "status_samples.h"

namespace kelvane::core {
namespace {

using namespace samples;

Link linkWith(DaemonState state, bool liveView) {
  DaemonStatus s = status(std::move(state));
  s.liveView = liveView;
  return Link::connected(s);
}

TEST(LiveViewStep, AsksForScreenRecordingFirstThenAccessibility) {
  const LiveViewStep screen{
      "Live view is off",
      "Allow Screen Recording for Kelvane so you can watch Studio from kelvane.app.",
      "Allow Screen Recording",
      Permission::screenRecording,
  };
  const LiveViewStep access{
      "Live view is almost on",
      "Allow Accessibility for Kelvane so it can find Studio's 3D view.",
      "Allow Accessibility",
      Permission::accessibility,
  };
  const std::vector<Permission> both(permissionAllCases.begin(), permissionAllCases.end());
  const std::vector<Permission> reversed(permissionAllCases.rbegin(), permissionAllCases.rend());
  const std::vector<Permission> onlyAccess{Permission::accessibility};
  const std::vector<Permission> accessTwice{Permission::accessibility, Permission::accessibility};
  const DaemonState waiting = paired(HostSnapshot::waiting(1, "2026-01-01T00:00:00.000Z", "down"));

  struct Case {
    const char* name;
    Link link;
    std::vector<Permission> missing;
    std::optional<LiveViewStep> step;
  };
  const std::vector<Case> cases = {
      {"both missing", linkWith(online(), true), both, screen},
      {"order of the list does not matter", linkWith(online(), true), reversed, screen},
      {"offline host, accessibility missing", linkWith(waiting, true), onlyAccess, access},
      {"accessibility named twice", linkWith(connecting(), true), accessTwice, access},
      {"nothing missing", linkWith(online(), true), {}, std::nullopt},
      {"no live view", linkWith(online(), false), both, std::nullopt},
      {"unpaired", linkWith(DaemonState::unpaired(UnpairedWhy::new_), true), both, std::nullopt},
      {"pairing", linkWith(DaemonState::pairing(server, code("ABCDEFGH")), true), both,
       std::nullopt},
      {"no host", Link::noHost(HostAvailability::startable), both, std::nullopt},
      {"looking", Link::looking(), both, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(liveViewStep(c.link, c.missing), c.step) << c.name;
}

}  // namespace
}  // namespace kelvane::core
