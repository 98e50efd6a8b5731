#include "host/daemon/daemon.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <deque>

#include "core/iso_time.h"
#include "host/foundation/cancelled.h"
#include "host/foundation/control_request.h"
#include "host/foundation/on_strand.h"
#include "host/foundation/private_file.h"
#include "host/foundation/with_timeout.h"
#include "host/service/host_api.h"
#include "host/service/tunnel_records.h"

namespace kelvane::host::daemon {

namespace asio = boost::asio;
using core::DaemonEvent;
using core::DaemonState;
using foundation::BootClock;
using foundation::ControlError;
using service::HostState;

struct Daemon::Private {};

namespace {

// A filter that lets no further cancellation through: the tails that must
// finish (a stop, the end of a pairing) put it in place first.
constexpr auto noCancellation = [](asio::cancellation_type) {
  return asio::cancellation_type::none;
};

// The text of a failure for a log field: the service client's code, else the
// error's own description.
std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const service::HostApiError& e) {
    return e.code();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown";
  }
}

// scheme://host[:port] of a service address, or none when it is no URL
// with a host.
std::optional<std::string> originOf(const std::string& text) {
  auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return std::nullopt;
  std::string origin = std::string(url->scheme()) + "://" + std::string(url->encoded_host());
  if (url->has_port()) origin += ":" + std::string(url->port());
  return origin;
}

std::optional<std::string> hostKind(const DaemonState& state) {
  if (const auto* paired = state.as<DaemonState::Paired>()) return paired->host.kind();
  return std::nullopt;
}

std::optional<std::string> waitingReason(const DaemonState& state) {
  if (const auto* paired = state.as<DaemonState::Paired>()) {
    if (const auto* waiting = paired->host.as<core::HostSnapshot::Waiting>())
      return waiting->reason;
  }
  return std::nullopt;
}

asio::awaitable<void> runAfter(std::shared_ptr<TaskHandle<void>> previous,
                               asio::awaitable<void> op) {
  if (previous) {
    try {
      co_await previous->result();
    } catch (...) {
      // The previous operation's outcome is its own caller's.
    }
  }
  co_await std::move(op);
}

asio::awaitable<void> endMarker(std::shared_ptr<TaskHandle<void>> task) {
  try {
    co_await task->result();
  } catch (...) {
  }
}

asio::awaitable<void> sayStudioChanged(std::shared_ptr<service::HostLoop> loop) {
  try {
    co_await loop->studioChanged();
  } catch (...) {
    // The loop logs its own failures.
  }
}

asio::awaitable<std::vector<studio::OpenStudio>> listStudios(
    std::shared_ptr<studio::StudioPort> port) {
  co_return co_await port->studios();
}

}  // namespace

// The host-state stream of one running host: unbounded, so the loop's change
// callback never waits; read in order by the forwarder.
class Daemon::HostStates {
 public:
  explicit HostStates(asio::any_io_executor executor) : bell_(executor, 1) {}

  void push(HostState state) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(state));
    }
    bell_.try_send(boost::system::error_code{});
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    bell_.try_send(boost::system::error_code{});
  }
  // The next state, or none once the stream is finished and drained.
  asio::awaitable<std::optional<HostState>> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          HostState state = std::move(queue_.front());
          queue_.pop_front();
          co_return state;
        }
        if (finished_) co_return std::nullopt;
      }
      auto [ec] = co_await bell_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::deque<HostState> queue_;
  bool finished_ = false;
  Bell bell_;
};

// The control server's view of the daemon. It refers to the daemon weakly:
// the daemon owns the server, not the other way round.
class Daemon::Handler : public foundation::ControlHandler {
 public:
  explicit Handler(std::weak_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}

  asio::awaitable<core::DaemonStatus> status() override {
    auto daemon = get();
    co_return co_await daemon->status();
  }
  asio::awaitable<void> pair(std::optional<std::string> server,
                             std::optional<std::string> name) override {
    auto daemon = get();
    co_await daemon->pair(std::move(server), std::move(name));
  }
  asio::awaitable<void> cancelPair() override {
    auto daemon = get();
    co_await daemon->cancelPair();
  }
  asio::awaitable<void> unpair() override {
    auto daemon = get();
    co_await daemon->unpair();
  }
  asio::awaitable<void> shutdown() override {
    auto daemon = get();
    co_await daemon->shutdown();
  }

 private:
  std::shared_ptr<Daemon> get() const {
    auto daemon = daemon_.lock();
    if (!daemon) throw ControlError(ControlError::Code::unavailable, "The host is stopping.");
    return daemon;
  }

  std::weak_ptr<Daemon> daemon_;
};

