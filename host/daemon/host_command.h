#pragma once

// The `Kelvane host` command line: its options, usage text, the choice of
// paths and service origin, and the dispatch to one command.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/host_paths.h"
#include "host/daemon/console.h"

namespace kelvane::host::daemon {

// The service's site when neither "--server" nor KELVANE_SERVER names one.
inline constexpr std::string_view builtInServer = "https://kelvane.app";

struct HostOptions {
  std::optional<std::string> command;
  std::optional<std::string> server;
  std::optional<std::string> name;
  bool browser = true;
  bool launch = true;
  bool service = false;
  bool json = false;
  bool follow = false;
  bool debug = false;
  bool help = false;

  bool operator==(const HostOptions&) const = default;
};

// A command line that matched no rule.
class UsageError : public core::Error {
 public:
  enum class Kind { unknown, missingValue };

  static UsageError unknown(std::string argument) {
    return UsageError(Kind::unknown, std::move(argument));
  }
  static UsageError missingValue(std::string option) {
    return UsageError(Kind::missingValue, std::move(option));
  }

  Kind kind() const { return kind_; }
  // The argument that matched no rule, or the option that lacks its value.
  const std::string& argument() const { return argument_; }
  // What standard error shows before the usage text.
  std::string sentence() const;

 private:
  UsageError(Kind kind, std::string argument);
  Kind kind_;
  std::string argument_;
};

// One pass, options anywhere; throws UsageError at the first bad argument.
HostOptions parseHostOptions(const std::vector<std::string>& args);

// The usage text; ends with a line feed.
const std::string& usageText();

// "--server", else KELVANE_SERVER as it is (even empty), else the built-in origin.
std::string chooseServer(const HostOptions& options, const core::Environment& environment);

// What one run of the command line works with.
struct CommandContext {
  boost::asio::any_io_executor executor;
  Console console;
  core::Environment environment;
  std::string version;
};

// The commands the dispatcher can reach; each returns the exit status.
struct HostCommands {
  using Command = std::function<boost::asio::awaitable<int>(
      const CommandContext&, const core::HostPaths&, const HostOptions&, const std::string&)>;

  Command run;
  Command pair;
  Command status;
  Command unpair;
  Command doctor;
  Command logs;

  // The commands of this build.
  static HostCommands builtIn();
};

// The whole command line for the arguments after "host"; returns the exit
// status, which is never 0 when standard output lost a line, unless its
// reader went away. Ignores SIGPIPE for the process first.
boost::asio::awaitable<int> runHostCommand(std::vector<std::string> args, CommandContext context,
                                           HostCommands commands);

}  // namespace kelvane::host::daemon
