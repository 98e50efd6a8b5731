// kelvane-link-demo: pairs a host home with a service and runs the host's
// connection loop, answering every tunnelled request with an echo. A way to
// try the service link by hand before the host's own command line exists.

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/json.h"
#include "host/foundation/credential_store.h"
#include "host/foundation/host_log.h"
#include "host/service/host_loop.h"
#include "host/service/pairing.h"

namespace {

namespace asio = boost::asio;
using namespace kelvane::host;

constexpr std::string_view usage = R"(Usage:
  kelvane-link-demo pair SERVER --home DIR [--name NAME] [--cacert FILE]
  kelvane-link-demo run --home DIR [--cacert FILE]

pair  asks SERVER for a pairing code, shows it, and waits until the code is
      approved; the credentials are then kept in DIR/credentials.json.
run   connects the paired host in DIR to its service and serves the agent's
      requests with an echo of their method and path, until interrupted.

Try it against the development service:
  kelvane-dev-service --auto-approve          (note its service and admin ports)
  kelvane-link-demo pair http://127.0.0.1:PORT --home /tmp/demo-host
  kelvane-link-demo run --home /tmp/demo-host
  curl -s -X POST 127.0.0.1:ADMIN/admin/hosts/HOSTID/requests -d '{"path":"/v1/places"}'
  curl -s '127.0.0.1:ADMIN/admin/requests/REQUESTID/response?wait=10'
)";

// Answers every request with its own method and path.
class EchoHandler : public service::TunnelHandler {
 public:
  asio::awaitable<service::TunnelResponse> handle(service::TunnelRequest request) override {
    const kelvane::core::JSON echo{{"method", request.method}, {"path", request.path}};
    co_return service::TunnelResponse::json(200, echo);
  }
  asio::awaitable<std::vector<service::StudioHostCapability>> capabilities() override {
    co_return std::vector<service::StudioHostCapability>{service::StudioHostCapability::templates,
                                                         service::StudioHostCapability::places,
                                                         service::StudioHostCapability::windows};
  }
  asio::awaitable<void> allowInputs(std::vector<std::string>) override { co_return; }
  asio::awaitable<void> stopAll() override { co_return; }
};

// No Studio is connected in this example: the report says it is unavailable.
class NoStudio : public studio::StudioPort, public studio::SignInPort {
 public:
  asio::awaitable<std::vector<studio::OpenStudio>> studios() override {
    throw studio::StudioMcpError(studio::StudioMcpError::Kind::unavailable, "Studio is not connected.");
    co_return std::vector<studio::OpenStudio>{};
  }
  asio::awaitable<std::optional<studio::StudioIdentity>> identify(std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<studio::SignInMark>> latest() override { co_return std::nullopt; }
};

std::string describe(const service::HostState& state) {
  if (auto s = state.snapshot()) return s->toJSON().encoded();
  if (state.is<service::HostState::Revoked>()) return "revoked";
  return "stopped";
}

// Runs `task` until it ends or the process is interrupted (which cancels it).
template <typename T>
std::optional<T> runInterruptibly(asio::io_context& io, asio::awaitable<T> task) {
  asio::cancellation_signal stop;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop.emit(asio::cancellation_type::terminal);
  });
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, T value) {
                   failure = e;
                   if (!e) result = std::move(value);
                   signals.cancel();
                 }));
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::optional<std::string> home, name, cacert, server;
  std::string command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 < args.size()) return std::string(args[++i]);
      return std::nullopt;
    };
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << usage;
      return 0;
    } else if (args[i] == "--home") {
      home = value();
    } else if (args[i] == "--name") {
      name = value();
    } else if (args[i] == "--cacert") {
      cacert = value();
    } else if (command.empty()) {
      command = args[i];
    } else if (command == "pair" && !server) {
      server = std::string(args[i]);
    } else {
      command = "?";
    }
  }
  if (!home || (command != "pair" && command != "run") || (command == "pair" && !server)) {
    std::cerr << usage;
    return 2;
  }

  const foundation::CredentialStore store(*home + "/credentials.json");
  auto session = service::makeSession(service::SessionOptions{cacert, std::nullopt});
  asio::io_context io;
  try {
    if (command == "pair") {
      auto shown = service::showingCodeAtOnce([](const service::PairStartOutput& start) {
        std::cout << "Code " << start.userCode << ": approve it at " << start.verificationUrl << std::endl;
      });
      auto outcome = runInterruptibly(io, service::pair(*server, "0.1.0", store, name.value_or("Demo Computer"),
                                                        session, std::move(shown)));
      if (!outcome || outcome->kind != service::PairOutcome::Kind::paired) {
        std::cout << "Not paired." << std::endl;
        return 1;
      }
      std::cout << "Paired as host " << outcome->credentials->paired->hostId << "." << std::endl;
      return 0;
    }

    const auto credentials = store.load();
    if (!credentials || !credentials->paired) {
      std::cerr << "This home is not paired: run the pair command first." << std::endl;
      return 1;
    }
    auto log = std::make_shared<foundation::HostLog>(*home, true, foundation::LogLevel::info);
    auto noStudio = std::make_shared<NoStudio>();
    service::HostLoop loop(
        io.get_executor(), *credentials, "0.1.0", noStudio, noStudio, std::make_shared<EchoHandler>(), log,
        session, []() -> asio::awaitable<service::StudioFacts> { co_return service::StudioFacts{}; },
        [](service::HelloStudio, std::optional<kelvane::core::HelloAccount>) -> asio::awaitable<void> { co_return; },
        [](const service::HostState& state) { std::cout << "host: " << describe(state) << std::endl; });
    std::cout << "Host " << credentials->paired->hostId << " connecting to " << credentials->server << std::endl;
    auto final = runInterruptibly(io, loop.run());
    std::cout << "Ended: " << (final ? describe(*final) : "stopped") << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Failed: " << e.what() << std::endl;
    return 1;
  }
}