DaemonOptions::DaemonOptions(std::string version_, core::HostPaths paths_,
                             std::shared_ptr<foundation::HostLog> log_, std::string defaultServer_)
    : version(std::move(version_)),
      paths(std::move(paths_)),
      log(std::move(log_)),
      defaultServer(std::move(defaultServer_)) {}

Daemon::Daemon(Private, asio::any_io_executor executor, DaemonOptions options, DaemonState state)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      log_(options_.log),
      store_(options_.paths.credentials),
      state_(state),
      changed_(std::make_shared<Bell>(executor, 1)),
      begunBell_(std::make_shared<Bell>(executor)),
      stoppedBell_(std::make_shared<Bell>(executor)),
      publishedState_(std::move(state)) {
  if (!options_.wiring) options_.wiring = builtInStudioWiring(executor);
  if (!options_.makeController) options_.makeController = builtInControllerFactory();
  auto& wiring = *options_.wiring;
  name_ = wiring.computerName();
  if (options_.studio) {
    studio_ = options_.studio;
  } else {
    studio_ = wiring.makeStudio(options_.version, log_);
    ownStudio_ = true;
  }
  if (!options_.view) {
    if (auto command = wiring.locateView()) {
      view_ = wiring.makeView(*command, *options_.temporaryFolder);
      ownView_ = view_ != nullptr;
    }
  } else {
    view_ = *options_.view;
  }
  signIn_ = options_.signIn
                ? options_.signIn
                : wiring.makeSignIn(core::joinPath(core::userHomeFolder(), "Library/Logs/Roblox"));
  service::ServiceClock::Options clock;
  clock.now = options_.now;
  clock.boot = options_.loop.monotonic;
  clock.log = log_;
  clock.onChange = [changes = changed_] { changes->try_send(boost::system::error_code{}); };
  clock_ = std::make_shared<service::ServiceClock>(std::move(clock));
  options_.loop.api.clock = clock_;
  options_.pairing.api.clock = clock_;
}

Daemon::~Daemon() {
  changed_->close();
  if (studioWatch_) studioWatch_->cancel();
  if (studioRefresh_) studioRefresh_->cancel();
}

asio::awaitable<void> Daemon::keepAlive(std::shared_ptr<Daemon>, asio::awaitable<void> op) {
  co_await std::move(op);
}

namespace {

// The home's lock for this host. A command that pairs or unpairs in its own
// process holds it while it works: the host waits for it, then reads the
// credential file as that command left it.
asio::awaitable<foundation::HomeLock> takeHome(const DaemonOptions& options) {
  bool waiting = false;
  for (;;) {
    try {
      co_return foundation::HomeLock::forHost(options.paths.controlToken);
    } catch (const foundation::HomeBusy&) {
    }
    if (!waiting) {
      waiting = true;
      options.log->info("Waiting for a pairing or unpairing in another command to end", {});
      if (options.onHomeBusy) options.onHomeBusy();
    }
    co_await foundation::sleepFor(options.timings.homeBusyRetry);
  }
}

}  // namespace

