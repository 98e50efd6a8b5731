#include "host/service/host_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "host/foundation/boot_clock.h"
#include "host/foundation/cancelled.h"
#include "host/foundation/on_strand.h"

namespace kelvane::host::service {

namespace asio = boost::asio;

namespace {

// The code a failure is reported under: the service client's, else "unexpected".
std::string codeOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HostApiError& e) {
    return e.code();
  } catch (...) {
    return "unexpected";
  }
}

// The warn line of a lost connection; a transport failure says what it was.
foundation::LogFields lossFields(const std::exception_ptr& failure, const std::string& reason,
                                 std::int64_t attempt) {
  foundation::LogFields fields{{"reason", reason}, {"attempt", attempt}};
  try {
    std::rethrow_exception(failure);
  } catch (const HostApiError& e) {
    const auto& transport = e.transport();
    if (transport.known()) fields.pairs.emplace_back("transport", transport.kind);
    if (transport.proxy) fields.pairs.emplace_back("proxy", *transport.proxy);
    if (transport.proxyStatus != 0) {
      fields.pairs.emplace_back("proxy_status", static_cast<std::int64_t>(transport.proxyStatus));
    }
  } catch (...) {
  }
  return fields;
}

asio::awaitable<bool> taskCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

foundation::Credentials::Paired pairedRecord(const foundation::Credentials& credentials) {
  if (!credentials.paired) throw HostApiError("unpaired", 0);
  return *credentials.paired;
}

}  // namespace

struct HostLoop::ChangeHello {
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;

  void end() {
    for (auto& waiter : waiting) waiter->cancel();
    waiting.clear();
  }
};

struct HostLoop::Beside {
  explicit Beside(const asio::strand<asio::any_io_executor>& strand) : bell(strand, 1) {}

  // When the last periodic hello ended.
  foundation::BootClock::time_point lastHello;
  // A periodic hello is asked for or under way; no second one is asked for
  // meanwhile, nor after one failed.
  bool underWay = false;
  // A failed periodic hello: it ends the connection before the next poll.
  std::exception_ptr failure;
  // A hello for a change of Studio asked for and not yet begun; at most one.
  std::shared_ptr<ChangeHello> changed;
  // Rung by the polls when a hello is due, and for a change of Studio.
  asio::experimental::channel<void(boost::system::error_code)> bell;
};

HostLoop::HostLoop(asio::any_io_executor executor, foundation::Credentials credentials,
                   std::string version, std::shared_ptr<studio::StudioPort> studio,
                   std::shared_ptr<studio::SignInPort> signIn,
                   std::shared_ptr<TunnelHandler> controller,
                   std::shared_ptr<foundation::HostLog> log,
                   std::shared_ptr<foundation::HttpSession> session, StudioFactsSource facts,
                   OnHello onHello, OnChange onChange, Options options)
    : strand_(asio::make_strand(executor)),
      credentials_(std::move(credentials)),
      paired_(pairedRecord(credentials_)),
      version_(std::move(version)),
      api_(std::make_shared<HostApi>(executor, credentials_.server, version_, std::move(session),
                                     options.api)),
      studio_(std::move(studio)),
      signIn_(std::move(signIn)),
      facts_(std::move(facts)),
      onHello_(std::move(onHello)),
      controller_(std::move(controller)),
      log_(std::move(log)),
      options_(std::move(options)),
      cell_([this, onChange = std::move(onChange)](const HostState& s) {
        {
          std::lock_guard lock(published_);
          current_ = s;
        }
        if (onChange) onChange(s);
      }),
      requests_(executor) {}

HostLoop::~HostLoop() = default;

HostState HostLoop::state() const {
  std::lock_guard lock(published_);
  return current_;
}

void HostLoop::change(HostState next) { cell_.change(std::move(next)); }

asio::awaitable<HostState> HostLoop::run() {
  co_return co_await foundation::onStrand(strand_, runOnStrand());
}

