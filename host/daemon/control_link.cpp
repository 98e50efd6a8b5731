#include "host/daemon/control_link.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/web_link.h"
#include "host/daemon/task_handle.h"
#include "host/foundation/control_server.h"
#include "host/foundation/with_timeout.h"

extern char** environ;

namespace kelvane::host::daemon {

namespace asio = boost::asio;

namespace {

// States a link holds before the command takes them; a host never sends
// that many between two reads, and the oldest matter least.
constexpr std::size_t maxHeldStates = 1024;

// Leaves the answer in `answer`: the task carries no value of its own, as a
// string passed out through a wait that was cancelled came out freed unmade
// in the clang build of ThreadSanitizer.
asio::awaitable<void> askStatus(std::shared_ptr<core::ControlClient> client,
                                std::shared_ptr<std::optional<std::string>> answer) {
  std::string text = co_await client->request("status");
  *answer = std::move(text);
}

// Waits until a task has ended, whatever its outcome; only a cancellation of
// the wait itself ends it sooner.
asio::awaitable<void> ended(std::shared_ptr<TaskHandle<void>> task) {
  try {
    co_await task->result();
  } catch (const foundation::Cancelled&) {
    throw;
  } catch (...) {
    // The outcome is read once the task has ended.
  }
}

}  // namespace

// Filled from the client's threads, read by the command's task.
struct ControlLink::Stream {
  using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit Stream(asio::any_io_executor executor) : bell(std::move(executor), 1) {}

  void ring() { bell.try_send(boost::system::error_code{}); }

  void onEvent(core::ControlClient::Event event) {
    {
      std::lock_guard lock(mutex);
      if (auto* status = std::get_if<core::DaemonStatus>(&event)) {
        if (ended) return;
        if (states.size() >= maxHeldStates) states.pop_front();
        states.push_back({received++, std::move(status->state)});
        // The state at connection time follows ready at once; the link is
        // ready with it in place, so every later state counts after it.
        if (greeted && !ready) ready = true;
      } else if (std::holds_alternative<core::ControlClient::Ready>(event)) {
        greeted = true;
      } else {
        if (!ready) ready = false;
        ended = true;
      }
    }
    ring();
  }

  // Waits for the bell; the caller looks at the fields again after it.
  asio::awaitable<void> waitForChange() {
    auto [ec] = co_await bell.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw foundation::Cancelled();
  }

  asio::awaitable<bool> waitUntilReady() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (ready) co_return *ready;
      }
      co_await waitForChange();
    }
  }

  std::mutex mutex;
  std::deque<std::pair<std::size_t, core::DaemonState>> states;
  std::size_t received = 0;
  bool greeted = false;
  std::optional<bool> ready;
  bool ended = false;
  Bell bell;
};

std::function<void()> waitingNotice(const Console& console) {
  return [console] { console.printErr(waitingForHostText); };
}

ControlLink::ControlLink(std::shared_ptr<core::ControlClient> client,
                         std::shared_ptr<Stream> stream)
    : client_(std::move(client)), stream_(std::move(stream)) {}

asio::awaitable<std::shared_ptr<ControlLink>> ControlLink::connect(
    core::HostPaths paths, LinkTimings timings, std::function<void()> onWaiting) {
  const auto started = foundation::BootClock::now();
  const auto sayWaiting = started + timings.ready;
  const auto giveUp = started + std::max(timings.patience, timings.ready);
  auto held = [&] { return foundation::ControlServer::runningOn(paths.controlToken); };
  auto executor = co_await asio::this_coro::executor;
  bool said = false;
  std::shared_ptr<core::ControlClient> client;
  std::shared_ptr<Stream> stream;
  for (;;) {
    if (!client) {
      struct stat info {};
      if (::stat(paths.control.c_str(), &info) != 0 && !held()) co_return nullptr;
      stream = std::make_shared<Stream>(executor);
      client = core::ControlClient::make(
          executor, paths.control, paths.controlToken,
          [stream](core::ControlClient::Event event) { stream->onEvent(std::move(event)); });
      client->start();
    }
    // Until the next moment something changes: the notice, or giving up.
    const auto now = foundation::BootClock::now();
    const auto until = said || now >= sayWaiting ? giveUp : sayWaiting;
    std::optional<bool> ready;
    try {
      ready = co_await foundation::withTimeout(
          std::max(until - now, foundation::BootClock::duration(0)), stream->waitUntilReady());
    } catch (const foundation::TimedOut&) {
      // Still connecting or waiting for the host's answer: the client stays.
    }
    if (ready == true)
      co_return std::make_shared<ControlLink>(std::move(client), std::move(stream));
    if (ready == false) {
      // Refused or closed (a host still starting has no token or socket yet).
      client->close();
      client.reset();
    }
    if (!held()) {
      // Whatever answers or not there, no host runs on this home.
      if (ready == false || foundation::BootClock::now() >= sayWaiting) {
        if (client) client->close();
        co_return nullptr;
      }
    }
    // The notice comes first: a wait that was late to wake up (a busy
    // machine) may find the patience spent, yet the host was waited for.
    const auto later = foundation::BootClock::now();
    if (!said && later >= sayWaiting) {
      said = true;
      if (onWaiting) onWaiting();
    }
    if (later >= giveUp) {
      if (client) client->close();
      throw HostNotAnswering(foundation::ControlServer::holder(paths.controlToken));
    }
    if (!client) co_await foundation::sleepFor(timings.retry);
  }
}