asio::awaitable<std::shared_ptr<Daemon>> Daemon::start(DaemonOptions options) {
  auto executor = co_await asio::this_coro::executor;

  // Before the credential file: nothing may write it from here on.
  foundation::HomeLock home;
  if (options.control) home = co_await takeHome(options);

  if (!options.temporaryFolder) {
    foundation::createPrivateFolders(options.paths.home);
    options.temporaryFolder =
        core::hostTemporaryFolder(core::processEnvironment(), options.paths.home, ::geteuid());
  }
  if (options.control) {
    // The folder is this home's alone and the home's lock is ours: what is
    // in it was left by an earlier host that ended without clearing up (a
    // recording cut short when it was killed, staged inputs). A folder the
    // host did not make is left as it is.
    if (const auto removed = foundation::emptyHostFolder(*options.temporaryFolder);
        removed && *removed > 0) {
      options.log->info("Removed what an earlier host left in its temporary folder",
                        {{"entries", static_cast<std::int64_t>(*removed)}});
    }
  }

  std::optional<foundation::Credentials> credentials;
  try {
    credentials = foundation::CredentialStore(options.paths.credentials).load();
  } catch (const std::exception& e) {
    // The store's errors name the file, never its contents.
    options.log->error("Credentials unreadable", {{"error", std::string(e.what())}});
  }
  DaemonState state = credentials && credentials->paired
                          ? DaemonState::paired(credentials->server, credentials->paired->hostId,
                                                core::HostSnapshot::connecting(0))
                          : DaemonState::unpaired(core::UnpairedWhy::new_);

  auto daemon = std::make_shared<Daemon>(Private{}, executor, std::move(options), std::move(state));
  asio::co_spawn(asio::make_strand(executor), broadcaster(daemon, daemon->changed_),
                 asio::detached);

  std::shared_ptr<foundation::ControlServer> control;
  if (daemon->options_.control) {
    std::exception_ptr failure;
    try {
      auto handler = std::make_shared<Handler>(daemon);
      const auto& o = daemon->options_;
      // An if, not a conditional expression: g++ 12 mis-compiles co_await in one.
      if (o.serveControl) {
        control = co_await o.serveControl(std::move(handler), std::move(home));
      } else {
        control = co_await foundation::ControlServer::serve(o.paths.control, o.paths.controlToken,
                                                            std::move(handler), std::move(home),
                                                            o.controlServer);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      daemon->changed_->close();
      daemon->begunBell_->close();
      std::rethrow_exception(failure);
    }
  }
  co_await foundation::onStrand(daemon->strand_, daemon->begin(std::move(credentials), control));
  co_return daemon;
}

asio::awaitable<void> Daemon::begin(std::optional<foundation::Credentials> credentials,
                                    std::shared_ptr<foundation::ControlServer> control) {
  control_ = std::move(control);
  begun_ = true;
  begunBell_->close();
  // A stop that came over the socket before this point closes it now.
  if (stopping_) co_return;
  log_->info("Started", {{"version", options_.version},
                         {"platform", std::string(core::DaemonStatus::currentPlatform)},
                         {"state", state_.kind()},
                         {"liveView", view_ != nullptr}});
  // Until the first reading is in, statuses show what the install says; the
  // reading then follows as a change.
  shownStudio_ = installedReading(studioFacts(std::nullopt));
  co_await refreshStudio();
  if (!stopping_) {
    studioWatch_ = TaskHandle<void>::spawn(
        executor_, watchStudio(weak_from_this(), options_.timings.studioWatch));
  }
  // The reading can wait long on Studio, while commands on the socket go on:
  // an unpairing or a new pairing since the start decides the host, and the
  // pairing read at the start must not start one of its own after them.
  const auto* paired = state_.as<DaemonState::Paired>();
  if (credentials && credentials->paired && !host_ && paired &&
      paired->hostId == credentials->paired->hostId) {
    startHost(*credentials);
  }
}

// ---- stop ------------------------------------------------------------------

asio::awaitable<void> Daemon::waitUntilStopped() {
  auto bell = stoppedBell_;
  // Nothing is ever sent: the channel closes when the stop has finished.
  auto [ec] = co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  if (foundation::isCancellation(ec)) throw foundation::Cancelled();
}

asio::awaitable<void> Daemon::stop() { co_await foundation::onStrand(strand_, stopOnStrand()); }

asio::awaitable<void> Daemon::stopDetached(std::shared_ptr<Daemon> self) { co_await self->stop(); }

asio::awaitable<void> Daemon::shutdown() {
  asio::co_spawn(asio::make_strand(executor_), stopDetached(shared_from_this()), asio::detached);
  co_return;
}

asio::awaitable<void> Daemon::stopOnStrand() {
  // Once begun, a stop runs to its end whatever its caller does.
  co_await asio::this_coro::reset_cancellation_state(noCancellation);
  co_await asio::this_coro::throw_if_cancelled(false);
  if (stopped_) co_return;
  if (stopping_) {
    // Another stop is under way: finishing before it would let the process
    // end while the socket and the running host are still being closed.
    co_await waitUntilStopped();
    co_return;
  }
  stopping_ = true;
  if (!begun_) {
    // A "shutdown" that arrived between serving the socket and begin():
    // the control server is not ours yet, so wait until it is.
    auto begun = begunBell_;
    co_await begun->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  if (pairing_) pairing_->cancel();
  if (studioWatch_) studioWatch_->cancel();
  if (studioRefresh_) studioRefresh_->cancel();
  co_await stopHost();
  if (auto control = std::exchange(control_, nullptr)) {
    try {
      co_await control->close();
    } catch (...) {
      // Closing is best effort; the stop goes on.
    }
  }
  if (ownStudio_) {
    try {
      co_await options_.wiring->closeStudio();
    } catch (...) {
    }
  }
  if (ownView_) {
    try {
      co_await options_.wiring->shutdownView();
    } catch (...) {
    }
  }
  log_->info("Stopped", {});
  stopped_ = true;
  changed_->close();
  stoppedBell_->close();
}

// ---- status ----------------------------------------------------------------

core::DaemonState Daemon::state() const {
  std::lock_guard lock(published_);
  return publishedState_;
}

void Daemon::setState(DaemonState next) {
  state_ = next;
  std::lock_guard lock(published_);
  publishedState_ = std::move(next);
}

asio::awaitable<core::DaemonStatus> Daemon::status() {
  co_return co_await foundation::onStrand(strand_, statusOnStrand());
}

asio::awaitable<core::DaemonStatus> Daemon::statusOnStrand() {
  // The waits first; every other field is then read in one step, so the
  // status is one consistent picture of the daemon. Studio is never waited
  // for: a hung MCP server must not make a busy host look absent.
  std::vector<core::StudioWork> work;
  if (host_) {
    auto controller = host_->controller;
    try {
      work = co_await controller->work();
    } catch (...) {
    }
  }
  core::DaemonStatus status;
  status.version = options_.version;
  status.pid = ::getpid();
  status.computerName = name_;
  status.state = shownState();
  status.studio = lastStudio();
  status.liveView = view_ != nullptr;
  status.lastServedAt = lastServedAt_;
  if (host_) status.work = std::move(work);
  status.account = account_;
  status.clockOffset = clock_->shownOffset();
  co_return status;
}

core::DaemonState Daemon::shownState() const {
  const auto* paired = state_.as<DaemonState::Paired>();
  const auto* waiting = paired ? paired->host.as<core::HostSnapshot::Waiting>() : nullptr;
  if (!waiting || !hostResumesAt_) return state_;
  const auto left = std::max(foundation::BootClock::duration::zero(),
                             *hostResumesAt_ - options_.loop.monotonic());
  DaemonState shown = state_;
  std::get<DaemonState::Paired>(shown.value).host = core::HostSnapshot::waiting(
      waiting->attempt, core::ISOTime::string(options_.now() + left), waiting->reason);
  return shown;
}

// ---- control operations and pairing ----------------------------------------

asio::awaitable<void> Daemon::pair(std::optional<std::string> server,
                                   std::optional<std::string> name) {
  auto op = foundation::onStrand(strand_, beginPairing(std::move(server), std::move(name)));
  co_await foundation::onStrand(strand_, serialized(std::move(op)));
}

asio::awaitable<void> Daemon::cancelPair() {
  auto op = foundation::onStrand(strand_, cancelPairing());
  co_await foundation::onStrand(strand_, serialized(std::move(op)));
}

asio::awaitable<void> Daemon::unpair() {
  auto op = foundation::onStrand(strand_, forgetPairing());
  co_await foundation::onStrand(strand_, serialized(std::move(op)));
}

asio::awaitable<void> Daemon::serialized(asio::awaitable<void> op) {
  // Each operation starts once the one before it has ended, failed or not,
  // and runs to its end even when its caller goes away.
  auto previous = tail_;
  auto task = TaskHandle<void>::spawn(
      executor_, keepAlive(shared_from_this(), runAfter(previous, std::move(op))));
  tail_ = TaskHandle<void>::spawn(executor_, endMarker(task));
  co_await task->result();
}

asio::awaitable<void> Daemon::beginPairing(std::optional<std::string> server,
                                           std::optional<std::string> name) {
  const std::string kind = state_.kind();
  if (kind == "pairing") {
    throw ControlError(ControlError::Code::alreadyPairing, "Pairing is already under way.");
  }
  // A pairing in the file that this daemon did not load (the file could not
  // be read at start, or was written behind its back) is never replaced,
  // and neither is a file that cannot be read: the asker is told which file
  // and why. A damaged file ends the pairing itself, its reason logged.
  auto storedPairing = [this] {
    try {
      const auto stored = store_.loadStrictly();
      return stored && stored->paired;
    } catch (const foundation::CredentialError& e) {
      if (e.kind() != foundation::CredentialError::Kind::unreadable) return false;
      throw ControlError(ControlError::Code::unavailable,
                         std::string("Pairing failed: ") + e.what());
    }
  };
  if (kind == "paired" || storedPairing()) {
    throw ControlError(ControlError::Code::alreadyPaired,
                       "This computer is already paired. Unpair it first.");
  }
  const auto origin = originOf(server.value_or(options_.defaultServer));
  if (!origin) throw ControlError(ControlError::Code::badRequest, "That is not a Kelvane address.");

  apply(DaemonEvent::pairRequested(*origin));
  auto codeReady = std::make_shared<Bell>(executor_, 1);
  pairing_ = TaskHandle<void>::spawn(
      executor_,
      keepAlive(shared_from_this(), pairingTask(*origin, name.value_or(name_), codeReady)));
  auto [ec] = co_await codeReady->async_receive(asio::as_tuple(asio::use_awaitable));
  if (foundation::isCancellation(ec)) throw foundation::Cancelled();
}

asio::awaitable<void> Daemon::pairingTask(std::string origin, std::string name,
                                          std::shared_ptr<Bell> codeReady) {
  std::optional<service::PairOutcome> outcome;
  std::exception_ptr failure;
  service::OnCode onCode = [this, codeReady](service::PairStartOutput start) {
    return foundation::onStrand(strand_, showCode(std::move(start), codeReady));
  };
  try {
    outcome = co_await service::pair(origin, options_.version, store_, name, options_.session,
                                     onCode, options_.pairing);
  } catch (...) {
    failure = std::current_exception();
  }
  // However the pairing ended, the daemon must hear of it.
  co_await asio::this_coro::reset_cancellation_state(noCancellation);
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await foundation::onStrand(strand_, finishPairing(std::move(outcome), failure));
  codeReady->close();
}

asio::awaitable<void> Daemon::showCode(service::PairStartOutput start,
                                       std::shared_ptr<Bell> codeReady) {
  apply(DaemonEvent::pairCode(
      core::PairCode{start.userCode, start.verificationUrl, start.expiresAt}));
  codeReady->try_send(boost::system::error_code{});
  co_return;
}

asio::awaitable<void> Daemon::finishPairing(std::optional<service::PairOutcome> outcome,
                                            std::exception_ptr failure) {
  pairing_.reset();
  if (failure || !outcome) {
    log_->warn("Pairing failed", {{"error", failureText(failure)}});
    apply(DaemonEvent::pairEnded(core::UnpairedWhy::failed));
    co_return;
  }
  switch (outcome->kind) {
    case service::PairOutcome::Kind::gone:
      apply(DaemonEvent::pairEnded(core::UnpairedWhy::codeGone));
      break;
    case service::PairOutcome::Kind::cancelled:
      apply(DaemonEvent::pairEnded(core::UnpairedWhy::cancelled));
      break;
    case service::PairOutcome::Kind::paired: {
      const auto& credentials = *outcome->credentials;
      apply(DaemonEvent::pairSucceeded(credentials.paired ? credentials.paired->hostId : ""));
      startHost(credentials);
      break;
    }
  }
}

asio::awaitable<void> Daemon::cancelPairing() {
  if (!pairing_) {
    throw ControlError(ControlError::Code::notPairing, "There is no pairing to cancel.");
  }
  pairing_->cancel();
  co_return;
}

asio::awaitable<void> Daemon::forgetPairing() {
  const bool wasPairing = state_.kind() == "pairing";
  if (auto pairing = pairing_) {
    // Wait for the pairing to end: one approved just now would otherwise
    // save its credentials after they were forgotten below.
    pairing->cancel();
    try {
      co_await pairing->result();
    } catch (...) {
    }
  }
  co_await stopHost();
  co_await tellServiceAndForget();
  // A pairing cancelled here ended itself ("cancelled"); one that ended
  // paired is unpaired now, like any paired state.
  if (!wasPairing || state_.kind() == "paired") apply(DaemonEvent::unpaired());
}

asio::awaitable<void> Daemon::tellServiceAndForget() {
  std::optional<foundation::Credentials> credentials;
  try {
    credentials = store_.load();
  } catch (...) {
  }
  if (credentials && credentials->paired) {
    std::exception_ptr failure;
    try {
      service::HostApi api(executor_, credentials->server, options_.version, options_.session,
                           options_.loop.api);
      co_await api.unpair(*credentials);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !service::unpairedAtServiceAlready(failure, *clock_)) {
      log_->warn("Kelvane was not told of the unpairing", {{"error", failureText(failure)}});
    }
  }
  try {
    store_.forget();
  } catch (const std::exception& e) {
    log_->error("Credentials could not be removed", {{"error", std::string(e.what())}});
  }
}

void Daemon::apply(const DaemonEvent& event) {
  auto next = state_.applying(event);
  if (!next) {
    log_->warn("Ignored an event that does not apply",
               {{"event", std::string(event.name())}, {"state", state_.kind()}});
    return;
  }
  const DaemonState old = state_;
  setState(std::move(*next));
  const bool kindChanged = old.kind() != state_.kind();
  const bool hostChanged = old.as<DaemonState::Paired>() && state_.as<DaemonState::Paired>() &&
                           hostKind(old) != hostKind(state_);
  if (kindChanged || hostChanged) {
    log_->info(state_.describe(options_.now()), {{"event", std::string(event.name())},
                                                 {"state", state_.kind()},
                                                 {"host", hostKind(state_)},
                                                 {"reason", waitingReason(state_)}});
  }
  publish();
}

void Daemon::publish() { changed_->try_send(boost::system::error_code{}); }

// ---- the running host --------------------------------------------------------

asio::awaitable<HostState> Daemon::runLoop(std::shared_ptr<service::HostLoop> loop,
                                           std::shared_ptr<HostStates> states) {
  std::exception_ptr failure;
  HostState last = HostState::stopped();
  try {
    last = co_await loop->run();
  } catch (...) {
    failure = std::current_exception();
  }
  states->finish();
  if (failure) std::rethrow_exception(failure);
  co_return last;
}

asio::awaitable<service::StudioFacts> Daemon::factsFor(std::optional<std::string> robloxUserId) {
  co_return studioFacts(robloxUserId);
}

asio::awaitable<service::StudioFacts> Daemon::factsVia(std::weak_ptr<Daemon> daemon,
                                                       std::string robloxUserId) {
  auto self = daemon.lock();
  if (!self) co_return service::StudioFacts{true, false, false};
  co_return co_await foundation::onStrand(self->strand_, self->factsFor(std::move(robloxUserId)));
}

asio::awaitable<void> Daemon::helloVia(std::weak_ptr<Daemon> daemon, std::int64_t id,
                                       service::HelloStudio studio,
                                       std::optional<core::HelloAccount> account) {
  auto self = daemon.lock();
  if (!self) co_return;
  co_await foundation::onStrand(self->strand_,
                                self->hostSaidHello(id, std::move(studio), std::move(account)));
}

asio::awaitable<void> Daemon::studioChangedVia(std::weak_ptr<Daemon> daemon, std::int64_t id) {
  auto self = daemon.lock();
  if (!self) co_return;
  co_await foundation::onStrand(self->strand_, self->studioChangedOf(id));
}

asio::awaitable<void> Daemon::studioChangedOf(std::int64_t id) {
  sayStudioChangedOf(id);
  co_return;
}

void Daemon::sayStudioChangedOf(std::int64_t id) {
  if (stopping_ || !host_ || host_->id != id) return;
  asio::co_spawn(asio::make_strand(executor_), sayStudioChanged(host_->loop), asio::detached);
}

void Daemon::startHost(const foundation::Credentials& credentials) {
  // A pairing that ends while the daemon stops keeps its saved credentials;
  // the next start connects with them.
  if (stopping_ || !credentials.paired) return;
  const auto& paired = *credentials.paired;
  const std::int64_t id = nextHost_++;
  auto states = std::make_shared<HostStates>(executor_);
  std::weak_ptr<Daemon> weak = weak_from_this();

  std::shared_ptr<RunningHandler> controller;
  std::shared_ptr<service::HostLoop> loop;
  try {
    ControllerSettings settings;
    settings.executor = executor_;
    settings.controlToken = paired.controlToken;
    settings.profileId = service::StudioHostContract::hostProfileId(paired.hostId);
    settings.studio = studio_;
    settings.launch = options_.launch;
    settings.readyTimeoutMs = options_.timings.readyTimeoutMs;
    settings.placesDir = options_.paths.places;
    settings.view = view_;
    settings.signIn = signIn_;
    settings.inputsDir = options_.inputsDir ? *options_.inputsDir
                                            : core::joinPath(*options_.temporaryFolder, "inputs");
    settings.now = [now = options_.now] { return core::ISOTime::ms(now()); };
    settings.onWork = [changes = changed_] { changes->try_send(boost::system::error_code{}); };
    // An editor the last hello counted busy is free again: the service hears
    // of it now, not at the next regular hello.
    settings.onEditorFreed = [weak, id, executor = executor_] {
      asio::co_spawn(asio::make_strand(executor), studioChangedVia(weak, id), asio::detached);
    };
    settings.onDeadlineMissed = [clock = clock_](std::int64_t deadline) {
      clock->missedDeadline(
          std::chrono::system_clock::time_point(std::chrono::milliseconds(deadline)));
    };
    controller = options_.makeController(std::move(settings));

    service::StudioFactsSource facts = [weak, userId = paired.robloxUserId] {
      return factsVia(weak, userId);
    };
    service::HostLoop::OnHello onHello = [weak, id](service::HelloStudio studio,
                                                    std::optional<core::HelloAccount> account) {
      return helloVia(weak, id, std::move(studio), std::move(account));
    };
    service::HostLoop::OnChange onChange = [states](const HostState& state) {
      states->push(state);
    };
    loop = std::make_shared<service::HostLoop>(executor_, credentials, options_.version, studio_,
                                               signIn_, controller, log_, options_.session, facts,
                                               onHello, onChange, options_.loop);
  } catch (...) {
    log_->error("The connection could not start",
                {{"error", failureText(std::current_exception())}});
    return;
  }

  auto task = TaskHandle<HostState>::spawn(executor_, runLoop(loop, states));
  host_ = Running{id, task, controller, loop, paired.robloxUserId};
  asio::co_spawn(asio::make_strand(executor_),
                 keepAlive(shared_from_this(), forward(states, id, task)), asio::detached);
}

asio::awaitable<void> Daemon::forward(std::shared_ptr<HostStates> states, std::int64_t id,
                                      std::shared_ptr<TaskHandle<HostState>> task) {
  for (;;) {
    auto state = co_await states->next();
    if (!state) break;
    co_await foundation::onStrand(strand_, forwardOne(id, std::move(*state)));
  }
  HostState last = HostState::stopped();
  try {
    last = co_await task->result();
  } catch (...) {
  }
  co_await foundation::onStrand(strand_, hostEnded(id, std::move(last)));
}

asio::awaitable<void> Daemon::forwardOne(std::int64_t id, HostState state) {
  if (!host_ || host_->id != id) co_return;
  if (const auto* waiting = state.as<HostState::Waiting>()) {
    hostResumesAt_ = waiting->resumeAt;
  } else {
    hostResumesAt_.reset();
  }
  if (const auto* online = state.as<HostState::Online>()) {
    const auto* paired = state_.as<DaemonState::Paired>();
    const auto* shown = paired ? paired->host.as<core::HostSnapshot::Online>() : nullptr;
    if (shown && shown->served < online->served) {
      lastServedAt_ = core::ISOTime::string(options_.now());
    }
  }
  if (auto snapshot = state.snapshot()) apply(DaemonEvent::hostChanged(std::move(*snapshot)));
}

asio::awaitable<void> Daemon::hostEnded(std::int64_t id, HostState state) {
  if (!host_ || host_->id != id) co_return;
  if (!state.is<HostState::Revoked>()) {
    // Outdated: the ended host stays (its controller still reports work) and
    // nothing connects again until a new pairing or a new process.
    co_return;
  }
  host_.reset();
  saidStudio_.reset();
  account_.reset();
  studioReading_.reset();
  try {
    store_.forget();
  } catch (const std::exception& e) {
    // A stale file would make every later start connect and be refused again.
    log_->error("Credentials could not be removed", {{"error", std::string(e.what())}});
  }
  apply(DaemonEvent::hostRevoked());
}

asio::awaitable<void> Daemon::stopHost() {
  std::shared_ptr<TaskHandle<HostState>> task;
  if (host_) {
    task = host_->task;
    host_.reset();
    saidStudio_.reset();
    account_.reset();
    studioReading_.reset();
    endingHost_ = task;
  } else {
    // A stop that finds a running host already being stopped waits for it too.
    task = endingHost_;
  }
  if (!task) co_return;
  task->cancel();
  try {
    co_await task->result();
  } catch (...) {
  }
  if (endingHost_ == task) endingHost_.reset();
}

asio::awaitable<void> Daemon::hostSaidHello(std::int64_t id, service::HelloStudio studio,
                                            std::optional<core::HelloAccount> account) {
  if (!host_ || host_->id != id) co_return;
  const std::optional<std::string> previousUser =
      saidStudio_ ? saidStudio_->robloxUserId : std::nullopt;
  const std::optional<core::HelloAccount> previousAccount = account_;
  saidStudio_ = std::move(studio);
  if (account) account_ = std::move(account);
  if (saidStudio_->robloxUserId != previousUser || account_ != previousAccount) {
    studioReading_.reset();
    publish();
  }
}

// ---- Studio and publication --------------------------------------------------

service::StudioFacts Daemon::studioFacts(const std::optional<std::string>& robloxUserId) {
  auto& wiring = *options_.wiring;
  if (!options_.studio) {
    if (!wiring.mcpCommandExists()) return {false, wiring.studioAppExists(), false};
    bool off = false;
    if (robloxUserId) {
      off = options_.mcpSettingOff ? options_.mcpSettingOff(*robloxUserId)
                                   : wiring.mcpSettingOff(*robloxUserId);
    }
    return {true, false, off};
  }
  return {true, false,
          robloxUserId && options_.mcpSettingOff ? options_.mcpSettingOff(*robloxUserId) : false};
}

core::DaemonStatus::Studio Daemon::installedReading(const service::StudioFacts& facts) {
  core::DaemonStatus::Studio reading;
  reading.installed = facts.installed;
  reading.outdated = facts.outdated;
  return reading;
}

core::DaemonStatus::Studio Daemon::lastStudio() {
  const bool fresh = studioReading_ && BootClock::now() < studioReading_->fresh;
  if (!fresh && readingStudio_ == 0 && !stopping_ && (!studioRefresh_ || studioRefresh_->done())) {
    studioRefresh_ = TaskHandle<void>::spawn(executor_, refreshVia(weak_from_this()));
  }
  return shownStudio_ ? *shownStudio_ : installedReading(studioFacts(std::nullopt));
}

asio::awaitable<void> Daemon::refreshVia(std::weak_ptr<Daemon> daemon) {
  auto self = daemon.lock();
  if (!self) co_return;
  try {
    co_await foundation::onStrand(self->strand_, self->refreshStudio());
  } catch (...) {
  }
}

asio::awaitable<core::DaemonStatus::Studio> Daemon::studioStatus() {
  if (studioReading_ && BootClock::now() < studioReading_->fresh) co_return studioReading_->value;
  std::optional<std::string> userId;
  if (host_) userId = host_->robloxUserId;
  const service::StudioFacts facts = studioFacts(userId);

  core::DaemonStatus::Studio reading = installedReading(facts);
  if (!facts.installed) {
    studioReading_ = Reading{BootClock::now() + options_.timings.freshWhenClosed, reading};
    co_return reading;
  }

  ++readingStudio_;
  std::optional<std::int64_t> count;
  try {
    auto listing = listStudios(studio_);
    auto open =
        co_await foundation::withTimeout(options_.timings.studioListing, std::move(listing));
    count = static_cast<std::int64_t>(open.size());
  } catch (...) {
    // A failed or slow listing leaves the count out.
  }
  std::optional<studio::SignInMark> mark;
  try {
    auto signIn = signIn_;
    mark = co_await signIn->latest();
  } catch (...) {
  }
  --readingStudio_;

  const bool someOpen = count && *count >= 1;
  reading.open = count;
  reading.signedOut = mark && mark->state == studio::SignInMark::State::signedOut;
  reading.mcpOff = count && *count == 0 && facts.mcpSettingOff;
  // The running host and the last hello as they are now, after the waits.
  reading.otherAccount = host_ && someOpen && saidStudio_ && saidStudio_->robloxUserId &&
                         *saidStudio_->robloxUserId != "0" &&
                         *saidStudio_->robloxUserId != host_->robloxUserId;
  studioReading_ = Reading{BootClock::now() + (someOpen ? options_.timings.freshWhenOpen
                                                        : options_.timings.freshWhenClosed),
                           reading};
  co_return reading;
}

asio::awaitable<void> Daemon::refreshStudio() {
  // After a stop has begun nothing may start Studio's MCP server again.
  if (stopping_) co_return;
  studioReading_.reset();
  const core::DaemonStatus::Studio reading = co_await studioStatus();
  if (stopping_) co_return;
  if (shownStudio_ && *shownStudio_ == reading) co_return;
  shownStudio_ = reading;
  publish();
  if (host_) sayStudioChangedOf(host_->id);
}

asio::awaitable<void> Daemon::watchStudio(std::weak_ptr<Daemon> daemon, BootClock::duration every) {
  for (;;) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    bool cancelled = false;
    try {
      co_await foundation::sleepFor(every);
    } catch (...) {
      cancelled = true;
    }
    if (cancelled) {
      // A cancellation during the sleep still lets one refresh run.
      co_await asio::this_coro::reset_cancellation_state(noCancellation);
      co_await asio::this_coro::throw_if_cancelled(false);
    }
    auto self = daemon.lock();
    if (!self) co_return;
    try {
      co_await foundation::onStrand(self->strand_, self->refreshStudio());
    } catch (...) {
    }
    if (cancelled) co_return;
  }
}

asio::awaitable<void> Daemon::broadcaster(std::weak_ptr<Daemon> daemon,
                                          std::shared_ptr<Bell> changes) {
  for (;;) {
    auto [ec] = co_await changes->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the stream is finished
    auto self = daemon.lock();
    if (!self) continue;
    try {
      co_await foundation::onStrand(self->strand_, self->broadcastOnce());
    } catch (...) {
      // A client that went away is the control server's business.
    }
  }
}

asio::awaitable<void> Daemon::broadcastOnce() {
  if (!control_) co_return;
  core::DaemonStatus status = co_await statusOnStrand();
  auto control = control_;
  if (!control) co_return;
  co_await control->broadcast(std::move(status));
}

}  // namespace kelvane::host::daemon
