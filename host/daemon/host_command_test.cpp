#include "host/daemon/host_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "async_test_runner.h"
#include "host/daemon/capture_test_support.h"
#include "host/daemon/role.h"
#include "test_temp_folder.h"

namespace kelvane::host::daemon {
namespace {

namespace asio = boost::asio;
using foundation::testing::AsyncTestRunner;
using foundation::testing::TempFolder;
using testing::CapturedConsole;
using testing::CapturedStream;

// hostArguments yields the arguments after "host" only when argv[1] is exactly "host": the match
// is case-sensitive and takes no prefix or dash form. Only that first word is consumed, so
// {"Kelvane","host","host","status"} gives {"host","status"}, and an empty trailing value is kept
// as an argument.
TEST(RoleSwitch, OnlyAnExactFirstArgumentSelectsTheHost) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::vector<std::string>> host;
  };
  const std::vector<Case> cases = {
      {{"Kelvane", "host"}, std::vector<std::string>{}},
      {{"Kelvane", "host", "host", "status"}, std::vector<std::string>{"host", "status"}},
      {{"Kelvane", "host", "pair", "--name", ""}, std::vector<std::string>{"pair", "--name", ""}},
      {{"Kelvane"}, std::nullopt},
      {{"Kelvane", "HOST"}, std::nullopt},
      {{"Kelvane", "-host"}, std::nullopt},
      {{"Kelvane", "hostx"}, std::nullopt},
      {{"Kelvane", ""}, std::nullopt},
      {{"Kelvane", "kelvane://studio-host/connect"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The failure message shows argv[1], or "(none)" when there is no argument, so a failing row
    // can be found.
    EXPECT_EQ(hostArguments(static_cast<int>(c.argv.size()), c.argv.data()), c.host)
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

TEST(HostOptions, ParseTable) {
  // Builds default options (browser and launch on, everything else off or empty) and applies one
  // change, so each row states only how it differs from the defaults.
  auto with = [](auto change) {
    HostOptions o;
    change(o);
    return o;
  };
  struct Case {
    std::vector<std::string> args;
    std::optional<HostOptions> options;  // none: an error
    UsageError::Kind kind;
    std::string argument;
  };
  // Error rows use kind and argument; rows that parse ignore them, so any kind fills the slot.
  constexpr auto parsed = UsageError::Kind::unknown;  // unused for rows that parse
  // Options may come before or after the command word. A second command word, "-x", a lone "-" and
  // an upper-case flag are unknown. "-v" or "--version" replaces the command with "version", and a
  // word after it is then unknown. A value that begins with "-" counts as missing, so "--name -x
  // --bogus" fails at "--name" before "--bogus" is reached.
  const std::vector<Case> cases = {
      {{}, HostOptions{}, parsed, ""},
      {{"status"}, with([](HostOptions& o) { o.command = "status"; }), parsed, ""},
      {{"--json", "status"},
       with([](HostOptions& o) {
         o.command = "status";
         o.json = true;
       }),
       parsed,
       ""},
      {{""}, with([](HostOptions& o) { o.command = ""; }), parsed, ""},
      {{"pair", "--server", "https://a.example", "--server", "https://b.example", "--name", "Desk"},
       with([](HostOptions& o) {
         o.command = "pair";
         // With "--server" given twice, the later value wins.
         o.server = "https://b.example";
         o.name = "Desk";
       }),
       parsed,
       ""},
      {{"--name", "", "pair"},
       with([](HostOptions& o) {
         o.command = "pair";
         // An empty value is accepted for "--name", unlike one that begins with "-".
         o.name = "";
       }),
       parsed,
       ""},
      {{"run", "--no-browser", "--no-launch", "--service", "--debug"},
       with([](HostOptions& o) {
         o.command = "run";
         // These two flags clear defaults that start out true.
         o.browser = false;
         o.launch = false;
         o.service = true;
         o.debug = true;
       }),
       parsed,
       ""},
      {{"logs", "-f"},
       with([](HostOptions& o) {
         o.command = "logs";
         o.follow = true;
       }),
       parsed,
       ""},
      {{"--follow", "logs"},
       with([](HostOptions& o) {
         o.command = "logs";
         o.follow = true;
       }),
       parsed,
       ""},
      {{"-h"}, with([](HostOptions& o) { o.help = true; }), parsed, ""},
      {{"pair", "--help"},
       with([](HostOptions& o) {
         o.command = "pair";
         // "--help" sets help and keeps the command already parsed.
         o.help = true;
       }),
       parsed,
       ""},
      {{"pair", "-v"}, with([](HostOptions& o) { o.command = "version"; }), parsed, ""},
      {{"--version"}, with([](HostOptions& o) { o.command = "version"; }), parsed, ""},
      // Errors: the first bad argument ends the parse.
      {{"pair", "run"}, std::nullopt, UsageError::Kind::unknown, "run"},
      {{"-v", "pair"}, std::nullopt, UsageError::Kind::unknown, "pair"},
      {{"-x"}, std::nullopt, UsageError::Kind::unknown, "-x"},
      {{"-"}, std::nullopt, UsageError::Kind::unknown, "-"},
      {{"--JSON"}, std::nullopt, UsageError::Kind::unknown, "--JSON"},
      {{"pair", "--server"}, std::nullopt, UsageError::Kind::missingValue, "--server"},
      {{"--server", "--json"}, std::nullopt, UsageError::Kind::missingValue, "--server"},
      {{"--name"}, std::nullopt, UsageError::Kind::missingValue, "--name"},
      {{"--name", "-x", "--bogus"}, std::nullopt, UsageError::Kind::missingValue, "--name"},
      {{"--bogus", "--name"}, std::nullopt, UsageError::Kind::unknown, "--bogus"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make empty arguments visible: {""} shows as "[]".
    for (const auto& a : c.args) shown += "[" + a + "]";
    if (c.options) {
      EXPECT_EQ(parseHostOptions(c.args), *c.options) << shown;
    } else {
      try {
        parseHostOptions(c.args);
        // Reached only if an error row parsed without throwing.
        ADD_FAILURE() << shown << " parsed";
      } catch (const UsageError& e) {
        EXPECT_EQ(e.kind(), c.kind) << shown;
        EXPECT_EQ(e.argument(), c.argument) << shown;
      }
    }
  }
}

TEST(HostOptions, UsageTextByteForByte) {
  const std::string expected =
      "Usage: Kelvane host <command> [options]\n"
      "\n"
      "Connect this computer's Roblox Studio to Kelvane, so your agents can work in it.\n"
      "\n"
      "Commands:\n"
      "  pair             Link this computer to your Kelvane account\n"
      "  run              Stay connected (in this terminal)\n"
      "  status           Where this computer stands\n"
      "  unpair           Unlink this computer and forget its key\n"
      "  doctor           Check everything Kelvane needs here, and say how to fix it\n"
      "  logs             Show the host's log\n"
      "  version          Print the version\n"
      "\n"
      "Options:\n"
      "  --server <url>   The Kelvane site to pair with (default https://kelvane.app)\n"
      "  --name <name>    What this computer is called in your list (pair)\n"
      "  --no-browser     Print the approval link instead of opening it (pair)\n"
      "  --no-launch      Never open Studio on Kelvane's behalf (run)\n"
      "  --json           Machine-readable output (status, doctor, logs)\n"
      "  -f, --follow     Keep printing new log lines (logs)\n"
      "  -h, --help       Show this help\n";
  // Compared byte for byte, including the final line feed; the dispatcher tests below expect one
  // more line feed after it.
  EXPECT_EQ(usageText(), expected);
}

// The flag wins over KELVANE_SERVER, which wins over the built-in origin. An empty variable is
// returned as "" rather than falling back.
TEST(HostOptions, ServerChoice) {
  struct Case {
    std::optional<std::string> flag;
    std::optional<std::string> variable;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "https://kelvane.app"},
      {std::nullopt, "http://127.0.0.1:9", "http://127.0.0.1:9"},
      {std::nullopt, "", ""},
      {"https://flag.example", "http://127.0.0.1:9", "https://flag.example"},
  };
  for (const auto& c : cases) {
    HostOptions o;
    o.server = c.flag;
    core::Environment env;
    // Left unset for a nullopt row, so an absent variable differs from an empty one.
    if (c.variable) env["KELVANE_SERVER"] = *c.variable;
    EXPECT_EQ(chooseServer(o, env), c.origin);
  }
}

// The dispatcher's exit statuses and texts, with recording stand-ins for the
// commands so only the shell is under test.
TEST(HostCommand, DispatchAndExitStatusTable) {
  const std::string usage = usageText();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::optional<std::string> variable = std::nullopt;
  };
  const std::vector<Case> cases = {
      {{}, 1, usage + "\n", ""},
      {{"-h"}, 0, usage + "\n", ""},
      {{"pair", "-h"}, 0, usage + "\n", ""},
      {{"--json"}, 1, usage + "\n", ""},
      {{"version"}, 0, "1.2.3\n", ""},
      {{"pair", "-v"}, 0, "1.2.3\n", ""},
      {{"--server"}, 1, "", "--server needs a value.\n\n" + usage + "\n"},
      {{"--name", "-f"}, 1, "", "--name needs a value.\n\n" + usage + "\n"},
      {{"pair", "run"}, 1, "", "Unknown option run.\n\n" + usage + "\n"},
      {{"-x"}, 1, "", "Unknown option -x.\n\n" + usage + "\n"},
      {{"frobnicate"}, 1, "", "Unknown command frobnicate.\n\n" + usage + "\n"},
      {{""}, 1, "", "Unknown command .\n\n" + usage + "\n"},
      {{"RUN"}, 1, "", "Unknown command RUN.\n\n" + usage + "\n"},
      {{"run"}, 11, "run https://kelvane.app\n", ""},
      {{"pair", "--server", "https://x.example"}, 12, "pair https://x.example\n", ""},
      {{"status"}, 13, "status http://127.0.0.1:1\n", "", "http://127.0.0.1:1"},
      {{"unpair"}, 14, "unpair https://kelvane.app\n", ""},
      {{"doctor", "--json"}, 15, "doctor https://kelvane.app\n", ""},
      {{"logs"}, 16, "logs https://kelvane.app\n", ""},
  };

  // Host home and TMPDIR point into this folder, so any paths the dispatcher resolves stay private
  // to the test.
  TempFolder home;
  AsyncTestRunner runner(2);
  auto recording = [](std::string word, int status) {
    return [word, status](const CommandContext& context, const core::HostPaths&, const HostOptions&,
                          const std::string& server) -> asio::awaitable<int> {
      context.console.printOut(word + " " + server);
      co_return status;
    };
  };
  // Fields in declaration order: run, pair, status, unpair, doctor, logs.
  HostCommands commands{recording("run", 11),    recording("pair", 12),   recording("status", 13),
                        recording("unpair", 14), recording("doctor", 15), recording("logs", 16)};

  for (const auto& c : cases) {
    // A fresh capture per row keeps one row's text out of the next.
    CapturedConsole captured;
    core::Environment env{{"KELVANE_STUDIO_HOST_HOME", home / "host"}, {"TMPDIR", home.path()}};
    // Only the status row sets KELVANE_SERVER, showing that the variable reaches the command.
    if (c.variable) env["KELVANE_SERVER"] = *c.variable;
    CommandContext context{runner.executor(), captured.console(), env, "1.2.3"};
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(runner.run(runHostCommand(c.args, context, commands)), c.status) << shown;
    EXPECT_EQ(captured.out.text(), c.out) << shown;
    EXPECT_EQ(captured.err.text(), c.err) << shown;
  }
}

// A command whose lines could not all be written does not exit as if they
// had, whichever command printed them; a status that already says failure
// is kept. A reader that went away is no failure: the command's own status
// stands, and nothing is said.
TEST(HostCommand, OutputThatCouldNotBeWrittenFailsTheCommand) {
  // A pipe whose read end is closed at once: writes to pipeEnds[1] find no reader. That is the
  // reader-gone case, and it fails the write rather than killing the process only because
  // runHostCommand ignores SIGPIPE.
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  ::close(pipeEnds[0]);
  // Every write to /dev/full fails with "No space left on device".
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  CapturedStream out;
  struct Sink {
    const char* name;
    std::function<Console(int err)> console;
    std::string said;
    bool fails;
  };
  const std::string couldNot = "Kelvane could not write its output: ";
  // Each sink pairs a console factory with the exact standard-error text expected and whether a
  // write failure turns success into failure.
  const std::vector<Sink> sinks = {
      {"closed at start", [&](int err) { return Console(out.fd(), err, true); },
       couldNot + "Bad file descriptor.\n", true},
      {"a full disk", [&](int err) { return Console(full, err); },
       couldNot + "No space left on device.\n", true},
      {"a reader gone", [&](int err) { return Console(pipeEnds[1], err); }, "", false},
  };
  auto printing = [](int status) {
    return [status](const CommandContext& context, const core::HostPaths&, const HostOptions&,
                    const std::string&) -> asio::awaitable<int> {
      context.console.printOut("a line");
      co_return status;
    };
  };
  HostCommands commands{printing(0), printing(12), printing(0),
                        printing(0), printing(0),  printing(0)};
  // Each command line with its own status, as when its output is read.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"version"}, 0},          {{"-h"}, 0},   {{}, 1},         {{"status"}, 0},
      {{"doctor", "--json"}, 0}, {{"logs"}, 0}, {{"unpair"}, 0}, {{"pair"}, 12},
  };
  TempFolder home;
  AsyncTestRunner runner(2);
  for (const Sink& sink : sinks) {
    for (const auto& [args, own] : cases) {
      // Standard error is captured afresh for each run, so each expected text covers exactly one
      // command.
      CapturedStream err;
      const core::Environment env{{"KELVANE_STUDIO_HOST_HOME", home / "host"}};
      CommandContext context{runner.executor(), sink.console(err.fd()), env, "1.2.3"};
      const std::string shown =
          std::string(sink.name) + " " + (args.empty() ? std::string() : args.front());
      // A failing sink turns 0 into 1 but keeps 1 (no command) and 12 (pair): with a full disk,
      // "status" exits 1 and "pair" exits 12. The reader-gone sink keeps every command's own
      // status.
      const int status = sink.fails && own == 0 ? 1 : own;
      EXPECT_EQ(runner.run(runHostCommand(args, context, commands)), status) << shown;
      // A failed write is reported once as a single line naming the system error. A reader that
      // went away produces no text.
      EXPECT_EQ(err.text(), sink.said) << shown;
    }
  }
  // Output closed at start reaches nothing, /dev/null included.
  EXPECT_EQ(out.text(), "");
  ::close(pipeEnds[1]);
  ::close(full);
}

}  // namespace
}  // namespace kelvane::host::daemon
