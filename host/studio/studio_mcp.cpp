#include "host/studio/studio_mcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <utility>

#include "host/foundation/cancelled.h"
#include "host/foundation/on_strand.h"
#include "host/foundation/with_timeout.h"

namespace kelvane::host::studio {

namespace asio = boost::asio;
using core::JSON;
using Kind = StudioMcpError::Kind;

namespace {

using Outcome =
    asio::experimental::channel<void(boost::system::error_code, std::exception_ptr, JSON)>;
using WriteBell =
    asio::experimental::channel<void(boost::system::error_code, boost::system::error_code)>;

const char* const notInstalled = "Roblox Studio is not installed on this computer";
const char* const closedMessage = "StudioMCP was closed";
const char* const exitedMessage = "StudioMCP exited";

bool containsStalePhrase(const std::string& message) {
  static const std::string phrase = "proxy is out of date";
  std::string lower(message);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(phrase) != std::string::npos;
}

StudioMcpError lateError(const std::string& method, StudioMcp::Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return StudioMcpError(Kind::timeout, method + " took longer than " + std::to_string(ms) + " ms");
}

// Every caller that waited on one start gets an exception object of its
// own: callers resume on threads of their own, and one object shared among
// them would be read on one thread while freed on another.
[[noreturn]] void rethrowCopy(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StudioMcpError& e) {
    throw StudioMcpError(e.kind(), e.what());
  } catch (const boost::system::system_error& e) {
    throw boost::system::system_error(e.code());
  }
}

asio::awaitable<boost::system::error_code> writeOutcome(std::shared_ptr<WriteBell> bell) {
  auto [ec, written] = co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  foundation::throwIfFailed(ec);
  co_return written;
}

}  // namespace

struct StudioMcp::Pending {
  explicit Pending(const asio::strand<asio::any_io_executor>& strand)
      : timer(strand), outcome(strand, 1) {}
  std::shared_ptr<Child> child;
  foundation::BootTimer timer;
  Outcome outcome;
  // Claimed once the request is over, so a line still queued is not sent.
  std::shared_ptr<foundation::OnceFlag> settled = std::make_shared<foundation::OnceFlag>();
};

StudioMcp::Start::Start(const asio::any_io_executor& ex) : bell(ex) {
  bell.expires_at(asio::steady_timer::time_point::max());
}

std::shared_ptr<StudioMcp> StudioMcp::create(asio::any_io_executor executor, Command command,
                                             Client client,
                                             std::shared_ptr<foundation::HostLog> log,
                                             Options options) {
  return std::shared_ptr<StudioMcp>(new StudioMcp(std::move(executor), std::move(command),
                                                  std::move(client), std::move(log), options));
}

StudioMcp::StudioMcp(asio::any_io_executor executor, Command command, Client client,
                     std::shared_ptr<foundation::HostLog> log, Options options)
    : strand_(asio::make_strand(std::move(executor))),
      command_(std::move(command)),
      client_(JSON{{"name", std::move(client.name)}, {"version", std::move(client.version)}}),
      log_(log ? std::move(log) : foundation::HostLog::quiet()),
      options_(options) {}

StudioMcp::~StudioMcp() {
  // A server whose client is gone would wait for requests for ever.
  if (auto* ready = std::get_if<Ready>(&state_)) ready->child->stop();
}

// ---- public calls: each runs on the strand -------------------------------

asio::awaitable<JSON> StudioMcp::call(std::string name, JSON arguments, Duration timeout) {
  JSON params = {{"arguments", std::move(arguments)}, {"name", std::move(name)}};
  auto op = request("tools/call", std::move(params), timeout);
  co_return co_await foundation::onStrand(strand_, std::move(op));
}

asio::awaitable<std::vector<JSON>> StudioMcp::tools(Duration timeout) {
  auto op = request("tools/list", JSON::object(), timeout);
  JSON result = co_await foundation::onStrand(strand_, std::move(op));
  const JSON* list = result["tools"];
  if (list && list->isArray()) co_return *list->asArray();
  co_return std::vector<JSON>{};
}

