#include "host/daemon/pairing_commands.h"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/json.h"
#include "host/daemon/control_link.h"
#include "host/daemon/signals.h"
#include "host/daemon/task_handle.h"
#include "host/foundation/cancelled.h"
#include "host/foundation/control_request.h"
#include "host/foundation/credential_store.h"
#include "host/foundation/home_lock.h"
#include "host/service/host_api.h"
#include "host/service/pairing.h"
#include "host/studio/studio_install.h"

namespace kelvane::host::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view unpairedText = "Unpaired. This computer's key is gone.";

// A link to the running host, or none when no host runs; a host that holds
// the home but never answers is a failure the person is told of.
asio::awaitable<std::optional<std::shared_ptr<ControlLink>>> linkOrFail(
    const CommandContext& context, const core::HostPaths& paths, LinkTimings timings) {
  try {
    co_return co_await ControlLink::connect(paths, timings, waitingNotice(context.console));
  } catch (const HostNotAnswering& e) {
    context.console.printErr(e.what());
  }
  co_return std::nullopt;
}

// How a pairing command does its work: through the running host, or in this
// process, holding the home's lock for as long as it works so that no host
// starts reading the credential file meanwhile.
struct Way {
  std::shared_ptr<ControlLink> link;
  foundation::HomeLock home;
};

// None, after saying why, when the command can do neither: a host that does
// not answer, another command at work on the home.
asio::awaitable<std::optional<Way>> findWay(const CommandContext& context,
                                            const core::HostPaths& paths, LinkTimings timings) {
  // A host that takes the home between the look for it and the lock is
  // looked for again; one look more is plenty.
  for (int look = 0; look < 2; ++look) {
    auto link = co_await linkOrFail(context, paths, timings);
    if (!link) co_return std::nullopt;
    if (*link) co_return Way{std::move(*link), {}};
    try {
      co_return Way{nullptr, foundation::HomeLock::forCommand(paths.controlToken)};
    } catch (const foundation::AlreadyRunning&) {
    } catch (const std::exception& e) {
      context.console.printErr(e.what());
      co_return std::nullopt;
    }
  }
  context.console.printErr(foundation::AlreadyRunning().what());
  co_return std::nullopt;
}

bool isPaired(const core::DaemonState& state) {
  return state.as<core::DaemonState::Paired>() != nullptr;
}

asio::awaitable<void> cancelPairing(std::shared_ptr<core::ControlClient> client) {
  try {
    co_await client->request("cancel_pair");
  } catch (...) {
    // The answer and any failure do not matter: the host publishes the end.
  }
}

// The status of the host at this moment; none when it cannot be asked.
asio::awaitable<std::optional<core::DaemonStatus>> currentStatus(ControlLink& link) {
  try {
    const std::string text = co_await link.client().request("status");
    co_return core::DaemonStatus::fromJSON(core::JSON::parse(text));
  } catch (...) {
  }
  co_return std::nullopt;
}

// The state of the host at this moment; none when it cannot be asked.
asio::awaitable<std::optional<core::DaemonState>> currentState(ControlLink& link) {
  auto status = co_await currentStatus(link);
  if (!status) co_return std::nullopt;
  co_return std::move(status->state);
}

// Follows one pairing through the states that are not older than it: a
// pairing state keeps it going and shows its code once; any other ends it.
struct PairingWait {
  const CommandContext& context;
  const HostOptions& options;
  bool shown = false;
  // The last state taken (the answer's first): the final one once the
  // pairing is over, or when the host goes away first.
  core::DaemonState last = core::DaemonState::unpaired(core::UnpairedWhy::unknown);

  // Whether the pairing is over with this state.
  bool take(const core::DaemonState& state) {
    last = state;
    const auto* pairing = state.as<core::DaemonState::Pairing>();
    if (!pairing) return true;
    if (pairing->code && !shown) {
      showCode(context.console, *pairing->code, options.browser, context.environment);
      shown = true;
    }
    return false;
  }
};

