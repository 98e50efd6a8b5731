#include "host/daemon/role.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string_view>
#include <thread>

#include "core/host_paths.h"
#include "host/daemon/bundle_info.h"
#include "host/daemon/host_command.h"

namespace kelvane::host::daemon {

namespace asio = boost::asio;

std::optional<std::vector<std::string>> hostArguments(int argc, const char* const* argv) {
  if (argc < 2 || std::string_view(argv[1]) != "host") return std::nullopt;
  return std::vector<std::string>(argv + 2, argv + argc);
}

int runHostRole(std::vector<std::string> args, HostCommands commands, bool outClosed) {
  // The command and the daemon share one context served by a few threads;
  // blocking work never runs on them, so a handful is plenty.
  constexpr int threads = 4;
  asio::io_context io(threads);
  auto guard = asio::make_work_guard(io);
  int status = 1;

  CommandContext context{io.get_executor(), Console(1, 2, outClosed), core::processEnvironment(),
                         hostVersion(currentBundleInfo())};
  asio::co_spawn(io, runHostCommand(std::move(args), std::move(context), std::move(commands)),
                 [&](std::exception_ptr e, int result) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& failure) {
                       writeLine(2, std::string("Kelvane failed: ") + failure.what());
                     } catch (...) {
                       writeLine(2, "Kelvane failed.");
                     }
                     status = 1;
                   } else {
                     status = result;
                   }
                   // The command is over: let the threads run out of work. The
                   // status leaves through main, after every thread has joined.
                   guard.reset();
                   io.stop();
                 });

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return status;
}

}  // namespace kelvane::host::daemon
