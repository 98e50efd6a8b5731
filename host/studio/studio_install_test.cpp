#include "host/studio/studio_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "core/json.h"
#include "host/studio/test_support/fake_mcp_world.h"
#include "host/studio/test_support/fake_studio_install.h"

namespace kelvane::host::studio {
namespace {

using foundation::testing::TempFolder;
using namespace std::chrono_literals;
using Environment = StudioInstall::Environment;

class StudioInstallTest : public ::testing::Test {
 protected:
  TempFolder dir;
  std::string system = dir / "System/Applications";
  std::string home = dir / "home";
  StudioInstall::Locations locations{system, {}};
  Environment env{{"HOME", home}};
};

TEST_F(StudioInstallTest, FindsTheAppInCandidateOrder) {
  EXPECT_EQ(StudioInstall::app(env, locations), std::nullopt);
  std::string homeApp = testing::installStudio(home + "/Applications");
  EXPECT_EQ(StudioInstall::app(env, locations), homeApp);
  std::string systemApp = testing::installStudio(system);
  EXPECT_EQ(StudioInstall::app(env, locations), systemApp);
  // Not executable: the next candidate.
  ::chmod((systemApp + "/Contents/MacOS/RobloxStudio").c_str(), 0644);
  EXPECT_EQ(StudioInstall::app(env, locations), homeApp);

  // HOME replaces the home folder even when empty: "Applications" is then
  // relative, and there is none here.
  EXPECT_EQ(StudioInstall::app(Environment{{"HOME", ""}}, locations), std::nullopt);

  // The bundle lookup comes last, and its answer must hold the executable too.
  StudioInstall::Locations lookup{dir / "none", [&] { return std::optional(homeApp); }};
  EXPECT_EQ(StudioInstall::app(Environment{{"HOME", dir / "empty"}}, lookup), homeApp);
  lookup.byBundleId = [&] { return std::optional(systemApp); };
  EXPECT_EQ(StudioInstall::app(Environment{{"HOME", dir / "empty"}}, lookup), std::nullopt);
}

TEST_F(StudioInstallTest, FindsTheMcpServer) {
  std::string app = testing::installStudio(home + "/Applications");
  std::string elsewhere = dir / "bin/StudioMCP";
  testing::installExecutable(FAKE_STUDIO_MCP_PATH, elsewhere);
  foundation::testing::writeFile(dir / "plain", "not a program");

  auto mcpWith = [&](std::optional<std::string> variable, const std::string& homeFolder) {
    Environment e{{"HOME", homeFolder}};
    if (variable) e.emplace("KELVANE_STUDIO_MCP", *variable);
    auto command = StudioInstall::mcp(e, locations);
    return command ? std::optional(command->executable) : std::nullopt;
  };
  EXPECT_EQ(mcpWith(std::nullopt, home), app + "/Contents/MacOS/StudioMCP");
  EXPECT_EQ(mcpWith(elsewhere, dir / "nobody"), elsewhere);
  // Set, the variable is the only candidate.
  EXPECT_EQ(mcpWith(dir / "plain", home), std::nullopt);
  EXPECT_EQ(mcpWith("", home), std::nullopt);
  EXPECT_EQ(StudioInstall::mcp(env, locations)->arguments, std::vector<std::string>{});

  // An app without its server.
  std::filesystem::remove(app + "/Contents/MacOS/StudioMCP");
  EXPECT_EQ(mcpWith(std::nullopt, home), std::nullopt);
}

TEST_F(StudioInstallTest, ReadsTheVersion) {
  EXPECT_EQ(StudioInstall::version(env, locations), std::nullopt);
  std::string app = testing::installStudio(home + "/Applications");
  EXPECT_EQ(StudioInstall::version(env, locations), "0.650.0.6500734");
  foundation::testing::writeFile(app + "/Contents/Info.plist", testing::infoPlist(std::nullopt));
  EXPECT_EQ(StudioInstall::version(env, locations), std::nullopt);
  foundation::testing::writeFile(app + "/Contents/Info.plist", "bplist00\x01\x02");
  EXPECT_EQ(StudioInstall::version(env, locations), std::nullopt);
}

TEST(StudioIdTest, AcceptsOneToTwentyAsciiDigits) {
  for (const char* good : {"0", "123", "99999999999999999999", "007"})
    EXPECT_TRUE(isStudioId(good)) << good;
  for (const char* bad :
       {"", "123456789012345678901", "12a", "-1", "+1", " 1", "1 ", "\xEF\xBC\x91"})
    EXPECT_FALSE(isStudioId(bad)) << bad;
}

TEST(ComputerNameTest, FallsBackFromTheConfiguredNameToTheHostName) {
  struct Case {
    std::optional<std::string> configured;
    std::string host;
    std::string name;
  };
  const Case cases[] = {
      {"  Ana's Laptop \n", "ana-pc", "Ana's Laptop"},
      {"   ", "studio-box.local", "studio-box"},
      {std::nullopt, "a.local.b.local", "a.b"},
      {std::nullopt, ".local", "Computer"},
      {"", "", "Computer"},
      {std::string(70, 'x'), "h", std::string(64, 'x')},
      {std::nullopt, std::string(70, 'h'), std::string(64, 'h')},
      // Characters, not bytes: an accented letter written as two code points is one.
      {std::string(63, 'x') + "e\xCC\x81z", "h", std::string(63, 'x') + "e\xCC\x81"},
  };
  for (const auto& c : cases) EXPECT_EQ(computerNameFrom(c.configured, c.host), c.name);
  EXPECT_FALSE(computerName().empty());

  EXPECT_EQ(prettyHostname("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ana \\\"B\\\" Laptop\"\n"),
            "Ana \"B\" Laptop");
  EXPECT_EQ(prettyHostname("PRETTY_HOSTNAME=Box"), "Box");
  EXPECT_EQ(prettyHostname("PRETTY_HOSTNAME='Box 2'"), "Box 2");
  EXPECT_EQ(prettyHostname("ICON_NAME=computer\n"), std::nullopt);
}

class StudioLaunchTest : public StudioInstallTest {
 protected:
  void SetUp() override {
    // The launched app inherits our environment; the journal tells us its arguments.
    ::setenv("FAKE_STUDIO_JOURNAL", world.journal.c_str(), 1);
    ::setenv("FAKE_STUDIO_STATE", world.state.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& launch : launches()) ::kill(launch.first, SIGKILL);
    ::unsetenv("FAKE_STUDIO_JOURNAL");
    ::unsetenv("FAKE_STUDIO_STATE");
  }

