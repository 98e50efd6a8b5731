#pragma once

// The two roles of the Kelvane executable, chosen by its first argument only.

#include <optional>
#include <string>
#include <vector>

#include "host/daemon/host_command.h"

namespace kelvane::host::daemon {

// The arguments after "host" when the first argument is exactly "host";
// absent for the tray app's role (any other first argument, or none).
std::optional<std::vector<std::string>> hostArguments(int argc, const char* const* argv);

// Runs the host command line on a small thread pool and returns its status.
// `outClosed`: standard output was closed when the process started.
int runHostRole(std::vector<std::string> args, HostCommands commands, bool outClosed = false);

}  // namespace kelvane::host::daemon
