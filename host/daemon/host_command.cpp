/*
 * Parses the arguments of `Kelvane host`, picks the command and runs it, then turns lost standard
 * output into a failing status. runHostCommand wraps dispatch, which parses options (printing
 * usage on errors), resolves the host paths and the server address, and calls one entry of a
 * HostCommands table. HostCommands::builtIn fills every entry except logs with a placeholder that
 * says the command is unavailable and returns 1; callers can pass their own table instead.
 */
#include "host/daemon/host_command.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "host/daemon/logs_command.h"
#include "host/foundation/process_hygiene.h"

namespace kelvane::host::daemon {

namespace asio = boost::asio;

// The error code and sentence follow from the kind: unknown gives "Unknown option X.", and the
// other kind gives "X needs a value."
UsageError::UsageError(Kind kind, std::string argument)
    : core::Error(kind == Kind::unknown ? "unknown_option" : "missing_value",
                  kind == Kind::unknown ? "Unknown option " + argument + "."
                                        : argument + " needs a value."),
      kind_(kind),
      argument_(std::move(argument)) {}

std::string UsageError::sentence() const { return what(); }

// Scans left to right; the first bare word becomes the command and any later bare word is rejected
// as unknown. A flag's value may not start with a dash, so `--server -x` throws a missing value
// instead of taking -x. Repeating --server or --name keeps the last value, and -v overwrites any
// command already set.
HostOptions parseHostOptions(const std::vector<std::string>& args) {
  HostOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--server" || arg == "--name") {
      if (i + 1 >= args.size() || args[i + 1].starts_with("-")) throw UsageError::missingValue(arg);
      (arg == "--server" ? options.server : options.name) = args[++i];
    } else if (arg == "--no-browser") {
      options.browser = false;
    } else if (arg == "--no-launch") {
      options.launch = false;
    } else if (arg == "--service") {
      options.service = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "-f" || arg == "--follow") {
      options.follow = true;
    } else if (arg == "--debug") {
      options.debug = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "-v" || arg == "--version") {
      options.command = "version";
    } else if (!arg.starts_with("-") && !options.command) {
      options.command = arg;
    } else {
      throw UsageError::unknown(arg);
    }
  }
  return options;
}

// Built once on first use and kept for the life of the process.
const std::string& usageText() {
  static const std::string text = [] {
    std::string t;
    t += "Usage: Kelvane host <command> [options]\n";
    t += "\n";
    t += "Connect this computer's Roblox Studio to Kelvane, so your agents can work in it.\n";
    t += "\n";
    t += "Commands:\n";
    t += "  pair             Link this computer to your Kelvane account\n";
    t += "  run              Stay connected (in this terminal)\n";
    t += "  status           Where this computer stands\n";
    t += "  unpair           Unlink this computer and forget its key\n";
    t += "  doctor           Check everything Kelvane needs here, and say how to fix it\n";
    t += "  logs             Show the host's log\n";
    t += "  version          Print the version\n";
    t += "\n";
    t += "Options:\n";
    t += "  --server <url>   The Kelvane site to pair with (default ";
    t += builtInServer;
    t += ")\n";
    t += "  --name <name>    What this computer is called in your list (pair)\n";
    t += "  --no-browser     Print the approval link instead of opening it (pair)\n";
    t += "  --no-launch      Never open Studio on Kelvane's behalf (run)\n";
    t += "  --json           Machine-readable output (status, doctor, logs)\n";
    t += "  -f, --follow     Keep printing new log lines (logs)\n";
    t += "  -h, --help       Show this help\n";
    return t;
  }();
  return text;
}

// Precedence is --server, then KELVANE_SERVER (used even when it is empty), then the built-in
// address.
std::string chooseServer(const HostOptions& options, const core::Environment& environment) {
  if (options.server) return *options.server;
  if (auto it = environment.find("KELVANE_SERVER"); it != environment.end()) return it->second;
  return std::string(builtInServer);
}

