#include "app/linux/user_services.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app/linux/desktop_files.h"
#include "app/linux/key_file_defaults.h"
#include "app/linux/testing/linux_fakes.h"
#include "app/model/host_service.h"
#include "app/model/testing/fakes.h"
#include "wait_scale.h"

extern char** environ;

namespace kelvane::app::linux {
namespace {

using namespace std::chrono_literals;
using model::HostAgent;
using testing::RecordingRunner;
using testing::TempFolder;

// Runs a program with extra or replaced environment entries; its exit status
// and output.
std::pair<int, std::string> runProgram(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& extra,
                                       const std::string& outputFile) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    if (!extra.contains(text.substr(0, text.find('=')))) env.push_back(text);
  }
  for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
  std::vector<char*> args;
  std::vector<char*> envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return {-1, "could not start " + argv[0]};
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outputFile).value_or("")};
}

// A bundle whose path needs quoting in every file format that names it.
std::string makeBundle(const TempFolder& temp) {
  const std::string bundle = temp / "My Apps/Kelvane.app";
  testing::writeText(bundle + "/Kelvane", "#!/bin/sh\nexit 0\n", 0755);
  return bundle;
}

TEST(SystemdUserAgent, WritesAUnitSystemdAccepts) {
  TempFolder temp;
  const std::string executable = makeBundle(temp) + "/Kelvane";
  RecordingRunner runner;
  SystemdUserAgent agent(temp / "config", executable, runner);
  agent.registerAgent();

  const auto unit = readFile(agent.unitPath());
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, hostUnitText(executable));
  EXPECT_NE(unit->find("ExecStart=\"" + executable + "\" host run --service\n"), std::string::npos)
      << *unit;
  // Started with the graphical session, so it has the session's display;
  // a stop of the unit takes every process left in it along.
  for (const char* line : {"PartOf=graphical-session.target\n", "After=graphical-session.target\n",
                           "WantedBy=graphical-session.target\n", "KillMode=control-group\n"}) {
    EXPECT_NE(unit->find(line), std::string::npos) << line << *unit;
  }

  std::filesystem::create_directories(temp / "runtime");
  ::chmod((temp / "runtime").c_str(), 0700);
  const auto [status, output] =
      runProgram({"systemd-analyze", "--user", "verify", agent.unitPath()},
                 {{"XDG_RUNTIME_DIR", temp / "runtime"},
                  {"HOME", temp.path},
                  {"XDG_CONFIG_HOME", temp / "config"}},
                 temp / "verify.txt");
  EXPECT_EQ(status, 0) << output;
}

TEST(SystemdUserAgent, StatusRegistrationAndCommands) {
  TempFolder temp;
  const std::string executable = makeBundle(temp) + "/Kelvane";
  RecordingRunner runner;
  SystemdUserAgent agent(temp / "config", executable, runner,
                         displayVariables({{"DISPLAY", ":5"}, {"WAYLAND_DISPLAY", "w"}}));
  EXPECT_EQ(agent.status(), HostAgent::Status::notRegistered);
  // An older build's unit, started with the user's manager, is replaced.
  const std::string oldLink =
      temp / "config/systemd/user/default.target.wants/" + std::string(hostUnitName);
  testing::writeText(agent.unitPath(), "[Service]\nExecStart=/old/Kelvane host run --service\n");
  std::filesystem::create_directories(std::filesystem::path(oldLink).parent_path());
  std::filesystem::create_symlink(agent.unitPath(), oldLink);

  // Through the app's own decisions: register, start, and restart for a new build.
  model::testing::MemoryDefaults defaults;
  defaults.strings[std::string(model::hostStartedForBuildKey)] = "119";
  EXPECT_EQ(model::registerHost(core::HostAvailability::startable, agent),
            model::HostRegistration::enabled());
  model::kickstartHost(agent);
  model::restartHostIfNewBuild({.build = "120"}, defaults, core::HostAvailability::startable,
                               agent);
  const std::string unit(hostUnitName);
  const std::vector<std::string> import = {"systemctl", "--user", "import-environment", "DISPLAY"};
  EXPECT_EQ(runner.commands,
            (std::vector<std::vector<std::string>>{{"systemctl", "--user", "daemon-reload"},
                                                   import,
                                                   {"systemctl", "--user", "start", unit},
                                                   import,
                                                   {"systemctl", "--user", "restart", unit}}));
  EXPECT_EQ(std::filesystem::read_symlink(agent.wantsLink()).string(), agent.unitPath());
  EXPECT_NE(agent.wantsLink().find("/graphical-session.target.wants/"), std::string::npos);
  EXPECT_FALSE(std::filesystem::is_symlink(oldLink));

  // Enabled again on the next launch: nothing is written or reloaded.
  runner.commands.clear();
  EXPECT_EQ(model::registerHost(core::HostAvailability::startable, agent),
            model::HostRegistration::enabled());
  EXPECT_TRUE(runner.commands.empty());

  // A copy of the app elsewhere finds the unit pointing at another program
  // and takes it over.
  SystemdUserAgent moved(temp / "config", temp / "Other/Kelvane.app/Kelvane", runner);
  EXPECT_EQ(moved.status(), HostAgent::Status::notRegistered);
  moved.registerAgent();
  EXPECT_EQ(moved.status(), HostAgent::Status::enabled);
  EXPECT_EQ(agent.status(), HostAgent::Status::notRegistered);

  // Disabled by hand (`systemctl --user disable`): the link is gone, and the
  // app waits for the user's approval instead of enabling it again.
  std::filesystem::remove(moved.wantsLink());
  EXPECT_EQ(moved.status(), HostAgent::Status::requiresApproval);
  runner.commands.clear();
  EXPECT_EQ(model::registerHost(core::HostAvailability::startable, moved),
            model::HostRegistration::needsApproval());
  EXPECT_FALSE(std::filesystem::is_symlink(moved.wantsLink()));
  EXPECT_TRUE(runner.commands.empty());
}

