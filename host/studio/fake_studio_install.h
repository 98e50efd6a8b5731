#pragma once

// Test helper: Studio's install laid out under a private home folder, with
// the compiled fake app as RobloxStudio and the fake MCP server as StudioMCP.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "host/foundation/test_temp_folder.h"
#include "host/studio/studio_install.h"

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

}  // namespace kelvane::host::studio::testing