asio::awaitable<HostState> HostLoop::runOnStrand() {
  // Cancellation is tested at the loop's own points; after it the loop still
  // has to stop the handler and wait for its request tasks.
  co_await asio::this_coro::throw_if_cancelled(false);

  std::optional<HostState> finalState;
  std::int64_t attempt = 0;
  while (!finalState && !co_await taskCancelled()) {
    change(HostState::connecting(attempt));
    std::exception_ptr failure;
    try {
      finalState = co_await session();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (co_await taskCancelled()) break;
    const std::string reason = codeOf(failure);
    if (reason == "host_revoked") {
      finalState = HostState::revoked();
    } else if (reason == "protocol_unsupported") {
      finalState = HostState::outdated(2);
    } else {
      ++attempt;
      const auto delay = options_.backoff(attempt);
      log_->warn("Connection lost", lossFields(failure, reason, attempt));
      change(HostState::waiting(attempt, options_.now() + delay, reason,
                                options_.monotonic() + delay));
      try {
        co_await options_.sleep(delay);
      } catch (...) {
        // Cancelled: the loop test ends the loop.
      }
    }
  }

  if (co_await taskCancelled()) requests_.cancel();
  // The loop has decided to end, and its owner frees it once run() returns,
  // so the tail must wait for every request task whatever comes next. A
  // further cancellation (unpair, then shutdown) only passes on to the
  // request tasks; it cannot cut the waits short.
  co_await asio::this_coro::reset_cancellation_state([this](asio::cancellation_type) {
    requests_.cancel();
    return asio::cancellation_type::none;
  });
  co_await controller_->stopAll();
  const HostState result = finalState.value_or(HostState::stopped());
  change(result);
  co_await requests_.wait();
  // A cancellation already on its way reaches this coroutine's state after
  // the owner has freed the loop: the filter that reads the loop goes first.
  co_await asio::this_coro::reset_cancellation_state();
  co_return result;
}

asio::awaitable<std::optional<HostState>> HostLoop::session() {
  const HelloOutput first = co_await sayHello();
  co_await controller_->allowInputs(first.inputOrigins.value_or(std::vector<std::string>{}));
  if (first.protocol >= 2) co_return HostState::outdated(first.protocol);

  change(HostState::online(options_.now(), 0));
  log_->info("Connected", {{"server", credentials_.server}});
  // Checked with nothing suspending until the group below takes over the
  // cancellation: one that came earlier would never reach the group.
  if (co_await taskCancelled()) co_return std::nullopt;

  auto beside = std::make_shared<Beside>(strand_);
  beside->lastHello = options_.monotonic();
  connection_ = beside;
  // The connection lasts as long as its polls (the hellos end only when
  // cancelled): the side that ends first has the other cancelled, and the
  // group returns once both have ended.
  auto [order, pollsEnd, hellosEnd] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand_, polls(beside), asio::deferred),
          asio::co_spawn(strand_, hellos(beside), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A change of Studio asked for under this connection is not said under the next.
  connection_.reset();
  if (beside->changed) beside->changed->end();
  if (auto end = order[0] == 0 ? pollsEnd : hellosEnd) foundation::rethrowMapped(end);
  co_return std::nullopt;
}

asio::awaitable<void> HostLoop::polls(std::shared_ptr<Beside> beside) {
  // As in run(): cancellation is tested at the loop's own points.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!co_await taskCancelled()) {
    co_await roomForMore();
    if (co_await taskCancelled()) break;
    // A refused periodic hello ends the connection here, before the next
    // poll, and not by cancelling the poll under way: the service may have
    // handed that poll requests already, which would then be lost.
    if (beside->failure) std::rethrow_exception(beside->failure);
    const auto asked = options_.monotonic();
    auto requests = co_await api_->poll(credentials_);
    const bool emptyAtOnce = requests.empty() && options_.monotonic() - asked < options_.quickPoll;
    for (auto& request : requests) {
      ++inFlight_;
      requests_.spawn(serve(std::move(request)));
    }
    if (co_await taskCancelled()) break;
    if (!beside->underWay && options_.monotonic() - beside->lastHello >= options_.helloEvery) {
      beside->underWay = true;
      beside->bell.try_send(boost::system::error_code{});
    }
    // A cancellation ends the pause with Cancelled, which ends the loop.
    if (emptyAtOnce) co_await options_.sleep(options_.idlePause());
  }
}

