#pragma once

// `Kelvane host run`: the long-running host in this process until a signal
// or a "shutdown" request stops it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/host_paths.h"
#include "host/daemon/daemon_wiring.h"
#include "host/daemon/host_command.h"

namespace kelvane::host::daemon {

boost::asio::awaitable<int> runCommand(const CommandContext& context, core::HostPaths paths,
                                       HostOptions options, std::string server);

// The built-in Studio side with the capture program's driver: live view
// whenever the capture program is found.
std::shared_ptr<StudioWiring> runningStudioWiring(boost::asio::any_io_executor executor,
                                                  core::Environment environment);

}  // namespace kelvane::host::daemon