asio::awaitable<bool> StudioMcp::available() {
  auto op = connection();
  try {
    co_await foundation::onStrand(strand_, std::move(op));
  } catch (const foundation::Cancelled&) {
    throw;
  } catch (...) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> StudioMcp::close() {
  auto op = closeOnStrand();
  co_await foundation::onStrand(strand_, std::move(op));
}

// ---- requests -------------------------------------------------------------

asio::awaitable<JSON> StudioMcp::request(std::string method, JSON params, Duration timeout) {
  try {
    auto first = attempt(method, params, timeout);
    co_return co_await std::move(first);
  } catch (const StudioMcpError& e) {
    if (e.kind() != Kind::stale) throw;
  }
  // One more attempt, on the freshly started server the stale answer asked for.
  auto second = attempt(method, params, timeout);
  co_return co_await std::move(second);
}

asio::awaitable<JSON> StudioMcp::attempt(const std::string& method, const JSON& params,
                                         Duration timeout) {
  auto connecting = connection();
  auto child = co_await std::move(connecting);
  auto op = exchange(std::move(child), method, params, timeout, lateError(method, timeout));
  co_return co_await std::move(op);
}

asio::awaitable<JSON> StudioMcp::exchange(std::shared_ptr<Child> child, std::string method,
                                          JSON params, Duration timeout, StudioMcpError late) {
  const std::int64_t id = next_++;
  auto entry = std::make_shared<Pending>(strand_);
  entry->child = child;
  std::weak_ptr<StudioMcp> weak = weak_from_this();
  entry->timer.expires_after(timeout);
  entry->timer.async_wait([weak, id, late](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->complete(id, std::make_exception_ptr(late), JSON());
  });
  pending_[id] = entry;
  writeLine(child, mcpRequestLine(id, method, std::move(params)), id, entry->settled);

  auto [ec, error, result] =
      co_await entry->outcome.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Our caller gave up: so does the request.
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second == entry) {
      pending_.erase(it);
      entry->timer.cancel();
      entry->settled->markClaimed();
    }
    throw foundation::Cancelled();
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

void StudioMcp::writeLine(const std::shared_ptr<Child>& child, std::string line, std::int64_t id,
                          std::shared_ptr<foundation::OnceFlag> abandoned) {
  // A stuck server's input is closed; this line then fails as unread.
  stopIfStuck(child);
  std::weak_ptr<StudioMcp> weak = weak_from_this();
  auto strand = strand_;
  child->write(
      std::move(line), std::move(abandoned), [weak, strand, id](boost::system::error_code ec) {
        if (!ec) return;
        asio::post(strand, [weak, id] {
          if (auto self = weak.lock())
            self->complete(id,
                           std::make_exception_ptr(
                               StudioMcpError(Kind::unavailable, "StudioMCP stopped reading")),
                           JSON());
        });
      });
}

void StudioMcp::complete(std::int64_t id, std::exception_ptr error, JSON result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // someone else completed it first
  auto entry = std::move(it->second);
  pending_.erase(it);
  entry->timer.cancel();
  entry->settled->markClaimed();
  entry->outcome.try_send(boost::system::error_code(), std::move(error), std::move(result));
}

void StudioMcp::failAll(Kind kind, const std::string& message,
                        const std::shared_ptr<Child>& child) {
  std::vector<std::int64_t> ids;
  for (const auto& [id, entry] : pending_)
    if (!child || entry->child == child) ids.push_back(id);
  for (auto id : ids) complete(id, std::make_exception_ptr(StudioMcpError(kind, message)), JSON());
}

// ---- the server's process -------------------------------------------------

asio::awaitable<std::shared_ptr<Child>> StudioMcp::connection() {
  if (std::holds_alternative<Closed>(state_)) throw StudioMcpError(Kind::closed, closedMessage);
  if (auto* ready = std::get_if<Ready>(&state_)) co_return ready->child;
  std::shared_ptr<Start> start;
  if (auto* starting = std::get_if<Starting>(&state_)) {
    start = starting->start;
  } else {
    start = std::make_shared<Start>(strand_);
    state_ = Starting{start};
    // The start is a task of its own: a caller that gives up does not end
    // it for the others waiting on it.
    asio::co_spawn(strand_, runStart(start), asio::detached);
  }
  if (!start->done) {
    // The bell only ever ends by cancellation: by the start when it is over,
    // or by our caller giving up.
    co_await start->bell.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!start->done) throw foundation::Cancelled();
  }
  if (start->error) rethrowCopy(start->error);
  co_return start->child;
}