  std::vector<std::pair<pid_t, core::JSON>> launches() {
    std::vector<std::pair<pid_t, core::JSON>> out;
    for (const auto& line : world.lines('!')) {
      auto record = core::JSON::parse(line.substr(8));
      out.emplace_back(static_cast<pid_t>(*record["pid"]->asInt()), *record["arguments"]);
    }
    return out;
  }

  std::vector<std::pair<pid_t, core::JSON>> awaitLaunches(std::size_t n) {
    for (int i = 0; i < 300 && launches().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return launches();
  }

  testing::FakeMcpWorld world;
};

TEST_F(StudioLaunchTest, OpensFilesAndPlacesWithStudiosOwnArguments) {
  EXPECT_THROW(StudioInstall::openFile(dir / "a.rbxl", env, locations), StudioInstall::LaunchError);
  testing::installStudio(home + "/Applications");
  std::string path = dir / "My Places/Place-0011aabb.rbxl";
  StudioInstall::openFile(path, env, locations);
  StudioInstall::openPlace("123", "456", env, locations);
  try {
    StudioInstall::openPlace("123", "", env, locations);
    ADD_FAILURE() << "opened an invalid place";
  } catch (const StudioInstall::LaunchError& e) {
    EXPECT_EQ(e.kind(), StudioInstall::LaunchError::Kind::invalidPlace);
    EXPECT_STREQ(e.what(), "invalid place");
  }

  auto launched = awaitLaunches(2);
  ASSERT_EQ(launched.size(), 2u);
  std::set<std::string> arguments{launched[0].second.encoded(), launched[1].second.encoded()};
  EXPECT_EQ(arguments,
            (std::set<std::string>{
                core::JSON::array({"--background", "-task", "EditFile", "-localPlaceFile", path})
                    .encoded(),
                core::JSON::array({"-protocolString",
                                   "roblox-studio:1+launchmode:edit+task:EditPlace+placeId:123+"
                                   "universeId:456"})
                    .encoded()}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(launches().size(), 2u) << "an invalid place started Studio";
}

}  // namespace
}  // namespace kelvane::host::studio
