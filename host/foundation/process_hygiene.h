#pragma once

#include <array>

#include "core/socket_checks.h"

namespace kelvane::host::foundation {

// Process-wide settings every Kelvane process makes at start: a write to a
// peer that went away must fail with EPIPE instead of killing the process.
void ignoreSigpipe();

// Gives /dev/null to each of the standard descriptors 0, 1 and 2 that is
// closed, and says which were. A launcher may start a program with them
// closed; the files the program opens then land on them (its log as
// standard input, a lock as standard output) and lines meant for standard
// error go into whatever took 2. Call first in main, before anything
// opens a file.
std::array<bool, 3> openClosedStandardDescriptors();

// Every descriptor we keep is close-on-exec (see core/socket_checks.h).
using core::setCloseOnExec;

}  // namespace kelvane::host::foundation
