#pragma once

// Every command of `Kelvane host`, the daemon's among them.

#include "host/daemon/host_command.h"

namespace kelvane::host::daemon {

HostCommands allHostCommands();

}  // namespace kelvane::host::daemon
