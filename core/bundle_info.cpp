#include "core/bundle_info.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/json.h"

namespace kelvane::core {

namespace {
// The file is tiny; anything larger is not ours.
constexpr std::streamsize maxBytes = 64 * 1024;

std::optional<std::string> member(const JSON& json, std::string_view key) {
  const JSON* value = json[key];
  if (value == nullptr || !value->isString()) return std::nullopt;
  return *value->asString();
}
}  // namespace

BundleInfoFile readBundleInfoFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(maxBytes) + 1, '\0');
  in.read(bytes.data(), maxBytes + 1);
  if (in.gcount() > maxBytes) return {};
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const auto json = JSON::tryParse(bytes);
  if (!json || !json->isObject()) return {};
  return BundleInfoFile{member(*json, "identifier"), member(*json, "version"),
                        member(*json, "build"), member(*json, "updateFeed"),
                        member(*json, "updateKey")};
}

std::optional<std::string> runningExecutableFolder() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path().string();
}

}  // namespace kelvane::core