asio::awaitable<void> HostLoop::hellos(std::shared_ptr<Beside> beside) {
  // Ends only when cancelled: waiting for the bell throws then.
  for (;;) {
    co_await beside->bell.async_receive(asio::use_awaitable);
    // Every hello reads Studio afresh, so it serves the changes asked for
    // before it began.
    const auto changed = std::exchange(beside->changed, nullptr);
    const bool periodic = beside->underWay;
    if (beside->failure || (!periodic && !changed)) {
      // The connection ends before its next poll: nothing more to say.
      if (changed) changed->end();
      continue;
    }
    std::exception_ptr failure;
    try {
      co_await sayHello();
    } catch (...) {
      failure = std::current_exception();
    }
    // The answer is dropped either way; a failed periodic hello is for the
    // polls to act on, one for a change is only logged.
    if (periodic) {
      if (failure) {
        beside->failure = failure;
      } else {
        beside->lastHello = options_.monotonic();
        beside->underWay = false;
      }
    } else if (failure && !foundation::isCancellation(failure)) {
      log_->debug("Studio hello not delivered", {{"code", codeOf(failure)}});
    }
    if (changed) changed->end();
  }
}

asio::awaitable<void> HostLoop::roomForMore() {
  while (inFlight_ >= maxInFlightBeforePoll) {
    auto waiter =
        std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    waitingForSlot_.push_back(waiter);
    co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
    if (co_await taskCancelled()) {
      // The loop is ending: it cancels the request tasks and waits for them itself.
      std::erase(waitingForSlot_, waiter);
      co_return;
    }
  }
}

asio::awaitable<void> HostLoop::serve(TunnelRequest request) {
  // However the request ends, its slot must be given back.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr undelivered;
  try {
    TunnelResponse response = co_await controller_->handle(request);
    try {
      co_await api_->respond(credentials_, request.id, std::move(response));
    } catch (...) {
      undelivered = std::current_exception();
    }
  } catch (...) {
    // The handler answers everything; it only ends early when the loop stops.
  }
  if (undelivered && !foundation::isCancellation(undelivered)) {
    log_->debug("Answer not delivered", {{"code", codeOf(undelivered)}});
  }
  co_await foundation::onStrand(strand_, finished());
}

asio::awaitable<void> HostLoop::finished() {
  --inFlight_;
  if (const auto* online = cell_.value().as<HostState::Online>()) {
    const auto next = HostState::online(online->since, online->served + 1);
    change(next);
  }
  if (!waitingForSlot_.empty()) {
    auto oldest = waitingForSlot_.front();
    waitingForSlot_.pop_front();
    oldest->cancel();
  }
  co_return;
}

asio::awaitable<HelloOutput> HostLoop::sayHello() {
  const auto controller = controller_;
  const BusyEditorsSource busy = [controller] { return controller->busyEditors(); };
  HelloStudio report =
      co_await studioReport(paired_.robloxUserId, *studio_, *signIn_, facts_, busy);
  auto capabilities = co_await controller_->capabilities();
  HelloOutput answer =
      co_await api_->hello(credentials_, version_, std::move(capabilities), report);
  co_await onHello_(report, answer.account);
  co_return answer;
}

asio::awaitable<void> HostLoop::studioChanged() {
  co_await foundation::onStrand(strand_, studioChangedOnStrand());
}

asio::awaitable<void> HostLoop::studioChangedOnStrand() {
  if (!cell_.value().is<HostState::Online>() || !connection_ || connection_->failure) co_return;
  auto& changed = connection_->changed;
  if (!changed) changed = std::make_shared<ChangeHello>();
  auto waiter =
      std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  changed->waiting.push_back(waiter);
  connection_->bell.try_send(boost::system::error_code{});
  // Resumes when that hello has ended, when the connection has, or when
  // this caller is cancelled.
  co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace kelvane::host::service
