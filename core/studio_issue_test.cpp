/*
 * Tests the rule that picks the one Studio issue, and the reader of Studio's MCP settings. Each
 * settings case builds a fresh temporary home, writes only the files the case names, and asks
 * isOff for user 123 with that home, so no case sees another's files. The table shows that an
 * explicit boolean in the assistant file wins over the plugin file. A missing or non-boolean flag
 * in either file counts as off. A plugin file that is not JSON, or no file at all, counts as on.
 */
#include "core/studio_issue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelvane::core {
namespace {

namespace fs = std::filesystem;

// Owns a new directory made by mkdtemp under the system temp directory, removed with all its
// contents when the object goes out of scope.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "kelvane-core-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a mutable string passed by
    // data().
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempHome() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Creates any missing parent folders, so one call can place a file deep under the home.
  void write(const std::string& relative, const std::string& content) const {
    fs::path p = fs::path(path_) / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the code under test reads it.
    std::ofstream(p) << content;
  }

 private:
  std::string path_;
};

// Arguments run installed, outdated, open-window count, MCP setting off; "outdated" wins even when
// not installed, and mcpOff needs a count of exactly 0, not absent or 2.
TEST(StudioIssueTest, IssueOfTakesTheFirstRule) {
  EXPECT_EQ(studioIssueOf(false, true, 0, true), StudioIssue::outdated);
  EXPECT_EQ(studioIssueOf(false, false, 0, true), StudioIssue::notInstalled);
  EXPECT_EQ(studioIssueOf(true, false, 0, true), StudioIssue::mcpOff);
  EXPECT_EQ(studioIssueOf(true, false, std::nullopt, true), std::nullopt);
  EXPECT_EQ(studioIssueOf(true, false, 2, true), std::nullopt);
  EXPECT_EQ(studioIssueOf(true, false, 0, false), std::nullopt);
  for (auto issue : {StudioIssue::notInstalled, StudioIssue::outdated, StudioIssue::mcpOff}) {
    EXPECT_EQ(studioIssueFromRawValue(rawValue(issue)), issue);
  }
  EXPECT_EQ(rawValue(StudioIssue::mcpOff), "mcp_off");
  // Parsing a raw value is case-sensitive.
  EXPECT_EQ(studioIssueFromRawValue("MCP_OFF"), std::nullopt);
}

TEST(StudioIssueTest, McpSettingFiles) {
  const std::string assistant = "Library/Roblox/AssistantSettings/123.json";
  // The plugin path carries the same user id as the assistant path.
  const std::string plugin = "Library/Roblox/123/InstalledPlugins/0/settings.json";
  struct Case {
    const char* name;
    std::optional<std::string> first;
    std::optional<std::string> second;
    bool off;
  };
  const Case cases[] = {
      {"first says off", R"({"mcp-server":{"enabled":false}})",
       R"({"Assistant-ExternalMCPEnabled":true})", true},
      {"first says on", R"({"mcp-server":{"enabled":true}})",
       R"({"Assistant-ExternalMCPEnabled":false})", false},
      {"first without the flag", "{}", std::nullopt, true},
      {"first flag not boolean", R"({"mcp-server":{"enabled":"yes"}})", std::nullopt, true},
      {"first is an array", "[]", R"({"Assistant-ExternalMCPEnabled":true})", false},
      {"first is not JSON", "{oops", R"({"Assistant-ExternalMCPEnabled":false})", true},
      {"second says off", std::nullopt, R"({"Assistant-ExternalMCPEnabled":false})", true},
      {"second empty object", std::nullopt, "{}", true},
      {"second flag text", std::nullopt, R"({"Assistant-ExternalMCPEnabled":"no"})", true},
      {"second says on", std::nullopt, R"({"Assistant-ExternalMCPEnabled":true})", false},
      {"second not JSON", std::nullopt, "nope", false},
      {"no files", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A new home per case keeps files from an earlier case out of the next.
    TempHome home;
    if (c.first) home.write(assistant, *c.first);
    if (c.second) home.write(plugin, *c.second);
    EXPECT_EQ(StudioMcpSetting::isOff("123", home.path()), c.off) << c.name;
  }
}

TEST(StudioIssueTest, UserIdIsCheckedBeforeAnyPath) {
  TempHome home;
  // Files that would say "off" for every id the checks must refuse.
  for (const char* id : {"", "0", "12a", "-1", " 1", "../1", "1/..", "1\n"}) {
    home.write("Library/Roblox/AssistantSettings/" + std::string(id) + ".json", "{}");
    EXPECT_FALSE(StudioMcpSetting::isOff(id, home.path())) << id;
  }
  // "00" is accepted (digits, and not exactly "0"), and its empty-object file then reads as off.
  home.write("Library/Roblox/AssistantSettings/00.json", "{}");
  EXPECT_TRUE(StudioMcpSetting::isOff("00", home.path()));
  // A folder or a pipe where the file should be reads as no file.
  TempHome odd;
  // A directory takes the assistant file's name and a FIFO takes the plugin file's; the false
  // result shows both count as no file.
  fs::create_directories(fs::path(odd.path()) / "Library/Roblox/AssistantSettings/5.json");
  fs::create_directories(fs::path(odd.path()) / "Library/Roblox/5/InstalledPlugins/0");
  ASSERT_EQ(
      ::mkfifo((odd.path() + "/Library/Roblox/5/InstalledPlugins/0/settings.json").c_str(), 0600),
      0);
  EXPECT_FALSE(StudioMcpSetting::isOff("5", odd.path()));
}

}  // namespace
}  // namespace kelvane::core
