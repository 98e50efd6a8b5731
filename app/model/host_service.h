#pragma once

// Whether and how the app keeps the host running in the background.

#include <string_view>

#include "app/model/ports.h"
#include "core/menu_summary.h"

namespace kelvane::app::model {

// The answer of registerHost.
struct HostRegistration {
  enum class Kind { notStarted, enabled, needsApproval };
  Kind kind = Kind::notStarted;
  core::HostAvailability availability = core::HostAvailability::startable;  // for notStarted

  static HostRegistration notStarted(core::HostAvailability a) { return {Kind::notStarted, a}; }
  static HostRegistration enabled() { return {Kind::enabled, core::HostAvailability::startable}; }
  static HostRegistration needsApproval() {
    return {Kind::needsApproval, core::HostAvailability::startable};
  }
  friend bool operator==(const HostRegistration&, const HostRegistration&) = default;
};

// The user default holding the build the host was last started for.
inline constexpr std::string_view hostStartedForBuildKey = "hostStartedForBuild";

// Only a bundle installed directly in /Applications or ~/Applications may
// start the host: anything else is a copy the user is trying out. The test is
// exact text on purpose, so a subfolder or another spelling counts as outside.
core::HostAvailability hostAvailability(std::string_view bundleLocation, std::string_view home);

HostRegistration registerHost(core::HostAvailability availability, HostAgent& agent);
void kickstartHost(HostAgent& agent);
void restartHost(core::HostAvailability availability, HostAgent& agent);
// Restarts the host once after the app's build changed, so a host started by
// the old build is replaced.
void restartHostIfNewBuild(const BundleInfo& bundle, Defaults& defaults,
                           core::HostAvailability availability, HostAgent& agent);

}  // namespace kelvane::app::model
