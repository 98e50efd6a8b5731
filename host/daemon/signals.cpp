#include "host/daemon/signals.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

namespace kelvane::host::daemon {

namespace asio = boost::asio;

struct SignalHandlers::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor ex, std::function<void()> h)
      : set(asio::make_strand(ex)), handler(std::move(h)) {}

  void arm() {
    set.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
      if (ec) return;  // cancelled: the owner is gone
      self->handler();
      self->arm();
    });
  }

  asio::signal_set set;
  std::function<void()> handler;
};

SignalHandlers::SignalHandlers(asio::any_io_executor executor, std::initializer_list<int> signals,
                               std::function<void()> handler)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler))) {
  for (int s : signals) state_->set.add(s);
  asio::dispatch(state_->set.get_executor(), [state = state_] { state->arm(); });
}

SignalHandlers::~SignalHandlers() {
  // The set lives on its strand; cancel and clear there, so the signals go
  // back to their default disposition only after the last pending wait ends.
  asio::dispatch(state_->set.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->set.cancel(ignored);
    state->set.clear(ignored);
  });
}

}  // namespace kelvane::host::daemon
