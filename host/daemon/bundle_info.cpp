#include "host/daemon/bundle_info.h"

#include "core/host_paths.h"

namespace kelvane::host::daemon {

const core::BundleInfoFile& currentBundleInfo() {
  static const core::BundleInfoFile info = core::readBundleInfoFile(
      core::joinPath(core::runningExecutableFolder().value_or(""), core::bundleInfoName));
  return info;
}

std::string hostVersion(const core::BundleInfoFile& info) {
  return info.version.value_or("0.0.0-dev");
}

}  // namespace kelvane::host::daemon
