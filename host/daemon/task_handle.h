#pragma once

// A handle on one background task: it runs on a strand of its own, can be
// asked to stop from any thread and any number of times, and any number of
// awaiters can wait for its outcome.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "host/foundation/cancelled.h"

namespace kelvane::host::daemon {

template <typename T>
class TaskHandle : public std::enable_shared_from_this<TaskHandle<T>> {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // Starts `task` at once on a new strand of `executor`; it never runs inline.
  static std::shared_ptr<TaskHandle> spawn(boost::asio::any_io_executor executor,
                                           boost::asio::awaitable<T> task) {
    auto handle = std::shared_ptr<TaskHandle>(new TaskHandle(executor));
    auto self = handle;
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(handle->strand_, std::move(task),
                            boost::asio::bind_cancellation_slot(handle->signal_->slot(),
                                                                [self](std::exception_ptr e) {
                                                                  self->finish(e, std::monostate{});
                                                                }));
    } else {
      boost::asio::co_spawn(handle->strand_, std::move(task),
                            boost::asio::bind_cancellation_slot(
                                handle->signal_->slot(), [self](std::exception_ptr e, T value) {
                                  self->finish(e, std::move(value));
                                }));
    }
    return handle;
  }

  // Asks the task to stop (terminal cancellation). Safe from any thread and
  // after the end; each call is delivered, so the task sees every edge.
  void cancel() {
    // A signal may only fire on its operation's strand; the shared signal
    // outlives the task, so a late request reaches nothing.
    boost::asio::post(
        strand_, [signal = signal_] { signal->emit(boost::asio::cancellation_type::terminal); });
  }

  bool done() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  // The task's value or error once it has ended. Cancelling the awaiter ends
  // this wait with Cancelled and leaves the task alone.
  boost::asio::awaitable<T> result() {
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(mutex_);
      if (!finished_) bell = bell_;
    }
    if (bell) {
      // Nothing is ever sent: the channel only closes.
      auto [ec] = co_await bell->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (foundation::isCancellation(ec)) throw foundation::Cancelled();
    }
    std::exception_ptr error;
    std::optional<Stored> value;
    {
      std::lock_guard lock(mutex_);
      error = error_;
      value = value_;
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

 private:
  explicit TaskHandle(boost::asio::any_io_executor executor)
      : strand_(boost::asio::make_strand(executor)),
        signal_(std::make_shared<boost::asio::cancellation_signal>()),
        bell_(std::make_shared<Doorbell>(executor)) {}

  void finish(std::exception_ptr e, Stored value) {
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(mutex_);
      error_ = e;
      if (!e) value_ = std::move(value);
      finished_ = true;
      bell = std::exchange(bell_, nullptr);
    }
    bell->close();
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  mutable std::mutex mutex_;
  std::shared_ptr<Doorbell> bell_;
  bool finished_ = false;
  std::exception_ptr error_;
  std::optional<Stored> value_;
};

}  // namespace kelvane::host::daemon
