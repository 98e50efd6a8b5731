#include "core/live_view_step.h"

#include <algorithm>

#include "core/web_link.h"

namespace kelvane::core {

std::optional<LiveViewStep> liveViewStep(const Link& link, const std::vector<Permission>& missing) {
  const auto* connected = link.as<Link::Connected>();
  if (!connected || !connected->status.liveView) return std::nullopt;
  if (!connected->status.state.as<DaemonState::Paired>()) return std::nullopt;

  const auto lacks = [&](Permission p) {
    return std::find(missing.begin(), missing.end(), p) != missing.end();
  };
  if (lacks(Permission::screenRecording)) {
    return LiveViewStep{
        "Live view is off",
        "Allow Screen Recording for Kelvane so you can watch Studio from " +
            std::string(serviceHostName) + ".",
        "Allow Screen Recording",
        Permission::screenRecording,
    };
  }
  if (lacks(Permission::accessibility)) {
    return LiveViewStep{
        "Live view is almost on",
        "Allow Accessibility for Kelvane so it can find Studio's 3D view.",
        "Allow Accessibility",
        Permission::accessibility,
    };
  }
  return std::nullopt;
}

}  // namespace kelvane::core
