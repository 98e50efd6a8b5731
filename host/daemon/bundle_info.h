#pragma once

// The host's view of what the install says about itself.

#include <string>

#include "core/bundle_info.h"

namespace kelvane::host::daemon {

// The Info.json beside the running executable, read once per process.
const core::BundleInfoFile& currentBundleInfo();

// The command line's version: the bundle's version, else "0.0.0-dev".
std::string hostVersion(const core::BundleInfoFile& info);

}  // namespace kelvane::host::daemon