asio::awaitable<int> pairThroughHost(const CommandContext& context, ControlLink& link,
                                     const HostOptions& options, const std::string& server) {
  const Console& console = context.console;
  auto executor = context.executor;
  auto client = link.sharedClient();
  SignalHandlers interrupt(executor, {SIGINT}, [executor, client] {
    asio::co_spawn(executor, cancelPairing(client), asio::detached);
  });

  core::ControlFields fields;
  fields.emplace("server", server);
  if (options.name) fields.emplace("name", *options.name);
  // Everything received until the request went out is older than it: the
  // connection-time state and what came before it.
  const std::size_t beforeRequest = link.received();
  core::DaemonStatus answer;
  std::exception_ptr failure;
  try {
    const std::string text = co_await link.client().request("pair", std::move(fields));
    answer = core::DaemonStatus::fromJSON(core::JSON::parse(text));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    console.printErr(failureText(failure));
    link.close();
    co_return 1;
  }
  // Everything the link received until now came before the answer: older
  // states and whatever the request itself caused first.
  const std::size_t beforeAnswer = link.received();

  PairingWait wait{context, options};
  bool over = wait.take(answer.state);
  if (!over) {
    // A state that came between the request and the answer is older than
    // this pairing (another client's pairing ending, a status sent just
    // before the request) or its end, sent before the answer went out. The
    // host sends a client only the newest of the states it has not read yet,
    // so no pairing state need come before that end and nothing may follow
    // it. When the last such state is no pairing, the host's state now, which
    // is never older than the answer, tells which.
    std::optional<core::DaemonState> lastBefore;
    while (auto held = link.takeBefore(beforeAnswer)) {
      if (held->first >= beforeRequest) lastBefore = std::move(held->second);
    }
    if (lastBefore && !lastBefore->as<core::DaemonState::Pairing>()) {
      const auto now = co_await currentState(link);
      // States that arrived meanwhile were sent before that answer: first.
      const std::size_t beforeNow = link.received();
      while (!over) {
        auto held = link.takeBefore(beforeNow);
        if (!held) break;
        over = wait.take(held->second);
      }
      if (!over && now) over = wait.take(*now);
    }
  }
  while (!over) {
    auto next = co_await link.next();
    if (!next) break;
    over = wait.take(next->second);
  }
  const core::DaemonState final = wait.last;
  console.printOut(final.describe(std::chrono::system_clock::now()));
  if (!isPaired(final)) {
    // A pairing this computer's clock made fail says so.
    if (const auto status = co_await currentStatus(link)) {
      if (const auto note = status->clockNote()) console.printOut(*note + ".");
    }
  }
  link.close();
  co_return isPaired(final) ? 0 : 1;
}

asio::awaitable<int> pairHere(const CommandContext& context, const core::HostPaths& paths,
                              const HostOptions& options, const std::string& server) {
  const Console& console = context.console;
  const std::string name = options.name ? *options.name : studio::computerName();
  const bool browser = options.browser;
  const core::Environment environment = context.environment;
  auto onCode = service::showingCodeAtOnce(
      [console, browser, environment](const service::PairStartOutput& start) {
        showCode(console, core::PairCode{start.userCode, start.verificationUrl, start.expiresAt},
                 browser, environment);
      });
  service::PairOptions pairOptions;
  auto clock = std::make_shared<service::ServiceClock>();
  pairOptions.api.clock = clock;
  auto task = TaskHandle<service::PairOutcome>::spawn(
      context.executor,
      service::pair(server, context.version, foundation::CredentialStore(paths.credentials), name,
                    nullptr, std::move(onCode), std::move(pairOptions)));
  // Beside the failure, the clock when it is the cause.
  auto tellClock = [&console, clock] {
    if (const auto offset = clock->shownOffset()) {
      console.printErr(core::clockNote(*offset) + ".");
    }
  };
  SignalHandlers interrupt(context.executor, {SIGINT}, [task] { task->cancel(); });

  try {
    const service::PairOutcome outcome = co_await task->result();
    switch (outcome.kind) {
      case service::PairOutcome::Kind::paired:
        console.printOut(
            "\nPaired. Open Kelvane to stay connected in the background, or run `Kelvane host "
            "run`.");
        co_return 0;
      case service::PairOutcome::Kind::gone:
        console.printErr("The code expired or was turned down. Run pair again.");
        tellClock();
        co_return 1;
      case service::PairOutcome::Kind::cancelled:
        break;
    }
  } catch (const foundation::Cancelled&) {
  } catch (const service::HostApiError& e) {
    console.printErr("Pairing failed: " + e.code());
    tellClock();
    co_return 1;
  } catch (const std::exception& e) {
    console.printErr(std::string("Pairing failed: ") + e.what());
    co_return 1;
  }
  console.printErr("Cancelled.");
  co_return 1;
}

