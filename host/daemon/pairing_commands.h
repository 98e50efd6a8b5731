#pragma once

// `Kelvane host pair`, `status` and `unpair`: through a running host when one
// answers on the control socket, otherwise in this process.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon_status.h"
#include "core/host_paths.h"
#include "host/daemon/control_link.h"
#include "host/daemon/host_command.h"

namespace kelvane::host::daemon {

// A host that holds the home's lock is the host, however slowly it answers:
// these commands wait for it and never act on their own while it runs. On
// their own, pair and unpair hold that lock as a command for as long as
// they work (a host starting meanwhile waits for them), and turn away when
// another command holds it.
boost::asio::awaitable<int> pairCommand(const CommandContext& context, core::HostPaths paths,
                                        HostOptions options, std::string server,
                                        LinkTimings link = {});
boost::asio::awaitable<int> statusCommand(const CommandContext& context, core::HostPaths paths,
                                          bool json, LinkTimings link = {});
boost::asio::awaitable<int> unpairCommand(const CommandContext& context, core::HostPaths paths,
                                          LinkTimings link = {});

// The status lines for a running host's status, and for no host with what
// the credential file says (none: not paired).
std::vector<std::string> statusLines(const core::DaemonStatus& status,
                                     std::chrono::system_clock::time_point now);
std::vector<std::string> notRunningLines(const std::optional<std::string>& pairedServer);

}  // namespace kelvane::host::daemon
