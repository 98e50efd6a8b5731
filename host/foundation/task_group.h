#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace kelvane::host::foundation {

// The runtime's objects take the io_context's own executor and make their
// strands from it: given a strand, every strand made from it would run on
// that one and the "in parallel" below would silently stop being true.
// Throws std::invalid_argument when `executor` is a strand.
void requireSharedExecutor(const boost::asio::any_io_executor& executor);

// A small structured-concurrency helper: start child tasks, cancel them all,
// and await the moment none is left. Each child runs on a strand of its own
// made from the group's executor (never blocking), so cancelling it from any
// thread is safe, children run in parallel, and spawn() only queues a child:
// its first statement runs after spawn() returns, so it may use the group.
// A child's failure other than cancellation goes to `onError` (the detached
// task's boundary); it does not end its siblings.
//
// Owners cancel() and co_await wait() before they let the group go; the
// destructor only cancels, since it cannot wait.
class TaskGroup {
 public:
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  // `executor` is the io_context's executor (see requireSharedExecutor).
  explicit TaskGroup(boost::asio::any_io_executor executor, ErrorHandler onError = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task`. Thread-safe. A task spawned after cancel() starts
  // cancelled: its first suspension point throws.
  void spawn(boost::asio::awaitable<void> task);

  // Asks every running child to stop (terminal cancellation).
  void cancel();

  // Resumes once no child is running (at once when none is). Cancelling
  // the waiter ends it with Cancelled and leaves the children alone.
  boost::asio::awaitable<void> wait();

  // Children still running.
  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelvane::host::foundation