asio::awaitable<void> StudioMcp::runStart(std::shared_ptr<Start> start) {
  auto self = shared_from_this();
  try {
    auto op = startServer(start);
    start->child = co_await std::move(op);
  } catch (...) {
    start->error = std::current_exception();
  }
  auto* starting = std::get_if<Starting>(&state_);
  const bool current = starting && starting->start == start;
  if (start->child && !current) {
    // Closed while the start ran.
    start->child->stop();
    start->child.reset();
    start->error = std::make_exception_ptr(StudioMcpError(Kind::closed, closedMessage));
  }
  if (start->child && start->ended) {
    // The server ended after its answer, while the start was finishing: its
    // exit found no request to fail, so the start itself fails with it.
    start->child->stop();
    start->child.reset();
    start->error = std::make_exception_ptr(StudioMcpError(Kind::unavailable, exitedMessage));
  }
  if (current) state_ = start->child ? State(Ready{start->child}) : State(Idle{});
  start->done = true;
  start->bell.cancel();
}

asio::awaitable<std::shared_ptr<Child>> StudioMcp::startServer(std::shared_ptr<Start> start) {
  auto asked = command_();
  std::optional<ProcessCommand> command = co_await std::move(asked);
  if (!command) throw StudioMcpError(Kind::unavailable, notInstalled);
  if (std::holds_alternative<Closed>(state_)) throw StudioMcpError(Kind::closed, closedMessage);

  std::shared_ptr<Child> child;
  std::weak_ptr<StudioMcp> weak = weak_from_this();
  try {
    child = Child::launch(
        strand_.get_inner_executor(), command->executable, command->arguments, options_.lineLimit,
        [weak](Child::Event event) { return deliver(weak, std::move(event)); }, options_.stopGrace);
  } catch (const ChildLaunchError& e) {
    throw StudioMcpError(Kind::unavailable, std::string("StudioMCP could not start: ") + e.what());
  }
  start->launched = child;

  std::exception_ptr failure;
  try {
    JSON params = {{"capabilities", JSON::object()},
                   {"clientInfo", client_},
                   {"protocolVersion", std::string(mcpProtocolVersion)}};
    auto op = exchange(child, "initialize", std::move(params), options_.initializeTimeout,
                       StudioMcpError(Kind::timeout, "StudioMCP did not answer initialize"));
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    child->stop();
    std::rethrow_exception(failure);
  }

  // The notification's write is awaited, but never longer than an
  // initialize may take: a server that stops reading must not hold every
  // caller waiting on this start.
  auto bell = std::make_shared<WriteBell>(strand_, 1);
  auto strand = strand_;
  child->write(mcpInitializedLine(), nullptr, [bell, strand](boost::system::error_code ec) {
    asio::post(strand, [bell, ec] { bell->try_send(boost::system::error_code(), ec); });
  });
  boost::system::error_code written;
  try {
    auto op = foundation::withTimeout(options_.initializeTimeout, writeOutcome(bell));
    written = co_await std::move(op);
  } catch (const foundation::TimedOut&) {
    written = asio::error::timed_out;
  }
  if (!written && std::holds_alternative<Closed>(state_)) written = asio::error::operation_aborted;
  if (written) {
    child->stop();
    if (std::holds_alternative<Closed>(state_)) throw StudioMcpError(Kind::closed, closedMessage);
    throw boost::system::system_error(written);
  }
  log_->debug("StudioMCP started", {{"pid", static_cast<std::int64_t>(child->pid())}});
  co_return child;
}