std::optional<foundation::Credentials> loadQuietly(const core::HostPaths& paths) {
  try {
    return foundation::CredentialStore(paths.credentials).load();
  } catch (...) {
    return std::nullopt;
  }
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

asio::awaitable<int> pairCommand(const CommandContext& context, core::HostPaths paths,
                                 HostOptions options, std::string server, LinkTimings timings) {
  auto way = co_await findWay(context, paths, timings);
  if (!way) co_return 1;
  if (way->link) co_return co_await pairThroughHost(context, *way->link, options, server);
  co_return co_await pairHere(context, paths, options, server);
}

std::vector<std::string> statusLines(const core::DaemonStatus& status,
                                     std::chrono::system_clock::time_point now) {
  std::vector<std::string> lines;
  lines.push_back("Host:     " + status.version + ", running (pid " + std::to_string(status.pid) +
                  ")");
  lines.push_back("State:    " + status.state.describe(now));
  if (const auto note = status.clockNote()) lines.push_back("Clock:    " + *note);
  if (auto* paired = status.state.as<core::DaemonState::Paired>()) {
    lines.push_back("Site:     " + paired->server);
  } else if (auto* pairing = status.state.as<core::DaemonState::Pairing>();
             pairing && pairing->code) {
    lines.push_back("Code:     " + pairing->code->display() + " at " +
                    pairing->code->verificationUrl);
  }
  lines.push_back("Computer: " + status.computerName);
  std::string studio;
  if (!status.studio.installed) {
    studio = "not installed";
  } else if (!status.studio.open) {
    studio = "installed";
  } else {
    const auto n = *status.studio.open;
    studio = std::to_string(n) + (n == 1 ? " window open" : " windows open");
  }
  lines.push_back("Studio:   " + studio);
  lines.push_back(std::string("Live:     ") + (status.liveView ? "available" : "not available"));
  return lines;
}

std::vector<std::string> notRunningLines(const std::optional<std::string>& pairedServer) {
  return {"Host:     not running",
          "Paired:   " + (pairedServer ? "yes, with " + *pairedServer : std::string("no"))};
}

asio::awaitable<int> statusCommand(const CommandContext& context, core::HostPaths paths, bool json,
                                   LinkTimings timings) {
  std::optional<core::DaemonStatus> status;
  try {
    status = co_await queryStatus(paths, timings, waitingNotice(context.console));
  } catch (const HostNotAnswering& e) {
    // Not "not running": a host holds this home. The JSON form says so too,
    // with the holder's pid, as an object like every other answer.
    context.console.printErr(e.what());
    if (json) {
      core::JSON shown = core::JSON::object();
      shown.set("running", true);
      shown.set("status", core::JSON());
      shown.set("pid", e.pid() ? core::JSON(static_cast<std::int64_t>(*e.pid())) : core::JSON());
      shown.set("error", core::JSON{{"code", e.code()}, {"message", std::string(e.what())}});
      context.console.printOut(shown.encoded());
    }
    co_return 1;
  }
  if (json) {
    core::JSON shown = core::JSON::object();
    shown.set("running", status.has_value());
    shown.set("status", status ? status->toJSON() : core::JSON());
    context.console.printOut(shown.encoded());
    co_return 0;
  }
  std::vector<std::string> lines;
  if (status) {
    lines = statusLines(*status, std::chrono::system_clock::now());
  } else {
    const auto credentials = loadQuietly(paths);
    lines = notRunningLines(credentials && credentials->paired
                                ? std::optional<std::string>(credentials->server)
                                : std::nullopt);
  }
  for (const auto& line : lines) context.console.printOut(line);
  co_return 0;
}

asio::awaitable<int> unpairCommand(const CommandContext& context, core::HostPaths paths,
                                   LinkTimings timings) {
  const Console& console = context.console;
  auto way = co_await findWay(context, paths, timings);
  if (!way) co_return 1;
  if (auto link = way->link) {
    std::exception_ptr failure;
    try {
      co_await link->client().request("unpair");
    } catch (...) {
      failure = std::current_exception();
    }
    link->close();
    if (failure) {
      console.printErr(failureText(failure));
      co_return 1;
    }
    // The host only logs a key it could not delete; the file must really be
    // gone before this says so.
    if (exists(paths.credentials)) {
      console.printErr("The key could not be removed: " + paths.credentials + " still exists");
      co_return 1;
    }
    console.printOut(unpairedText);
    co_return 0;
  }

  const foundation::CredentialStore store(paths.credentials);
  const auto credentials = loadQuietly(paths);
  if (credentials && credentials->paired) {
    std::exception_ptr failure;
    auto clock = std::make_shared<service::ServiceClock>();
    try {
      service::HostApi::Options options;
      options.clock = clock;
      service::HostApi api(context.executor, credentials->server, context.version, nullptr,
                           std::move(options));
      co_await api.unpair(*credentials);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !service::unpairedAtServiceAlready(failure, *clock)) {
      console.printErr("Kelvane could not be told. Remove this computer on the site too.");
      if (const auto offset = clock->shownOffset()) {
        console.printErr(core::clockNote(*offset) + ".");
      }
    }
  }
  try {
    store.forget();
  } catch (const std::exception& e) {
    console.printErr(std::string("The key could not be removed: ") + e.what());
    co_return 1;
  }
  console.printOut(unpairedText);
  co_return 0;
}

}  // namespace kelvane::host::daemon