// At login on a desktop that never starts the graphical session's target:
// the hidden autostart entry, run the way the desktop runs it, hands the
// display to the service manager and starts the service only when enabled.
TEST(SystemdUserAgent, LoginStarterStartsTheServiceOnlyWhenEnabled) {
  TempFolder temp;
  const std::string executable = makeBundle(temp) + "/Kelvane";
  RecordingRunner runner;
  SystemdUserAgent agent(temp / "config", executable, runner);
  ASSERT_EQ(model::registerHost(core::HostAvailability::startable, agent),
            model::HostRegistration::enabled());
  model::kickstartHost(agent);

  const std::string entry = temp / "config/autostart/app.kelvane.mac.host.desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_TRUE(info) << readFile(entry).value_or("no entry");
  EXPECT_TRUE(g_desktop_app_info_get_nodisplay(info));
  gchar** argv = nullptr;
  ASSERT_TRUE(
      g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
  const std::vector<std::string> command(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  g_object_unref(info);

  // The service manager as a recorder that answers is-enabled from a flag.
  const std::string calls = temp / "systemctl.log";
  const std::string flag = temp / "enabled";
  testing::writeText(temp / "bin/systemctl",
                     "#!/bin/sh\necho \"$*\" >> '" + calls + "'\ncase \"$1 $2\" in\n" +
                         "'--user is-enabled') [ -e '" + flag + "' ] ;;\nesac\n",
                     0755);
  const std::string unit(hostUnitName);
  const std::string handOver = "--user import-environment DISPLAY XAUTHORITY\n";
  const std::string asked = "--user is-enabled --quiet " + unit + "\n";
  const std::pair<bool, std::string> cases[] = {
      {true, handOver + asked + "--user start " + unit + "\n"},
      {false, handOver + asked},
  };
  for (const auto& [enabled, expected] : cases) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    std::filesystem::remove(calls);
    if (enabled) {
      testing::writeText(flag, "");
    } else {
      std::filesystem::remove(flag);
    }
    const auto [status, output] = runProgram(
        command,
        {{"PATH", temp / "bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/bin")},
         {"DISPLAY", ":7"}},
        temp / "starter.txt");
    EXPECT_EQ(status, enabled ? 0 : 1) << output;
    EXPECT_EQ(readFile(calls), expected);
  }
}

// The hidden login entry that starts the host's service, as the desktop's
// startup list finds it.
std::string starterEntryPath(const TempFolder& temp) {
  return temp / "config/autostart/" + std::string(hostStarterEntryName);
}