std::size_t ControlLink::received() const {
  std::lock_guard lock(stream_->mutex);
  return stream_->received;
}

asio::awaitable<std::optional<std::pair<std::size_t, core::DaemonState>>> ControlLink::next() {
  for (;;) {
    {
      std::lock_guard lock(stream_->mutex);
      if (!stream_->states.empty()) {
        auto front = std::move(stream_->states.front());
        stream_->states.pop_front();
        co_return front;
      }
      if (stream_->ended) co_return std::nullopt;
    }
    co_await stream_->waitForChange();
  }
}

std::optional<std::pair<std::size_t, core::DaemonState>> ControlLink::takeBefore(std::size_t end) {
  std::lock_guard lock(stream_->mutex);
  if (stream_->states.empty() || stream_->states.front().first >= end) return std::nullopt;
  auto front = std::move(stream_->states.front());
  stream_->states.pop_front();
  return front;
}

void ControlLink::close() { client_->close(); }

asio::awaitable<std::optional<core::DaemonStatus>> queryStatus(core::HostPaths paths,
                                                               LinkTimings timings,
                                                               std::function<void()> onWaiting) {
  const auto started = foundation::BootClock::now();
  const auto sayWaiting = started + timings.ready;
  const auto giveUp = started + std::max(timings.patience, timings.ready);
  bool said = false;
  auto notice = [&said, &onWaiting] {
    if (said) return;
    said = true;
    if (onWaiting) onWaiting();
  };
  auto link = co_await ControlLink::connect(paths, timings, notice);
  if (!link) co_return std::nullopt;
  auto client = link->sharedClient();
  // Asked apart from the waiting, so the notice can come while it is out.
  auto answer = std::make_shared<std::optional<std::string>>();
  auto asked =
      TaskHandle<void>::spawn(co_await asio::this_coro::executor, askStatus(client, answer));
  for (;;) {
    const auto now = foundation::BootClock::now();
    const auto until = said || now >= sayWaiting ? giveUp : sayWaiting;
    try {
      co_await foundation::withTimeout(std::max(until - now, foundation::BootClock::duration(0)),
                                       ended(asked));
      break;
    } catch (const foundation::TimedOut&) {
      // Either limit is past the notice's moment, so it is due even when a
      // late wake-up finds the patience spent as well.
      notice();
      if (foundation::BootClock::now() < giveUp) continue;
      asked->cancel();
      link->close();
      throw HostNotAnswering(foundation::ControlServer::holder(paths.controlToken));
    } catch (const foundation::Cancelled&) {
      asked->cancel();
      link->close();
      throw;
    }
  }
  std::optional<core::DaemonStatus> status;
  try {
    if (*answer) status = core::DaemonStatus::fromJSON(core::JSON::parse(**answer));
  } catch (...) {
    status.reset();
  }
  link->close();
  co_return status;
}

std::string failureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const core::ControlClient::Failure& failure) {
    using Kind = core::ControlClient::Failure::Kind;
    switch (failure.kind()) {
      case Kind::host:
        return failure.hostFailure().message;
      case Kind::closed:
        return "The host went away: " + failure.reason();
      case Kind::noToken:
      case Kind::notConnected:
        return "The host is not running.";
      case Kind::cancelled:
        break;
    }
    return failure.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Something went wrong.";
  }
}

bool openInBrowser(const std::string& link, const core::Environment& environment) {
  if (!core::isWebLink(link)) return false;
  if (environment.contains("SSH_CONNECTION")) return false;

  std::vector<std::string> argv{"xdg-open", link};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The opener starts with default signal handling and nothing blocked,
  // whatever the command line set for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return false;
  // Not awaited: a thread of its own reaps the opener whenever it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

void showCode(const Console& console, const core::PairCode& code, bool browser,
              const core::Environment& environment) {
  console.printOut("\n  Your code: " + code.display() + "\n");
  if (browser && openInBrowser(code.verificationUrl, environment)) {
    console.printOut("Approve it in the browser that just opened, or at\n  " +
                     code.verificationUrl + "\n");
  } else {
    console.printOut("Approve it at\n  " + code.verificationUrl + "\n");
  }
  console.printOut("Waiting for approval. Press Ctrl+C to cancel.");
}

}  // namespace kelvane::host::daemon
