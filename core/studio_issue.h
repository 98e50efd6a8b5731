#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::core {

// The one Studio problem the host reports.
enum class StudioIssue { notInstalled, outdated, mcpOff };

std::string_view rawValue(StudioIssue issue);
std::optional<StudioIssue> studioIssueFromRawValue(std::string_view text);

// First rule that applies: outdated, not installed, then MCP off only with a
// window count of exactly 0.
std::optional<StudioIssue> studioIssueOf(bool installed, bool outdated,
                                         std::optional<std::int64_t> open, bool mcpSettingOff);

// Reads Studio's own settings files (never writes them) to learn whether its
// MCP server is switched off.
namespace StudioMcpSetting {

// False at once, without touching the disk, unless userId is non-empty
// decimal digits other than "0".
bool isOff(std::string_view userId, std::string_view home);
std::optional<bool> enabledFromAssistantSettings(std::string_view bytes);
std::optional<bool> enabledFromPluginSettings(std::string_view bytes);

}  // namespace StudioMcpSetting
}  // namespace kelvane::core
