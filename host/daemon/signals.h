#pragma once

// Signal handling for the commands that wait: a signal no longer ends the
// process, it calls a handler on the runtime's threads, as often as it comes.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <initializer_list>
#include <memory>

namespace kelvane::host::daemon {

// Calls `handler` after each delivery of any of the signals (deliveries close
// together may merge into one call) until the object is destroyed. The
// handler runs on an executor thread and must only start work, never wait.
class SignalHandlers {
 public:
  SignalHandlers(boost::asio::any_io_executor executor, std::initializer_list<int> signals,
                 std::function<void()> handler);
  ~SignalHandlers();
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelvane::host::daemon
