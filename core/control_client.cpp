#include "core/control_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/line_buffer.h"
#include "core/socket_checks.h"
#include "core/unicode_trim.h"
#include "core/utf8.h"

namespace kelvane::core {

namespace asio = boost::asio;

namespace {

constexpr std::string_view refusedText = "The host refused this app: ";

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlClient::Failure& failure) {
    if (failure.kind() == ControlClient::Failure::Kind::host) {
      return failure.hostFailure().message + " (" + failure.hostFailure().code + ")";
    }
    return failure.what();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

ControlClient::Failure::Failure(Kind kind, std::string text, ControlFailure failure,
                                std::string reason)
    : Error(kind == Kind::host        ? "host"
            : kind == Kind::closed    ? "closed"
            : kind == Kind::noToken   ? "no_token"
            : kind == Kind::cancelled ? "cancelled"
                                      : "not_connected",
            text),
      kind_(kind),
      failure_(std::move(failure)),
      reason_(std::move(reason)) {}

ControlClient::Failure ControlClient::Failure::host(ControlFailure failure) {
  std::string text = failure.message;
  return Failure(Kind::host, std::move(text), std::move(failure), {});
}

ControlClient::Failure ControlClient::Failure::closed(std::string reason) {
  return Failure(Kind::closed, reason, {}, reason);
}

ControlClient::Failure ControlClient::Failure::notConnected() {
  return Failure(Kind::notConnected, "Not connected to the host", {}, {});
}

ControlClient::Failure ControlClient::Failure::cancelled() {
  return Failure(Kind::cancelled, "The request was cancelled", {}, {});
}

std::shared_ptr<ControlClient> ControlClient::make(asio::any_io_executor executor,
                                                   std::string socketPath, std::string tokenPath,
                                                   std::function<void(Event)> onEvent) {
  return std::make_shared<ControlClient>(std::move(executor), std::move(socketPath),
                                         std::move(tokenPath), std::move(onEvent));
}

ControlClient::ControlClient(asio::any_io_executor executor, std::string socketPath,
                             std::string tokenPath, std::function<void(Event)> onEvent)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      socketPath_(std::move(socketPath)),
      tokenPath_(std::move(tokenPath)),
      onEvent_(std::move(onEvent)) {}

void ControlClient::start() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
}

void ControlClient::close() { finishFromAnywhere("Closed"); }

void ControlClient::begin() {
  if (finished_ || connection_) return;
  std::ifstream file(tokenPath_, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  const std::string raw = text.str();
  const std::string token(trimWhitespaceAndNewlines(raw));
  // Text that is not UTF-8 is no token the host wrote.
  if (!file || token.empty() || !isValidUtf8(raw)) {
    finished_ = true;
    onEvent_(Closed{"The host has not written its control token"});
    return;
  }
  connection_.emplace(strand_);
  try {
    connection_->assign(asio::local::stream_protocol(), newStreamSocket());
  } catch (const std::exception& error) {
    finish(error.what());
    return;
  }
  asio::co_spawn(strand_, connect(token), asio::detached);
}

asio::awaitable<void> ControlClient::connect(std::string token) {
  auto self = shared_from_this();
  std::optional<SocketAddress> address;
  try {
    address.emplace(socketPath_);
  } catch (const std::exception& error) {
    finish(error.what());
    co_return;
  }
  // Held across the wait: the connection is made through it.
  auto [ec] = co_await connection_->async_connect(
      asio::local::stream_protocol::endpoint(address->path()), asio::as_tuple(asio::use_awaitable));
  if (finished_) co_return;
  if (ec) {
    finish(ec.message());
    co_return;
  }
  // The token goes only to a host of this same user.
  if (!peerIsSameUser(connection_->native_handle())) {
    finish("The control socket belongs to another user");
    co_return;
  }
  asio::co_spawn(strand_, receiveLoop(), asio::detached);
  asio::co_spawn(executor_, greet(self, std::move(token)), asio::detached);
}

asio::awaitable<void> ControlClient::greet(std::shared_ptr<ControlClient> self, std::string token) {
  std::exception_ptr refusal;
  try {
    ControlFields hello;
    hello.emplace("token", token);
    hello.emplace("client", clientName);
    co_await self->request("hello", std::move(hello));
    // A good answer is delivered by the receiving loop itself (watched).
    co_await self->ask("watch", {}, true);
  } catch (...) {
    refusal = std::current_exception();
  }
  if (refusal) self->finishFromAnywhere(std::string(refusedText) + describe(refusal));
}

bool ControlClient::watched(const std::string& result) {
  // Ready and the state at connection time go out here, on the strand and
  // before the next line is read, so every status pushed after the answer
  // follows them.
  onEvent_(Ready{});
  try {
    onEvent_(DaemonStatus::fromJSON(JSON::parse(result)));
  } catch (...) {
    finish(std::string(refusedText) + describe(std::current_exception()));
    return false;
  }
  return true;
}

asio::awaitable<void> ControlClient::receiveLoop() {
  auto self = shared_from_this();
  LineBuffer buffer(LineBuffer::maxLine);
  std::vector<char> chunk(65536);
  while (!finished_) {
    auto [ec, size] = co_await connection_->async_read_some(asio::buffer(chunk),
                                                            asio::as_tuple(asio::use_awaitable));
    if (finished_) co_return;
    if (size > 0) {
      std::vector<std::string> lines;
      try {
        lines = buffer.append(std::string_view(chunk.data(), size));
      } catch (const LineBuffer::LineTooLong&) {
        finish("The host sent a line too long to read");
        co_return;
      }
      for (const auto& line : lines) {
        std::optional<ControlMessage> decoded;
        try {
          decoded = decodeControlLine(line);
        } catch (const std::exception&) {
          continue;  // unreadable lines are dropped
        }
        ControlMessage& message = *decoded;
        if (auto* answer = std::get_if<ControlMessage::Answer>(&message.value)) {
          auto waiter = pending_.extract(answer->id);
          if (waiter.empty()) continue;
          if (auto* failure = std::get_if<ControlFailure>(&answer->result)) {
            resume(waiter.mapped(), {std::nullopt, Failure::Kind::host, *failure, {}});
            continue;
          }
          std::string result = std::get<std::string>(std::move(answer->result));
          const bool going = answer->id != watchId_ || watched(result);
          resume(waiter.mapped(), {std::move(result), Failure::Kind::host, {}, {}});
          if (!going) co_return;
        } else if (auto* status = std::get_if<DaemonStatus>(&message.value)) {
          onEvent_(std::move(*status));
        }
      }
    }
    if (ec == asio::error::eof) {
      finish("The host closed the connection");
      co_return;
    }
    if (ec) {
      finish(ec.message());
      co_return;
    }
  }
}

asio::awaitable<std::string> ControlClient::request(std::string op, ControlFields fields) {
  co_return co_await ask(std::move(op), std::move(fields), false);
}

asio::awaitable<std::string> ControlClient::ask(std::string op, ControlFields fields, bool watch) {
  auto reply = std::make_shared<Reply>(co_await asio::this_coro::executor, 1);
  asio::dispatch(strand_,
                 [self = shared_from_this(), o = std::move(op), f = std::move(fields), reply,
                  watch]() mutable { self->send(std::move(o), std::move(f), reply, watch); });
  auto [ec, outcome] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
  // Nothing closes or cancels the reply channel itself: an error is the
  // awaiting task's cancellation.
  if (ec) throw Failure::cancelled();
  if (outcome.result) co_return std::move(*outcome.result);
  switch (outcome.kind) {
    case Failure::Kind::host:
      throw Failure::host(std::move(outcome.failure));
    case Failure::Kind::closed:
      throw Failure::closed(std::move(outcome.reason));
    default:
      throw Failure::notConnected();
  }
}

void ControlClient::send(std::string op, ControlFields fields, Waiter waiter, bool watch) {
  if (!connection_ || finished_) {
    resume(waiter, {std::nullopt, Failure::Kind::notConnected, {}, {}});
    return;
  }
  const std::int64_t id = nextId_++;
  if (watch) watchId_ = id;
  pending_.emplace(id, std::move(waiter));
  outbox_.emplace_back(id, encodeControlRequest(id, op, fields));
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(strand_, writeLoop(), asio::detached);
  }
}

asio::awaitable<void> ControlClient::writeLoop() {
  auto self = shared_from_this();
  while (!outbox_.empty() && !finished_) {
    auto [id, line] = std::move(outbox_.front());
    outbox_.pop_front();
    auto [ec, written] = co_await asio::async_write(*connection_, asio::buffer(line),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec && !finished_) {
      // A send error fails only its own request.
      auto waiter = pending_.extract(id);
      if (!waiter.empty())
        resume(waiter.mapped(), {std::nullopt, Failure::Kind::closed, {}, ec.message()});
    }
  }
  writing_ = false;
}

void ControlClient::resume(const Waiter& waiter, Outcome outcome) {
  waiter->try_send(boost::system::error_code{}, std::move(outcome));
}

void ControlClient::finish(const std::string& reason) {
  if (finished_) return;
  finished_ = true;
  outbox_.clear();
  if (connection_) {
    boost::system::error_code ignored;
    connection_->close(ignored);
  }
  auto pending = std::exchange(pending_, {});
  for (auto& [id, waiter] : pending) {
    resume(waiter, {std::nullopt, Failure::Kind::closed, {}, reason});
  }
  onEvent_(Closed{reason});
}

void ControlClient::finishFromAnywhere(std::string reason) {
  asio::dispatch(strand_, [self = shared_from_this(), r = std::move(reason)] { self->finish(r); });
}

}  // namespace kelvane::core
