/*
 * Decides whether this copy of the app may keep the host running, and drives the HostAgent
 * accordingly. hostAvailability classifies the bundle path by text alone. registerHost and
 * restartHost act only when that answer is startable, and restartHost also needs the agent to
 * report enabled. restartHostIfNewBuild records the current build in Defaults on every call, so it
 * restarts only on the first call after the build changes.
 */
#include "app/model/host_service.h"

#include <string>

#include "core/error.h"

namespace kelvane::app::model {

using core::HostAvailability;

HostAvailability hostAvailability(std::string_view bundleLocation, std::string_view home) {
  const auto slash = bundleLocation.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? bundleLocation : bundleLocation.substr(slash + 1);
  const auto dot = name.rfind('.');
  // Example: "Kelvane.apps" fails the suffix test and ".app" fails the dot == 0 test, so both are
  // notBundled.
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "app") {
    return HostAvailability::notBundled;
  }
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view{} : bundleLocation.substr(0, slash);
  // Plain text comparison: "/Applications//Kelvane.app" has the parent "/Applications/", so it
  // counts as outsideApplications.
  if (parent == "/Applications" || parent == std::string(home) + "/Applications") {
    return HostAvailability::startable;
  }
  return HostAvailability::outsideApplications;
}

HostRegistration registerHost(HostAvailability availability, HostAgent& agent) {
  if (availability != HostAvailability::startable)
    return HostRegistration::notStarted(availability);
  auto status = agent.status();
  if (status == HostAgent::Status::notRegistered || status == HostAgent::Status::notFound) {
    try {
      agent.registerAgent();
    } catch (const std::exception&) {
      // The failure itself tells the user nothing the state does not.
      status = agent.status();
      // The status is read again after a throw, and an agent that reports enabled anyway falls
      // through to the switch below.
      if (status == HostAgent::Status::requiresApproval) return HostRegistration::needsApproval();
      if (status != HostAgent::Status::enabled) {
        return HostRegistration::notStarted(HostAvailability::startable);
      }
    }
  }
  switch (agent.status()) {
    case HostAgent::Status::enabled:
      return HostRegistration::enabled();
    case HostAgent::Status::requiresApproval:
      return HostRegistration::needsApproval();
    default:
      return HostRegistration::notStarted(HostAvailability::startable);
  }
}

void kickstartHost(HostAgent& agent) { agent.kickstart(); }

void restartHost(HostAvailability availability, HostAgent& agent) {
  if (availability != HostAvailability::startable) return;
  if (agent.status() != HostAgent::Status::enabled) return;
  agent.restart();
}

void restartHostIfNewBuild(const BundleInfo& bundle, Defaults& defaults,
                           HostAvailability availability, HostAgent& agent) {
  // A bundle without a build is stored as the empty string, so two build-less launches in a row
  // compare equal and cause no restart.
  const std::string current = bundle.build.value_or("");
  const auto previous = defaults.string(hostStartedForBuildKey);
  defaults.setString(hostStartedForBuildKey, current);
  if (previous && *previous != current) restartHost(availability, agent);
}

}  // namespace kelvane::app::model
