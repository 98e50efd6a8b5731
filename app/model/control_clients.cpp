/*
 * Adapts core::ControlClient to the ControlConnection port. The factory builds a client on its
 * stored executor and wraps it in a CoreConnection that shares the same executor. start and close
 * pass straight to the client. request runs the client's request coroutine on that executor and
 * tells the caller's callback only whether it succeeded, dropping the reply text.
 */
#include "app/model/control_clients.h"

#include <boost/asio/co_spawn.hpp>
#include <utility>

namespace kelvane::app::model {

namespace asio = boost::asio;

namespace {

class CoreConnection final : public ControlConnection {
 public:
  CoreConnection(asio::any_io_executor executor, std::shared_ptr<core::ControlClient> client)
      : executor_(std::move(executor)), client_(std::move(client)) {}

  void start() override { client_->start(); }
  void close() override { client_->close(); }

  void request(std::string op, core::ControlFields fields, Done done) override {
    // The reply string is ignored, and done receives only the exception pointer, which co_spawn
    // leaves null when the request finished without throwing.
    asio::co_spawn(executor_, client_->request(std::move(op), std::move(fields)),
                   // The client lives until its answer is in.
                   [keep = client_, done = std::move(done)](std::exception_ptr error,
                                                            const std::string&) { done(error); });
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<core::ControlClient> client_;
};

}  // namespace

CoreControlClientFactory::CoreControlClientFactory(asio::any_io_executor executor)
    : executor_(std::move(executor)) {}

std::shared_ptr<ControlConnection> CoreControlClientFactory::make(
    std::string socketPath, std::string tokenPath,
    std::function<void(core::ControlClient::Event)> onEvent) {
  return std::make_shared<CoreConnection>(
      executor_, core::ControlClient::make(executor_, std::move(socketPath), std::move(tokenPath),
                                           std::move(onEvent)));
}

}  // namespace kelvane::app::model
