#pragma once

// `Kelvane host doctor`: every check of what the host needs here, one after
// the other, each with what to do about it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host_paths.h"
#include "host/daemon/control_link.h"
#include "host/daemon/host_command.h"

namespace kelvane::host::daemon {

struct Check {
  enum class Level { pass, warn, fail };

  std::string id;
  Level level = Level::pass;
  std::string detail;
  std::optional<std::string> fix;

  friend bool operator==(const Check&, const Check&) = default;
};

std::string_view rawValue(Check::Level level);

struct DoctorTimings {
  std::chrono::milliseconds toolsLimit{20000};
  std::chrono::milliseconds windowsWait{4000};
  std::chrono::milliseconds windowsEvery{500};
  std::chrono::milliseconds serverLimit{10000};
  // The host check waits for a busy host as the other commands do.
  LinkTimings host;
};

// `onHostWaiting` is called once when the host check starts waiting for a
// busy host.
boost::asio::awaitable<std::vector<Check>> runDoctor(core::HostPaths paths, std::string server,
                                                     std::string version,
                                                     core::Environment environment,
                                                     DoctorTimings timings = {},
                                                     std::function<void()> onHostWaiting = {});

// The clock check for a service date `ahead` seconds after the request
// started and a request that took `elapsed` seconds.
Check clockCheck(double ahead, double elapsed);

boost::asio::awaitable<int> doctorCommand(const CommandContext& context, core::HostPaths paths,
                                          std::string server, bool json,
                                          DoctorTimings timings = {});

}  // namespace kelvane::host::daemon
