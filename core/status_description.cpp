#include <cmath>
#include <cstdint>

#include "core/daemon_state.h"
#include "core/iso_time.h"
#include "core/studio_work.h"

namespace kelvane::core {
namespace {

// Whole seconds until `until` rounded up, at least 1. An unreadable time
// counts as now; the result stays within int64 for any readable one.
std::int64_t secondsToWait(const std::string& until, std::chrono::system_clock::time_point now) {
  const auto at = parseDate(until);
  if (!at) return 1;
  const double seconds = std::ceil(-secondsSince(*at, now));
  if (!(seconds >= 1)) return 1;
  if (seconds >= 9.2e18) return INT64_MAX;
  return static_cast<std::int64_t>(seconds);
}

std::string describeHost(const HostSnapshot& host, std::chrono::system_clock::time_point now) {
  if (const auto* c = host.as<HostSnapshot::Connecting>()) {
    return c->attempt == 0 ? "Connecting to Kelvane." : "Reconnecting to Kelvane.";
  }
  if (host.as<HostSnapshot::Online>())
    return "Connected. Kelvane can reach Studio on this computer.";
  if (const auto* w = host.as<HostSnapshot::Waiting>()) {
    return "Connection lost. Trying again in " + std::to_string(secondsToWait(w->until, now)) +
           "s.";
  }
  if (host.as<HostSnapshot::Outdated>()) return "Kelvane needs a newer version of this app.";
  return "Connecting to Kelvane.";
}

std::string describeReason(UnpairedWhy why) {
  switch (why) {
    case UnpairedWhy::unpaired:
      return "Disconnected from Kelvane.";
    case UnpairedWhy::removed:
      return "This computer was removed from your Kelvane account.";
    case UnpairedWhy::codeGone:
      return "The code expired before it was approved.";
    case UnpairedWhy::cancelled:
      return "Pairing was cancelled.";
    case UnpairedWhy::failed:
      return "Kelvane could not be reached. Check your connection and try again.";
    case UnpairedWhy::new_:
    case UnpairedWhy::unknown:
      break;
  }
  return "Not connected to Kelvane yet.";
}

}  // namespace

std::string DaemonState::describe(std::chrono::system_clock::time_point now) const {
  if (const auto* u = as<Unpaired>()) return describeReason(u->why);
  if (const auto* p = as<Pairing>()) {
    return p->code ? "Waiting for you to approve this computer." : "Asking Kelvane for a code.";
  }
  if (const auto* p = as<Paired>()) return describeHost(p->host, now);
  return "Kelvane is doing something this app does not know yet.";
}

}  // namespace kelvane::core
