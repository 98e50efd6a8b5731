// Test helper: a stand-in for the host that starts Studio's MCP server and
// the capture program as the host does, writes "ready" and waits to be killed.
// Arguments: the MCP server, its state file, its journal, the capture program.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "host/foundation/process_hygiene.h"
#include "host/studio/native_view.h"
#include "host/studio/studio_mcp.h"

namespace asio = boost::asio;
using namespace kelvane::host;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  foundation::ignoreSigpipe();
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  studio::ProcessCommand server{argv[1], {"--state", argv[2], "--journal", argv[3]}};
  auto mcp = studio::StudioMcp::create(
      io.get_executor(),
      [server]() -> asio::awaitable<std::optional<studio::ProcessCommand>> { co_return server; },
      {"kelvane-studio-host", "1"}, nullptr);
  studio::NativeView::Options options;
  options.command = argv[4];
  options.temporaryFolder = "/nonexistent";
  auto view = studio::NativeView::create(io.get_executor(), std::move(options));
  auto both = [](std::shared_ptr<studio::StudioMcp> client,
                 std::shared_ptr<studio::NativeView> port) -> asio::awaitable<void> {
    if (!co_await client->available()) throw std::runtime_error("no MCP server");
    co_await port->warm();
  };
  asio::co_spawn(io, both(mcp, view), [](std::exception_ptr e) {
    const std::string said = e ? "failed\n" : "ready\n";
    if (::write(STDOUT_FILENO, said.data(), said.size()) < 0) std::_Exit(1);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}