namespace {

// The commands that arrive with the daemon's command line: until then the
// word is known but the command answers that it is missing here.
HostCommands::Command notInThisBuild(std::string word) {
  // word is captured by value, so the returned Command keeps its own copy after the caller's
  // string is gone.
  return [word](const CommandContext& context, const core::HostPaths&, const HostOptions&,
                const std::string&) -> asio::awaitable<int> {
    context.console.printErr("`Kelvane host " + word + "` is not available in this build yet.");
    co_return 1;
  };
}

}  // namespace

HostCommands HostCommands::builtIn() {
  HostCommands c;
  c.run = notInThisBuild("run");
  c.pair = notInThisBuild("pair");
  c.status = notInThisBuild("status");
  c.unpair = notInThisBuild("unpair");
  c.doctor = notInThisBuild("doctor");
  c.logs = [](const CommandContext& context, const core::HostPaths& paths,
              const HostOptions& options, const std::string&) -> asio::awaitable<int> {
    co_return co_await logsCommand(context, paths, options.json, options.follow);
  };
  return c;
}

namespace {

// Returns 1 after a usage error and 1 with usage on standard output when no command was given;
// --help returns 0 even when a command was also named.
asio::awaitable<int> dispatch(std::vector<std::string> args, CommandContext context,
                              HostCommands commands) {
  const Console& console = context.console;

  HostOptions options;
  try {
    options = parseHostOptions(args);
  } catch (const UsageError& e) {
    console.printErr(e.sentence() + "\n\n" + usageText());
    co_return 1;
  }
  if (!options.command || options.help) {
    console.printOut(usageText());
    co_return options.help ? 0 : 1;
  }

  // Only a running host needs its temporary folder: no other command can
  // be kept from working by one.
  const core::HostPaths paths =
      core::HostPaths::current(context.environment, core::userHomeFolder());
  const std::string server = chooseServer(options, context.environment);

  const std::string& command = *options.command;
  const HostCommands::Command* chosen = nullptr;
  // version is answered here, before the table is consulted, so it works whatever the table holds.
  if (command == "version") {
    console.printOut(context.version);
    co_return 0;
  } else if (command == "run") {
    chosen = &commands.run;
  } else if (command == "pair") {
    chosen = &commands.pair;
  } else if (command == "status") {
    chosen = &commands.status;
  } else if (command == "unpair") {
    chosen = &commands.unpair;
  } else if (command == "doctor") {
    chosen = &commands.doctor;
  } else if (command == "logs") {
    chosen = &commands.logs;
  }
  // An empty entry in a caller's table is treated the same as an unrecognised word.
  if (chosen == nullptr || !*chosen) {
    console.printErr("Unknown command " + command + ".\n\n" + usageText());
    co_return 1;
  }
  co_return co_await (*chosen)(context, paths, options, server);
}

}  // namespace

asio::awaitable<int> runHostCommand(std::vector<std::string> args, CommandContext context,
                                    HostCommands commands) {
  // Set up before dispatch so it is in place for every write the chosen command makes.
  foundation::ignoreSigpipe();
  // A copy shares the record of what standard output lost.
  const Console console = context.console;
  int status = co_await dispatch(std::move(args), std::move(context), std::move(commands));
  // Output closed or a full disk: a script must not be told that what it
  // asked for was written. A reader that went away (`| head -1`) took what it
  // wanted and stopped reading: that is how a pipeline ends, no failure, so
  // the command's own status stands and nothing is said.
  if (const int lost = console.outLost(); lost != 0 && lost != EPIPE) {
    console.printErr(
        "Kelvane could not write its output: " + std::generic_category().message(lost) + ".");
    // A failing status the command already chose is kept; only a success is turned into 1.
    if (status == 0) status = 1;
  }
  co_return status;
}

}  // namespace kelvane::host::daemon