// Each way a user turns the host off holds at the next launch, whether that
// launch is this copy of the app or another one whose unit text differs (a
// second copy, a moved bundle, a new build); only Turn On undoes it.
TEST(SystemdUserAgent, ServiceTheUserTurnedOffStaysOffUntilTurnedOn) {
  enum class Off { unlinked, entryHidden, entryDisabled };
  struct Case {
    const char* name;
    Off how;
    bool otherCopy;
  };
  const Case cases[] = {
      {"disabled, same copy", Off::unlinked, false},
      {"disabled, another copy", Off::unlinked, true},
      {"login entry hidden, same copy", Off::entryHidden, false},
      {"login entry hidden, another copy", Off::entryHidden, true},
      {"login entry switched off, same copy", Off::entryDisabled, false},
      {"login entry switched off, another copy", Off::entryDisabled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const std::string executable = makeBundle(temp) + "/Kelvane";
    const std::string entry = starterEntryPath(temp);
    RecordingRunner runner;
    {
      SystemdUserAgent first(
          temp / "config", c.otherCopy ? temp / "Applications/Kelvane-old.app/Kelvane" : executable,
          runner);
      ASSERT_EQ(model::registerHost(core::HostAvailability::startable, first),
                model::HostRegistration::enabled());
      model::kickstartHost(first);
      ASSERT_EQ(readFile(entry), hostStarterEntryText());
      switch (c.how) {
        case Off::unlinked:
          std::filesystem::remove(first.wantsLink());
          break;
        case Off::entryHidden:
          testing::writeText(entry, hostStarterEntryText() + "Hidden=true\n");
          break;
        case Off::entryDisabled: {
          std::string text = hostStarterEntryText();
          const std::string on = "X-GNOME-Autostart-enabled=true";
          text.replace(text.find(on), on.size(), "X-GNOME-Autostart-enabled=false");
          testing::writeText(entry, text);
          break;
        }
      }
    }
    const auto entryBefore = readFile(entry);
    runner.commands.clear();

    // The next launch, with a new build.
    SystemdUserAgent agent(temp / "config", executable, runner);
    EXPECT_EQ(model::registerHost(core::HostAvailability::startable, agent),
              model::HostRegistration::needsApproval());
    model::testing::MemoryDefaults defaults;
    defaults.strings[std::string(model::hostStartedForBuildKey)] = "119";
    model::restartHostIfNewBuild({.build = "120"}, defaults, core::HostAvailability::startable,
                                 agent);
    EXPECT_EQ(readFile(agent.unitPath()), hostUnitText(executable));
    EXPECT_EQ(std::filesystem::is_symlink(agent.wantsLink()), c.how != Off::unlinked);
    EXPECT_EQ(readFile(entry), entryBefore);
    // A unit rewritten for this copy is reloaded; nothing is enabled or started.
    const std::vector<std::vector<std::string>> reload = {{"systemctl", "--user", "daemon-reload"}};
    EXPECT_EQ(runner.commands, c.otherCopy ? reload : decltype(reload){});

    agent.turnOn();
    EXPECT_EQ(agent.status(), HostAgent::Status::enabled);
    EXPECT_EQ(std::filesystem::read_symlink(agent.wantsLink()).string(), agent.unitPath());
    EXPECT_EQ(readFile(entry), hostStarterEntryText());
  }
}

// The login entry is the app's to write only when the service is turned on
// (the first registration, Turn On); a start refreshes an entry that is there
// and on, and nothing else.
TEST(SystemdUserAgent, StartsRefreshOnlyALoginEntryThatIsThereAndOn) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const std::string current = hostStarterEntryText();
  const std::string older =
      "[Desktop Entry]\nType=Application\nName=Kelvane host\nExec=sh -c 'exit 0'\n";
  const Case cases[] = {
      {"removed by the user", std::nullopt, std::nullopt},
      {"an older build's, on", older, current},
      {"hidden", older + "Hidden=true\n", older + "Hidden=true\n"},
      {"switched off", older + "X-GNOME-Autostart-enabled=false\n",
       older + "X-GNOME-Autostart-enabled=false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    RecordingRunner runner;
    SystemdUserAgent agent(temp / "config", makeBundle(temp) + "/Kelvane", runner);
    const std::string entry = starterEntryPath(temp);
    ASSERT_EQ(model::registerHost(core::HostAvailability::startable, agent),
              model::HostRegistration::enabled());
    EXPECT_EQ(readFile(entry), current) << "the first registration writes it";
    if (c.before) {
      testing::writeText(entry, *c.before);
    } else {
      std::filesystem::remove(entry);
    }
    model::kickstartHost(agent);
    EXPECT_EQ(readFile(entry), c.after);
  }
}

// After the app is deleted, a start of its service is a clean skip rather
// than a failure that is retried all session.
TEST(SystemdUserAgent, UnitIsSkippedOnceTheProgramIsGone) {
  TempFolder temp;
  const std::string bundle = temp / "My Apps 100%/Kelvane.app";
  const std::string executable = bundle + "/Kelvane";
  testing::writeText(executable, "#!/bin/sh\nexit 0\n", 0755);
  RecordingRunner runner;
  SystemdUserAgent agent(temp / "config", executable, runner);
  agent.registerAgent();

  const auto condition = [&] {
    return runProgram({"systemd-analyze", "condition", "--unit=" + std::string(hostUnitName)},
                      {{"SYSTEMD_UNIT_PATH", temp / "config/systemd/user:"}},
                      temp / "condition.txt");
  };
  const std::string named = "ConditionFileIsExecutable=" + executable;
  const auto [present, presentOutput] = condition();
  EXPECT_EQ(present, 0) << presentOutput;
  EXPECT_NE(presentOutput.find(named + " succeeded"), std::string::npos) << presentOutput;

  std::filesystem::remove_all(bundle);
  const auto [gone, goneOutput] = condition();
  EXPECT_EQ(gone, 1) << goneOutput;
  EXPECT_NE(goneOutput.find(named + " failed"), std::string::npos) << goneOutput;
}

TEST(SerialCommandRunner, RunsInOrderAndNeverHangs) {
  TempFolder temp;
  const std::string log = temp / "log.txt";
  const auto waitFor = [&log](const std::string& word) {
    const auto deadline = std::chrono::steady_clock::now() + kelvane::testing::scaled(20s);
    while (readFile(log).value_or("").find(word) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  };
  {
    SerialCommandRunner runner;
    runner.run({"sh", "-c", "sleep 0.05; echo first >> '" + log + "'"});
    runner.run({"sh", "-c", "echo second >> '" + log + "'"});
    runner.run({"no-such-program-kelvane"});
    runner.run({"sh", "-c", "echo third >> '" + log + "'"});
    waitFor("third");
  }
  EXPECT_EQ(readFile(log), "first\nsecond\nthird\n");
  // A command that hangs is killed at the limit and the next one runs. The
  // limit stays far above what that next one needs on a loaded machine, or
  // it could be killed too.
  {
    SerialCommandRunner runner(kelvane::testing::scaled(2s));
    runner.run({"sleep", "30"});
    runner.run({"sh", "-c", "echo after >> '" + log + "'"});
    waitFor("after");
  }
  EXPECT_EQ(readFile(log), "first\nsecond\nthird\nafter\n");
}

TEST(XdgAutostartLoginItem, OnAndOff) {
  TempFolder temp;
  const std::string executable = makeBundle(temp) + "/Kelvane";
  XdgAutostartLoginItem item(temp / "config", executable);
  EXPECT_FALSE(item.enabled());
  item.setEnabled(true);
  EXPECT_TRUE(item.enabled());
  EXPECT_EQ(readFile(item.entryPath()), autostartEntryText(executable));
  item.setEnabled(false);
  EXPECT_FALSE(item.enabled());
  EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
  item.setEnabled(false);  // already off: no error

  // Switched off by the desktop's own settings.
  testing::writeText(item.entryPath(), autostartEntryText(executable) + "Hidden=true\n");
  EXPECT_FALSE(item.enabled());
  testing::writeText(
      item.entryPath(),
      "[Desktop Entry]\nType=Application\nExec=x\nX-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(item.enabled());

  // A configuration folder that cannot hold the entry: a sentence for people.
  testing::writeText(temp / "blocked", "");
  XdgAutostartLoginItem blocked(temp / "blocked", executable);
  try {
    blocked.setEnabled(true);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Kelvane could not be added", 0), 0u) << error.what();
  }
}

TEST(KeyFileDefaults, KeptAcrossARestart) {
  TempFolder temp;
  {
    KeyFileDefaults defaults(temp / "config/kelvane");
    EXPECT_FALSE(defaults.string("server"));
    EXPECT_FALSE(defaults.boolean("welcomed"));
    defaults.setString("server", "https://staging.kelvane.app/a b;#c");
    defaults.setBoolean("welcomed", true);
    defaults.setString("hostStartedForBuild", "");
    defaults.setWindowFrame("Settings", {10, 20, 460, 380});
  }
  KeyFileDefaults again(temp / "config/kelvane");
  EXPECT_EQ(again.string("server"), "https://staging.kelvane.app/a b;#c");
  EXPECT_EQ(again.boolean("welcomed"), true);
  EXPECT_EQ(again.string("hostStartedForBuild"), "");
  EXPECT_EQ(again.windowFrame("Settings"), (KeyFileDefaults::Frame{10, 20, 460, 380}));
  EXPECT_FALSE(again.windowFrame("About"));
}

TEST(DesktopFiles, QuotedPathsReadBackWhole) {
  const std::string nasty = "/tmp/a b/\"q\" `t` $HOME \\x 100%/Kelvane";
  // The key file's own unescaping, then the entry's quoting rules.
  const std::string entry = "[Desktop Entry]\nExec=" + desktopExecArgument(nasty) + " %u\n";
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  ASSERT_TRUE(
      g_key_file_load_from_data(file.get(), entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr);
  ASSERT_TRUE(exec);
  std::string command(exec);
  g_free(exec);
  // "%%" stands for "%" in the entry format; the field code stays.
  for (std::size_t at = command.find("%%"); at != std::string::npos;
       at = command.find("%%", at + 1)) {
    command.erase(at, 1);
  }
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr));
  EXPECT_EQ(std::string(argv[0]), nasty);
  EXPECT_EQ(std::string(argv[1]), "%u");
  g_strfreev(argv);

  EXPECT_EQ(systemdArgument("/opt/My Apps/50%/$x\"y"), "\"/opt/My Apps/50%%/$$x\\\"y\"");
  EXPECT_THROW(systemdArgument("/tmp/a\nb"), core::Error);
  EXPECT_THROW(systemdPath("/tmp/a\nb"), core::Error);
  EXPECT_THROW(desktopExecArgument("/tmp/a\nb"), core::Error);
}

TEST(DesktopFiles, AppEntryHandlesTheUrlScheme) {
  TempFolder temp;
  const std::string executable = makeBundle(temp) + "/Kelvane";
  testing::writeText(temp / "app.desktop", appDesktopEntryText(executable, "/My Icons/k.png"));
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename((temp / "app.desktop").c_str());
  ASSERT_TRUE(info);
  EXPECT_TRUE(g_app_info_supports_uris(G_APP_INFO(info)));
  const char* const* types = g_app_info_get_supported_types(G_APP_INFO(info));
  ASSERT_TRUE(types && types[0]);
  EXPECT_EQ(std::string(types[0]), "x-scheme-handler/kelvane");
  gchar** argv = nullptr;
  ASSERT_TRUE(
      g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
  EXPECT_EQ(std::string(argv[0]), executable);
  g_strfreev(argv);
  GIcon* icon = g_app_info_get_icon(G_APP_INFO(info));
  ASSERT_TRUE(icon && G_IS_FILE_ICON(icon));
  gchar* iconPath = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
  EXPECT_EQ(std::string(iconPath), "/My Icons/k.png");
  g_free(iconPath);
  g_object_unref(info);
}

TEST(DesktopFiles, BundleInfo) {
  TempFolder temp;
  EXPECT_EQ(readBundleInfo(temp.path).shortVersion, std::nullopt);
  testing::writeText(temp / "Info.json",
                     R"({"version":"1.2.0","build":"120","updateFeed":"https://kelvane.app/feed",)"
                     R"("updateKey":"abc","extra":1})");
  const auto info = readBundleInfo(temp.path);
  EXPECT_EQ(info.location, temp.path);
  EXPECT_EQ(info.shortVersion, "1.2.0");
  EXPECT_EQ(info.build, "120");
  EXPECT_EQ(info.updateFeed, "https://kelvane.app/feed");
  EXPECT_EQ(info.updateKey, "abc");
  // The one the build writes into the bundle.
  const auto built =
      readBundleInfo(std::filesystem::path(KELVANE_BUNDLE_INFO).parent_path().string());
  EXPECT_EQ(built.shortVersion, KELVANE_VERSION);
  EXPECT_TRUE(built.build);
  testing::writeText(temp / "Info.json", R"({"version":12})");
  EXPECT_EQ(readBundleInfo(temp.path).shortVersion, std::nullopt);
}

}  // namespace
}  // namespace kelvane::app::linux
