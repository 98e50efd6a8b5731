/*
 * Builds the full command set by starting from HostCommands::builtIn() and replacing run, pair,
 * status, unpair and doctor with lambdas that forward to the daemon's own coroutines. Logs is left
 * as builtIn supplies it. Each lambda adapts the uniform Command signature to what its target
 * takes.
 */
#include "host/daemon/host_commands.h"

#include "host/daemon/doctor.h"
#include "host/daemon/pairing_commands.h"
#include "host/daemon/run_command.h"

namespace kelvane::host::daemon {

namespace asio = boost::asio;

HostCommands allHostCommands() {
  HostCommands c = HostCommands::builtIn();
  c.run = [](const CommandContext& context, const core::HostPaths& paths,
             const HostOptions& options, const std::string& server) -> asio::awaitable<int> {
    co_return co_await runCommand(context, paths, options, server);
  };
  c.pair = [](const CommandContext& context, const core::HostPaths& paths,
              const HostOptions& options, const std::string& server) -> asio::awaitable<int> {
    co_return co_await pairCommand(context, paths, options, server);
  };
  c.status = [](const CommandContext& context, const core::HostPaths& paths,
                const HostOptions& options, const std::string&) -> asio::awaitable<int> {
    // Status needs only the JSON choice from the options, and ignores the server.
    co_return co_await statusCommand(context, paths, options.json);
  };
  c.unpair = [](const CommandContext& context, const core::HostPaths& paths, const HostOptions&,
                const std::string&) -> asio::awaitable<int> {
    // Unpair ignores both the options and the server.
    co_return co_await unpairCommand(context, paths);
  };
  c.doctor = [](const CommandContext& context, const core::HostPaths& paths,
                const HostOptions& options, const std::string& server) -> asio::awaitable<int> {
    // Doctor takes the chosen server before the JSON flag.
    co_return co_await doctorCommand(context, paths, server, options.json);
  };
  return c;
}

}  // namespace kelvane::host::daemon
