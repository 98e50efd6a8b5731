#include "host/studio/studio_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "async_test_runner.h"
#include "core/json.h"
#include "host/foundation/system_log.h"
#include "host/studio/test_support/fake_mcp_world.h"
#include "host/studio/test_support/fake_studio_install.h"
#include "host/studio/test_support/process_probe.h"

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
    const auto until = std::chrono::steady_clock::now() + kelvane::testing::scaled(10s);
    while (launches().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return launches();
  }

  testing::FakeMcpWorld world;
  foundation::testing::AsyncTestRunner runner;
};

TEST_F(StudioLaunchTest, OpensFilesAndPlacesWithStudiosOwnArguments) {
  EXPECT_THROW(runner.run(StudioInstall::openFile(dir / "a.rbxl", env, locations)),
               StudioInstall::LaunchError);
  testing::installStudio(home + "/Applications");
  std::string path = dir / "My Places/Place-0011aabb.rbxl";
  runner.run(StudioInstall::openFile(path, env, locations));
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

// Under a user service manager, Studio starts through systemd-run in a
// scope of its own; here a stand-in plays systemd-run.
class StudioScopeTest : public StudioLaunchTest {
 protected:
  // A stand-in for systemd-run in a folder of its own: it writes its
  // arguments to "runner.<pid>", one per line, and then does `then`.
  std::string installRunner(const std::string& then) {
    std::string standIn = dir / "bin/systemd-run";
    std::filesystem::create_directories(dir / "bin");
    foundation::testing::writeFile(
        standIn, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                     std::string(dir / "runner.") + "'$$\n" + then + "\n");
    ::chmod(standIn.c_str(), 0755);
    return standIn;
  }

  // The stand-in's runs so far: pid and arguments.
  std::map<pid_t, std::vector<std::string>> runnerRuns() {
    std::map<pid_t, std::vector<std::string>> runs;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("runner.")) continue;
      std::istringstream text(foundation::testing::readFile(entry.path().string()));
      std::vector<std::string> arguments;
      for (std::string line; std::getline(text, line);) arguments.push_back(line);
      runs[static_cast<pid_t>(std::stol(name.substr(7)))] = arguments;
    }
    return runs;
  }

  // What a stand-in does to wait for ever as systemd-run itself: it opens
  // a pipe nobody writes to, so no other program ever runs in its pid.
  std::string hangs() {
    const std::string never = dir / "never";
    if (!std::filesystem::exists(never)) ::mkfifo(never.c_str(), 0600);
    return "read line < '" + never + "'";
  }

  // A start that logs afresh, waiting at most `wait` for a scope.
  StudioStart freshStart(std::chrono::milliseconds wait) {
    said = std::make_shared<foundation::CapturingSystemLog>();
    return StudioStart{
        std::make_shared<foundation::HostLog>(std::nullopt, false, foundation::LogLevel::info,
                                              foundation::HostLog::Options{said, {}, -1}),
        wait};
  }

  std::shared_ptr<foundation::CapturingSystemLog> said;

  bool logged(const std::string& text) {
    for (const auto& entry : said->entries())
      if (entry.text.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(StudioScopeTest, StudioStartsInAScopeOfItsOwnWhereItCan) {
  const std::string app = testing::installStudio(home + "/Applications");
  const std::string studio = app + "/Contents/MacOS/RobloxStudio";
  // Blanks, and a leading dash on a folder and on Studio's own arguments:
  // nothing may read them as options of systemd-run.
  const std::string path = dir / "My Places/-odd name.rbxl";
  const std::string runsStudio = R"(while [ "$1" != -- ]; do shift; done; shift; exec "$@")";
  struct Case {
    const char* name;
    bool underManager;
    std::optional<std::string> runner;  // what the stand-in does, or none
    std::chrono::milliseconds wait;
    bool scoped;
    const char* reason;  // why there is no scope, when one was tried
  };
  const Case cases[] = {
      {"under a user manager", true, runsStudio, 10s, true, nullptr},
      {"systemd-run fails", true, "echo 'Failed to connect to bus' >&2; exit 1", 10s, false,
       "systemd-run ended with status 1"},
      {"systemd-run never runs Studio", true, hangs(), 300ms, false,
       "systemd-run did not start Studio in time"},
      {"no systemd-run", true, std::nullopt, 10s, false, "systemd-run was not found"},
      {"not under a service manager", false, runsStudio, 10s, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "bin");
    for (const auto& [pid, arguments] : runnerRuns())
      std::filesystem::remove(dir / ("runner." + std::to_string(pid)));
    if (c.runner) installRunner(*c.runner);
    Environment environment{{"HOME", home}, {"PATH", dir / "bin"}};
    if (c.underManager) environment.emplace("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    const std::size_t before = launches().size();

    runner.run(StudioInstall::openFile(path, environment, locations, freshStart(c.wait)), 20s);
    auto launched = awaitLaunches(before + 1);
    ASSERT_EQ(launched.size(), before + 1);
    const auto& [pid, arguments] = launched.back();
    EXPECT_EQ(arguments,
              core::JSON::array({"--background", "-task", "EditFile", "-localPlaceFile", path}));
    const auto runs = runnerRuns();
    if (c.scoped) {
      // systemd-run became Studio: the pid it started with is Studio's.
      ASSERT_EQ(runs.count(pid), 1u);
      EXPECT_EQ(runs.at(pid), (std::vector<std::string>{"--user", "--scope", "--collect", "--",
                                                        studio, "--background", "-task", "EditFile",
                                                        "-localPlaceFile", path}));
      EXPECT_TRUE(logged("Studio started in a scope of its own"));
      EXPECT_FALSE(logged("Studio started in a session of its own"));
    } else {
      EXPECT_EQ(runs.count(pid), 0u);
      const std::size_t noted = c.runner && c.underManager ? 1u : 0u;
      // A stand-in ended at the short time limit may not have got to noting its run.
      if (c.wait < 1s) {
        EXPECT_LE(runs.size(), noted);
      } else {
        EXPECT_EQ(runs.size(), noted);
      }
      for (const auto& run : runs) EXPECT_TRUE(testing::gone(run.first)) << "systemd-run lingers";
      EXPECT_TRUE(logged("Studio started in a session of its own"));
      EXPECT_EQ(logged("Studio could not start in a scope of its own"), c.reason != nullptr);
      if (c.reason) {
        EXPECT_TRUE(logged(c.reason)) << c.reason;
      }
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(launches().size(), before + 1) << "Studio started twice";
  }

  // A cloud place takes the same way.
  std::filesystem::remove_all(dir / "bin");
  installRunner(runsStudio);
  const std::size_t before = launches().size();
  StudioInstall::openPlace(
      "123", "456", Environment{{"HOME", home}, {"PATH", dir / "bin"}, {"INVOCATION_ID", "x"}},
      locations, freshStart(10s));
  auto launched = awaitLaunches(before + 1);
  ASSERT_EQ(launched.size(), before + 1);
  EXPECT_EQ(runnerRuns().count(launched.back().first), 1u);
}

// This process takes in what a launcher leaves behind for as long as it
// lives, so a test can reap it.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
};

// Kills the Studios of one open and waits until they and everything else
// of theirs in their sessions has gone; what came to this process is
// reaped here.
bool endStudios(const std::vector<pid_t>& studios) {
  std::set<pid_t> sessions;
  for (pid_t pid : studios) {
    if (auto info = testing::processInfo(pid)) sessions.insert(info->session);
    ::kill(pid, SIGKILL);
  }
  const auto until = std::chrono::steady_clock::now() + kelvane::testing::scaled(10s);
  for (;;) {
    bool left = false;
    for (pid_t pid : studios) left = left || testing::processInfo(pid).has_value();
    for (pid_t child : testing::childrenOf(::getpid())) {
      auto info = testing::processInfo(child);
      if (!info || !sessions.contains(info->session)) continue;
      left = true;
      if (info->state == 'Z') ::waitpid(child, nullptr, WNOHANG);
    }
    if (!left) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(StudioScopeTest, EachOpenStartsOneStudioWhateverStudiosFileIs) {
  const Subreaper subreaper;
  const std::string app = testing::installStudio(home + "/Applications");
  const std::string studio = app + "/Contents/MacOS/RobloxStudio";
  // The program a script in Studio's place runs.
  const std::string program = dir / "elsewhere/RobloxStudio";
  testing::installExecutable(FAKE_ROBLOX_STUDIO_PATH, program);
  const std::string runProgram = "'" + program + "' \"$@\"";
  struct Shape {
    const char* name;
    std::optional<std::string> script;  // none: the program itself
  };
  const Shape shapes[] = {
      {"a program", std::nullopt},
      {"a script that execs the program", "exec " + runProgram},
      {"a wrapper that runs the program", runProgram},
      {"a launcher that starts the program and ends", runProgram + " &\nexit 0"},
      {"a launcher that starts the program and fails", runProgram + " &\nexit 3"},
  };
  const std::string toStudio = R"(while [ "$1" != -- ]; do shift; done; shift; )";
  struct StandIn {
    const char* name;
    std::string script;
    std::chrono::milliseconds wait;
    const char* reason;  // why there is no scope; none: Studio runs in one
  };
  const StandIn standIns[] = {
      {"systemd-run execs Studio", toStudio + R"(exec "$@")", kelvane::testing::scaled(10s),
       nullptr},
      {"systemd-run starts Studio and ends", toStudio + "\"$@\" &\nexit 0",
       kelvane::testing::scaled(10s), nullptr},
      {"systemd-run fails", "exit 1", kelvane::testing::scaled(10s),
       "systemd-run ended with status 1"},
      {"systemd-run hangs", hangs(), 300ms, "systemd-run did not start Studio in time"},
  };
  const Environment environment{
      {"HOME", home}, {"PATH", dir / "bin"}, {"INVOCATION_ID", "0123456789abcdef"}};
  for (const auto& shape : shapes) {
    if (shape.script) {
      foundation::testing::writeFile(studio, "#!/bin/sh\n" + *shape.script + "\n");
      ::chmod(studio.c_str(), 0755);
    }
    for (const auto& standIn : standIns) {
      SCOPED_TRACE(std::string(shape.name) + "; " + standIn.name);
      for (const auto& [pid, arguments] : runnerRuns())
        std::filesystem::remove(dir / ("runner." + std::to_string(pid)));
      installRunner(standIn.script);

      runner.run(
          StudioInstall::openFile(dir / "a.rbxl", environment, locations, freshStart(standIn.wait)),
          kelvane::testing::scaled(30s));
      awaitLaunches(1);
      // A second Studio would be on its way by now.
      std::this_thread::sleep_for(kelvane::testing::scaled(200ms));
      std::vector<pid_t> studios;
      for (const auto& launch : launches()) studios.push_back(launch.first);
      EXPECT_EQ(studios.size(), 1u) << "one open, one Studio";
      const auto runs = runnerRuns();
      // A stand-in ended at the short time limit may not have got to noting its run.
      if (standIn.wait < 1s) {
        EXPECT_LE(runs.size(), 1u);
      } else {
        EXPECT_EQ(runs.size(), 1u);
      }
      const pid_t started = runs.empty() ? -1 : runs.begin()->first;
      if (!standIn.reason) {
        for (pid_t pid : studios) {
          // What systemd-run runs, and what that starts, stays in its session.
          auto info = testing::processInfo(pid);
          EXPECT_TRUE(info && info->session == started) << "Studio outside the scope";
        }
        EXPECT_TRUE(logged("Studio started in a scope of its own"));
        EXPECT_FALSE(logged("Studio started in a session of its own"));
      } else {
        for (pid_t pid : studios) {
          auto info = testing::processInfo(pid);
          EXPECT_TRUE(info && info->session != started) << "Studio in systemd-run's session";
        }
        EXPECT_TRUE(testing::gone(started)) << "systemd-run lingers";
        EXPECT_TRUE(logged("Studio started in a session of its own"));
        EXPECT_TRUE(logged(standIn.reason)) << standIn.reason;
      }
      EXPECT_TRUE(endStudios(studios)) << "Studio or its launcher lingers";
      // Every Studio of this open has gone: the next one counts afresh.
      foundation::testing::writeFile(world.journal, "");
    }
  }
}

}  // namespace
}  // namespace kelvane::host::studio
