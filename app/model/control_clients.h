#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "app/model/ports.h"

namespace kelvane::app::model {

// Makes core::ControlClient connections whose work and events run on
// `executor` (a context run by a thread other than the main thread).
class CoreControlClientFactory final : public ControlClientFactory {
 public:
  explicit CoreControlClientFactory(boost::asio::any_io_executor executor);

  std::shared_ptr<ControlConnection> make(
      std::string socketPath, std::string tokenPath,
      std::function<void(core::ControlClient::Event)> onEvent) override;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace kelvane::app::model
