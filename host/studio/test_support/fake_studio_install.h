#pragma once

// Test helper: Studio's install laid out under a private home folder, with
// the compiled fake app as RobloxStudio and the fake MCP server as StudioMCP.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "host/studio/studio_install.h"
#include "test_temp_folder.h"

namespace kelvane::host::studio::testing {

inline void installExecutable(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

inline std::string infoPlist(const std::optional<std::string>& version) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n\t<string>com.Roblox.RobloxStudio</string>\n";
  if (version)
    body += "\t<key>CFBundleShortVersionString</key>\n\t<string>" + *version + "</string>\n";
  return body + "</dict>\n</plist>\n";
}

// <folder>/RobloxStudio.app with its executable, optionally its MCP server,
// and an Info.plist.
inline std::string installStudio(const std::string& folder, bool withMcp = true,
                                 const std::optional<std::string>& version = "0.650.0.6500734") {
  std::string app = folder + "/RobloxStudio.app";
  installExecutable(FAKE_ROBLOX_STUDIO_PATH, app + "/Contents/MacOS/RobloxStudio");
  if (withMcp) installExecutable(FAKE_STUDIO_MCP_PATH, app + "/Contents/MacOS/StudioMCP");
  foundation::testing::writeFile(app + "/Contents/Info.plist", infoPlist(version));
  return app;
}

// Studio's log folder under a home folder, made empty; its path.
inline std::string installLogFolder(const std::string& home) {
  std::string logs = home + "/Library/Logs/Roblox";
  std::filesystem::create_directories(logs);
  return logs;
}

// Studio's two settings files that say whether its MCP server may serve
// outside clients, for one user.
inline void installMcpSettings(const std::string& home, const std::string& userId, bool enabled) {
  std::string flag = enabled ? "true" : "false";
  std::string assistant = home + "/Library/Roblox/AssistantSettings";
  std::string plugin = home + "/Library/Roblox/" + userId + "/InstalledPlugins/0";
  std::filesystem::create_directories(assistant);
  std::filesystem::create_directories(plugin);
  foundation::testing::writeFile(assistant + "/" + userId + ".json",
                                 "{\"mcp-server\":{\"enabled\":" + flag + "}}");
  foundation::testing::writeFile(plugin + "/settings.json",
                                 "{\"Assistant-ExternalMCPEnabled\":" + flag + "}");
}

}  // namespace kelvane::host::studio::testing
