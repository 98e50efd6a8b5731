/*
 * Loads the install's version and build from a small JSON file beside the running executable, once
 * per process, and gives the command line's version with a development fallback.
 */
#include "host/daemon/bundle_info.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/host_paths.h"
#include "core/json.h"

namespace kelvane::host::daemon {

namespace {
// The file is tiny; anything larger is not ours.
constexpr std::streamsize maxBytes = 64 * 1024;

std::optional<std::string> member(const core::JSON& json, const char* key) {
  const core::JSON* value = json[key];
  if (value == nullptr || !value->isString()) return std::nullopt;
  return *value->asString();
}
}  // namespace

BundleInfo BundleInfo::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // One byte past the limit is read so a larger file can be told from one of exactly maxBytes; a
  // count above the limit gives empty info.
  std::string bytes(static_cast<std::size_t>(maxBytes) + 1, '\0');
  in.read(bytes.data(), maxBytes + 1);
  if (in.gcount() > maxBytes) return {};
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const auto json = core::JSON::tryParse(bytes);
  if (!json || !json->isObject()) return {};
  return BundleInfo{member(*json, "version"), member(*json, "build")};
}

std::string BundleInfo::besideExecutable() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // With no readable /proc/self/exe, the bare name is opened relative to the working directory.
  if (ec) return fileName;
  return core::joinPath(exe.parent_path().string(), fileName);
}

const BundleInfo& BundleInfo::current() {
  static const BundleInfo info = read(besideExecutable());
  return info;
}

std::string hostVersion(const BundleInfo& info) { return info.version.value_or("0.0.0-dev"); }

}  // namespace kelvane::host::daemon
