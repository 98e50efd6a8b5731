#include "core/studio_issue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "core/host_paths.h"
#include "core/json.h"

namespace kelvane::core {
namespace {

// Settings files are small; anything larger is not one.
constexpr std::size_t maxSettingsBytes = 4 * 1024 * 1024;

// The whole content of a regular file, or absent.
std::optional<std::string> readRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {
        out = std::move(data);
        break;
      }
      if (data.size() + static_cast<std::size_t>(n) > maxSettingsBytes) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

std::optional<JSON> settingsObject(std::string_view bytes) {
  auto v = JSON::tryParse(bytes);
  if (!v || !v->isObject()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view rawValue(StudioIssue issue) {
  switch (issue) {
    case StudioIssue::notInstalled:
      return "not_installed";
    case StudioIssue::outdated:
      return "outdated";
    case StudioIssue::mcpOff:
      return "mcp_off";
  }
  return "";
}

std::optional<StudioIssue> studioIssueFromRawValue(std::string_view text) {
  for (auto issue : {StudioIssue::notInstalled, StudioIssue::outdated, StudioIssue::mcpOff}) {
    if (rawValue(issue) == text) return issue;
  }
  return std::nullopt;
}

std::optional<StudioIssue> studioIssueOf(bool installed, bool outdated,
                                         std::optional<std::int64_t> open, bool mcpSettingOff) {
  if (outdated) return StudioIssue::outdated;
  if (!installed) return StudioIssue::notInstalled;
  if (mcpSettingOff && open == 0) return StudioIssue::mcpOff;
  return std::nullopt;
}

namespace StudioMcpSetting {

std::optional<bool> enabledFromAssistantSettings(std::string_view bytes) {
  auto settings = settingsObject(bytes);
  if (!settings) return std::nullopt;
  const JSON* server = (*settings)["mcp-server"];
  const JSON* enabled = server ? (*server)["enabled"] : nullptr;
  return enabled && enabled->isBool() && *enabled->asBool();
}

std::optional<bool> enabledFromPluginSettings(std::string_view bytes) {
  auto settings = settingsObject(bytes);
  if (!settings) return std::nullopt;
  const JSON* enabled = (*settings)["Assistant-ExternalMCPEnabled"];
  return enabled && enabled->isBool() && *enabled->asBool();
}

bool isOff(std::string_view userId, std::string_view home) {
  // The id becomes part of file paths: digits only, checked before any path is built.
  if (userId.empty() || userId == "0" ||
      !std::all_of(userId.begin(), userId.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const std::string roblox = joinPath(home, "Library/Roblox");
  const std::string id(userId);
  if (auto bytes = readRegularFile(joinPath(roblox, "AssistantSettings/" + id + ".json"))) {
    if (auto enabled = enabledFromAssistantSettings(*bytes)) return !*enabled;
  }
  auto bytes = readRegularFile(joinPath(roblox, id + "/InstalledPlugins/0/settings.json"));
  if (!bytes) return false;
  auto enabled = enabledFromPluginSettings(*bytes);
  return enabled ? !*enabled : false;
}

}  // namespace StudioMcpSetting
}  // namespace kelvane::core
