#include "host/foundation/task_group.h"

#include <boost/asio/as_tuple.hpp>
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
  // Whether the child's coroutine is still inside its body. Read and
  // written on the child's strand only.
  bool running = true;
};

// Runs the child's task and notes, on its strand, the moment it has ended:
// from then on nothing may emit into the operations it awaited.
asio::awaitable<void> runChild(std::shared_ptr<Child> child, asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    child->running = false;
    throw;
  }
  child->running = false;
}

// The completion of a child. It deliberately has no associated executor:
// co_spawn then passes a cancellation from the child's signal straight into
// the coroutine, instead of dispatching it to the strand (which, being
// never-blocking, would defer it to a moment the coroutine may not outlive).
template <typename Finish>
struct ChildCompletion {
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  void operator()(std::exception_ptr e) { finish(std::move(e)); }

  asio::cancellation_slot slot;
  Finish finish;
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
    // A cancellation signal may only fire on its operation's strand, and
    // only while the coroutine is still suspended inside its body.
    asio::post(child->strand, [child] {
      if (child->running) child->signal.emit(asio::cancellation_type::terminal);
    });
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
  auto finish = [state, entry](std::exception_ptr e) {
    if (e && !isCancellation(e) && state->onError) state->onError(e);
    std::shared_ptr<Doorbell> idle;
    {
      std::lock_guard relock(state->mutex);
      state->children.erase(entry);
      if (state->children.empty()) idle = std::exchange(state->idle, nullptr);
    }
    if (idle) idle->close();
  };
  asio::co_spawn(child->strand, runChild(child, std::move(task)),
                 ChildCompletion<decltype(finish)>{child->signal.slot(), std::move(finish)});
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
