#pragma once

#include "core/socket_checks.h"

namespace kelvane::host::foundation {

// Process-wide settings every Kelvane process makes at start: a write to a
// peer that went away must fail with EPIPE instead of killing the process.
void ignoreSigpipe();

// Every descriptor we keep is close-on-exec (see core/socket_checks.h).
using core::setCloseOnExec;

}  // namespace kelvane::host::foundation