asio::awaitable<void> StudioMcp::closeOnStrand() {
  State previous = std::exchange(state_, Closed{});
  std::shared_ptr<Child> ending;
  if (auto* ready = std::get_if<Ready>(&previous)) {
    ending = ready->child;
    ending->stop();
  } else if (auto* starting = std::get_if<Starting>(&previous)) {
    // The start fails through its pending initialize, below, or its
    // notification's write, which ends with the server's input.
    ending = starting->start->launched;
    if (ending) ending->stop();
  }
  failAll(Kind::closed, closedMessage, nullptr);
  if (!ending) co_return;
  // The server is gone before we are done: the host may exit next. A
  // process that outlives even SIGKILL (stuck in the kernel) is left behind.
  if (!co_await ending->stopAndWait())
    log_->warn("StudioMCP did not end", {{"pid", static_cast<std::int64_t>(ending->pid())}});
}

void StudioMcp::drop(const std::shared_ptr<Child>& child) {
  auto* ready = std::get_if<Ready>(&state_);
  if (!ready || ready->child != child) return;
  state_ = Idle{};
  child->stop();
}

bool StudioMcp::stopIfStuck(const std::shared_ptr<Child>& child) {
  // The server's reading is measured between our looks at it (each line we
  // queue, each request it makes): so it is never taken for stuck sooner
  // than `stuckAfter` after the last byte it took.
  // Every caller holds the server it talks to: the child is never null.
  const Child& server = *child;
  const auto now = options_.now();
  const std::uint64_t taken = server.taken();
  if (reading_.child.lock() != child || reading_.taken != taken || server.queued() == 0)
    reading_ = Reading{child, taken, now};
  const bool asksWithoutReading = server.queued() >= options_.queueLimit;
  const bool leavesTooMuchUnread =
      server.queuedBytes() > options_.queueBytes && now - reading_.since >= options_.stuckAfter;
  if (!asksWithoutReading && !leavesTooMuchUnread) return false;
  // Its requests fail as their lines do, or when its output ends.
  drop(child);
  child->stop();
  return true;
}

// ---- what the server says ------------------------------------------------

asio::awaitable<void> StudioMcp::deliver(std::weak_ptr<StudioMcp> weak, Child::Event event) {
  auto self = weak.lock();
  if (!self) co_return;
  auto strand = self->strand_;
  auto op = [](std::shared_ptr<StudioMcp> client, Child::Event e) -> asio::awaitable<void> {
    client->onEvent(std::move(e));
    co_return;
  }(std::move(self), std::move(event));
  co_await foundation::onStrand(strand, std::move(op));
}

void StudioMcp::onEvent(Child::Event event) {
  if (auto* line = std::get_if<Child::Line>(&event)) {
    receive(line->child, line->bytes);
    return;
  }
  auto child = std::get<Child::Exited>(event).child;
  if (auto* ready = std::get_if<Ready>(&state_); ready && ready->child == child) state_ = Idle{};
  if (auto* starting = std::get_if<Starting>(&state_);
      starting && starting->start->launched == child)
    starting->start->ended = true;
  failAll(Kind::unavailable, exitedMessage, child);
}

void StudioMcp::receive(const std::shared_ptr<Child>& child, const std::string& line) {
  auto message = readMcpLine(line);
  if (auto* request = std::get_if<McpServerRequest>(&message)) {
    // It keeps asking while it reads nothing of ours: stuck.
    if (stopIfStuck(child)) return;
    // Answer on the same ordered queue as our own requests.
    child->write(mcpReplyLine(*request), nullptr, {});
    return;
  }
  auto* answer = std::get_if<McpAnswer>(&message);
  if (!answer) return;
  auto it = pending_.find(answer->id);
  if (it == pending_.end() || it->second->child != child) return;
  if (answer->error) {
    if (containsStalePhrase(*answer->error)) {
      drop(child);
      complete(answer->id, std::make_exception_ptr(StudioMcpError(Kind::stale, *answer->error)),
               JSON());
    } else {
      complete(answer->id, std::make_exception_ptr(StudioMcpError(Kind::rpc, *answer->error)),
               JSON());
    }
    return;
  }
  complete(answer->id, nullptr, std::move(answer->result));
}

}  // namespace kelvane::host::studio
