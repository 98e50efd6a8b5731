#include "host/foundation/task_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>
#include <stdexcept>

#include "host/foundation/cancelled.h"

namespace kelvane::host::foundation {

namespace asio = boost::asio;
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {
struct Child {
  explicit Child(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};
}  // namespace

struct TaskGroup::State {
  asio::any_io_executor executor;
  ErrorHandler onError;
  mutable std::mutex mutex;
  std::list<std::shared_ptr<Child>> children;
  bool cancelled = false;
  // Closed when the last child ends; waiters receive on it. A new one is
  // made for each stretch of time with children.
  std::shared_ptr<Doorbell> idle;

  static void emitOn(const std::shared_ptr<Child>& child) {
    // A cancellation signal may only fire on its operation's strand. The
    // child may have ended by the time this runs; its signal then has
    // nothing left to reach, and the shared_ptr keeps it alive.
    asio::post(child->strand, [child] { child->signal.emit(asio::cancellation_type::terminal); });
  }
};

void requireSharedExecutor(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::any_io_executor>>() ||
      executor.target<asio::strand<asio::io_context::executor_type>>()) {
    throw std::invalid_argument("expected the io_context's executor, not a strand");
  }
}

TaskGroup::TaskGroup(asio::any_io_executor executor, ErrorHandler onError)
    : state_(std::make_shared<State>()) {
  requireSharedExecutor(executor);
  // Never blocking: a child's strand then always queues its first step, even
  // when spawn() is called from a thread that runs the io_context, so no
  // child runs inline inside spawn() (and so under the group's lock).
  state_->executor = asio::require(std::move(executor), asio::execution::blocking.never);
  state_->onError = std::move(onError);
}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(asio::awaitable<void> task) {
  auto child = std::make_shared<Child>(asio::make_strand(state_->executor));
  auto state = state_;
  // The lock also covers co_spawn, which connects the child's signal: a
  // concurrent cancel() must not fire that signal half connected. The
  // child's strand sits on a never-blocking executor, so the coroutine is
  // only queued here and starts after the lock is gone.
  std::lock_guard lock(state_->mutex);
  auto entry = state_->children.insert(state_->children.end(), child);
  asio::co_spawn(
      child->strand, std::move(task),
      asio::bind_cancellation_slot(child->signal.slot(), [state, entry](std::exception_ptr e) {
        if (e && !isCancellation(e) && state->onError) state->onError(e);
        std::shared_ptr<Doorbell> idle;
        {
          std::lock_guard relock(state->mutex);
          state->children.erase(entry);
          if (state->children.empty()) idle = std::exchange(state->idle, nullptr);
        }
        if (idle) idle->close();
      }));
  if (state_->cancelled) State::emitOn(child);
}

void TaskGroup::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  for (auto& child : state_->children) state_->emitOn(child);
}

asio::awaitable<void> TaskGroup::wait() {
  std::shared_ptr<Doorbell> idle;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->children.empty()) co_return;
    if (!state_->idle) state_->idle = std::make_shared<Doorbell>(state_->executor);
    idle = state_->idle;
  }
  // Nothing is ever sent: the channel only ever closes.
  auto [ec] = co_await idle->async_receive(asio::as_tuple(asio::use_awaitable));
  if (isCancellation(ec)) throw Cancelled();
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->children.size();
}

}  // namespace kelvane::host::foundation
