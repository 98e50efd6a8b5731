#include "dev_service.h"

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <ctime>

#include "core/json.h"
#include "dev_service_impl.h"

namespace kelvane::testing {

namespace {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;

// Large enough for the biggest tunnel answer (16 MiB of base64 body and more).
constexpr std::uint64_t maxBodyBytes = 32u * 1024 * 1024;
constexpr std::uint32_t maxHeaderBytes = 64 * 1024;
// A recorded body above this size (a posted still or recording) is shed once
// older ones fill the record's budget; the small ones stay.
constexpr std::size_t bulkyBodyBytes = 4 * 1024;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

RecordedRequest recordOf(Endpoint endpoint, const HttpRequest& request, const std::string& path) {
  RecordedRequest r;
  r.endpoint = endpoint;
  r.method = std::string(request.method_string());
  r.target = std::string(request.target());
  r.path = path;
  for (const auto& field : request)
    r.headers.emplace(lower(std::string(field.name_string())), std::string(field.value()));
  r.body = request.body();
  return r;
}

// An HTTP date (RFC 9110's IMF-fixdate), whole seconds.
std::string httpDate(std::chrono::system_clock::time_point at) {
  const time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

const char* reason(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? "Status" : text.data();
}

// Whether the caller hung up: its end of the connection closed or reset,
// even with bytes of its still unread. When that cannot be told, it counts
// as gone: a poll dropped in doubt only sends the host polling again, while
// entries handed to a dead caller would be lost.
bool callerGone(tcp::socket& socket) {
  pollfd watched{socket.native_handle(), POLLRDHUP, 0};
  const int ready = ::poll(&watched, 1, 0);
  return ready < 0 ||
         (ready > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0);
}

}  // namespace

Answer codeAnswer(int status, const std::string& code) {
  Answer a;
  a.status = status;
  if (!code.empty()) a.body = core::JSON{{"code", code}}.encoded();
  return a;
}

const char* endpointName(Endpoint e) {
  switch (e) {
    case Endpoint::pairStart:
      return "pair_start";
    case Endpoint::claim:
      return "claim";
    case Endpoint::token:
      return "token";
    case Endpoint::hello:
      return "hello";
    case Endpoint::poll:
      return "poll";
    case Endpoint::respond:
      return "respond";
    case Endpoint::unpair:
      return "unpair";
    case Endpoint::approve:
      return "approve";
    case Endpoint::other:
      return "other";
  }
  return "other";
}

Scripted Scripted::answer(int status, const std::string& code) {
  Scripted s;
  s.status = status;
  if (!code.empty()) s.body = core::JSON{{"code", code}}.encoded();
  return s;
}

Scripted Scripted::raw(int status, std::string body) {
  Scripted s;
  s.status = status;
  s.body = std::move(body);
  return s;
}

Scripted Scripted::malformed(int status) { return raw(status, "{\"requests\": [ not json"); }

Scripted Scripted::delayed(std::chrono::milliseconds delay) {
  Scripted s;
  s.delay = delay;
  return s;
}

Scripted Scripted::redirect(int status, std::string location) {
  Scripted s;
  s.status = status;
  s.headers.emplace_back("location", std::move(location));
  return s;
}

Scripted Scripted::dropped(Drop how) {
  Scripted s;
  s.drop = how;
  if (how == Drop::midBody) {
    s.status = 200;
    s.body = "{\"requests\":[{\"id\":\"cut-off-in-the-middle\",\"method\":\"GET\"}]}";
  }
  return s;
}

std::optional<std::string> RecordedRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------

DevService::Impl::Impl(DevServiceOptions options) : options_(std::move(options)) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options_.address, ec);
  if (ec || !address.is_loopback()) {
    throw DevServiceError("not_loopback",
                          "The development service listens on a loopback address only.");
  }
  ioc_.emplace(1);
  if (options_.tls) {
    try {
      tls_.emplace(ssl::context::tls_server);
      tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tls_->use_certificate_chain(asio::buffer(options_.tls->certificatePem));
      tls_->use_private_key(asio::buffer(options_.tls->privateKeyPem), ssl::context::pem);
    } catch (const boost::system::system_error&) {
      throw DevServiceError("tls_setup_failed",
                            "The server certificate or its key could not be used.");
    }
  }
  auto open = [&](uint16_t port) {
    tcp::acceptor acceptor(*ioc_);
    tcp::endpoint endpoint(address, port);
    boost::system::error_code bindError;
    acceptor.open(endpoint.protocol(), bindError);
    if (!bindError) acceptor.set_option(asio::socket_base::reuse_address(true), bindError);
    if (!bindError) acceptor.bind(endpoint, bindError);
    if (!bindError) acceptor.listen(asio::socket_base::max_listen_connections, bindError);
    if (bindError)
      throw DevServiceError("bind_failed",
                            "The development service could not listen: " + bindError.message());
    return acceptor;
  };
  acceptor_.emplace(open(options_.port));
  port_ = acceptor_->local_endpoint().port();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  origin_ = std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
  asio::co_spawn(*ioc_, acceptLoop(*acceptor_, false), asio::detached);
  if (options_.adminPort) {
    adminAcceptor_.emplace(open(*options_.adminPort));
    adminPort_ = adminAcceptor_->local_endpoint().port();
    asio::co_spawn(*ioc_, acceptLoop(*adminAcceptor_, true), asio::detached);
  }
  asio::co_spawn(*ioc_, sweepLoop(), asio::detached);
  thread_ = std::thread([this] { ioc_->run(); });
}

DevService::Impl::~Impl() {
  stop();
  // Sockets and timers go before the context they belong to; pending
  // coroutine frames are destroyed with the context.
  acceptor_.reset();
  adminAcceptor_.reset();
  ioc_.reset();
}

void DevService::Impl::stop() {
  if (stopped_) return;
  stopped_ = true;
  ioc_->stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  changedLocked();
}

asio::awaitable<void> DevService::Impl::acceptLoop(tcp::acceptor& acceptor, bool admin) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    if (tls_ && !admin) {
      asio::co_spawn(acceptor.get_executor(), serveTls(std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(acceptor.get_executor(), servePlain(std::move(socket), admin), asio::detached);
    }
  }
}

asio::awaitable<void> DevService::Impl::serveTls(tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_);
  auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server,
                                                          asio::as_tuple(asio::use_awaitable));
  // A client that refuses our certificate ends here.
  if (!handshakeError) co_await serve(stream, false);
}

asio::awaitable<void> DevService::Impl::servePlain(tcp::socket socket, bool admin) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve(stream, admin);
}

template <class Stream>
asio::awaitable<void> DevService::Impl::serve(Stream& stream, bool admin) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(maxBodyBytes);
    parser.header_limit(maxHeaderBytes);
    auto [readError, readBytes] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (readError) break;
    HttpRequest request = parser.release();
    Answer a = co_await answer(request, admin, beast::get_lowest_layer(stream).socket());
    if (options_.accessLog) {
      options_.accessLog(std::string(request.method_string()) + " " +
                         std::string(request.target()) + " " +
                         (a.drop == Scripted::Drop::beforeAnswer ? std::string("dropped")
                                                                 : std::to_string(a.status)));
    }
    if (a.drop == Scripted::Drop::beforeAnswer) break;
    if (a.drop == Scripted::Drop::midBody) {
      // Promise the whole body, send half of it, and hang up.
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                         "\r\nContent-Type: " + a.contentType +
                         "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" +
                         a.body.substr(0, a.body.size() / 2);
      co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      break;
    }
    if (!a.body.empty() && (a.status == 204 || a.status == 304 || a.status / 100 == 1)) {
      // A body where HTTP allows none, as a script asks to test a client
      // with it: written by hand, since Beast refuses to, and the connection
      // ends after it.
      std::string raw = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                        "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" +
                        a.body;
      co_await asio::async_write(stream, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
      break;
    }
    http::response<http::string_body> response{static_cast<http::status>(a.status),
                                               request.version()};
    response.set(http::field::server, "kelvane-dev-service");
    for (const auto& [name, value] : a.headers) response.set(name, value);
    // Every answer dates itself, as HTTP servers do, on the service's clock;
    // a script may give a date of its own.
    if (response.find(http::field::date) == response.end()) {
      response.set(http::field::date, httpDate(options_.now()));
    }
    if (!a.body.empty()) response.set(http::field::content_type, a.contentType);
    response.body() = std::move(a.body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto& connection = beast::get_lowest_layer(stream);
    const bool handing = !a.delivered.empty() || a.handsOut;
    if (handing) connection.expires_after(options_.handOverLimit);
    auto [writeError, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (handing) connection.expires_never();
    if (!a.delivered.empty()) settleHandOver(a, !writeError);
    if (a.handsOut) settleHandOut(*a.handsOut, !writeError);
    if (writeError || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
}

asio::awaitable<Answer> DevService::Impl::answer(const HttpRequest& request, bool admin,
                                                 tcp::socket& socket) {
  std::string target(request.target());
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  if (admin) co_return co_await handleAdmin(request, path, query);

  Endpoint endpoint = classify(std::string(request.method_string()), path);
  std::optional<Scripted> script;
  {
    std::lock_guard lock(mutex_);
    recordLocked(recordOf(endpoint, request, path));
    auto& queue = scripts_[endpoint];
    if (!queue.empty()) {
      script = std::move(queue.front());
      queue.pop_front();
    }
    changedLocked();
  }
  auto executor = co_await asio::this_coro::executor;
  if (script && script->delay.count() > 0) {
    asio::steady_timer timer(executor, script->delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (script && (script->status || script->drop != Scripted::Drop::none)) {
    Answer a;
    a.status = script->status.value_or(200);
    a.body = script->body.value_or("");
    a.headers = script->headers;
    if (script->dateOffset)
      a.headers.emplace_back("Date",
                             httpDate(std::chrono::system_clock::now() + *script->dateOffset));
    a.drop = script->drop;
    co_return a;
  }
  Answer a = handleService(endpoint, request, path, query);
  if (!a.pollOf) co_return a;
  const std::string hostId = *a.pollOf;
  if (a.hold.count() > 0) co_await holdPoll(hostId, a.hold, socket);
  if (callerGone(socket)) {
    // Nothing is handed to a caller that hung up: what it would have got
    // stays queued for the next poll.
    Answer gone;
    gone.drop = Scripted::Drop::beforeAnswer;
    co_return gone;
  }
  co_return pollAnswer(hostId);
}

asio::awaitable<void> DevService::Impl::holdPoll(const std::string& hostId,
                                                 std::chrono::milliseconds hold,
                                                 tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  // Registered under the same lock that finds nothing to take, so an
  // enqueue or a settled hand-over in between cannot be missed.
  auto timer = std::make_shared<asio::steady_timer>(socket.get_executor(), hold);
  {
    std::lock_guard lock(mutex_);
    auto host = hosts_.find(hostId);
    // A host removed since its poll was let in is told so at once.
    if (host != hosts_.end() && !host->second.info.removed &&
        (host->second.queue.empty() || host->second.handingOver))
      host->second.waiters.push_back(timer);
    else
      timer->expires_at(asio::steady_timer::time_point::min());
  }
  // A dead host's poll must not stay among the waiters: the caller's
  // hang-up ends the hold at once.
  auto ended =
      co_await (timer->async_wait(asio::as_tuple(asio::use_awaitable)) ||
                socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 1 && !callerGone(socket)) {
    // The caller sent more before its answer (a pipelined request): only the
    // timer ends the hold now, and a hang-up still shows before the hand-over.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> DevService::Impl::sweepLoop() {
  // Often enough that an answer nobody took goes soon after its keep ends.
  const auto every = std::clamp<std::chrono::milliseconds>(
      options_.answerKeep / 4, std::chrono::milliseconds(100), std::chrono::seconds(15));
  host::foundation::BootTimer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    bool released = false;
    {
      std::lock_guard lock(mutex_);
      released = sweepLocked();
    }
    // Stills are large: hand the freed pages back rather than keep them in
    // the allocator's free lists for as long as the demo runs.
    if (released) ::malloc_trim(0);
  }
}

void DevService::Impl::recordLocked(RecordedRequest request) {
  ++counts_[request.endpoint];
  record_.push_back(std::move(request));
  RecordedRequest& added = record_.back();
  if (added.body.size() > bulkyBodyBytes) {
    bulky_.push_back(&added);
    bulkyBytes_ += added.body.size();
  }
  while (record_.size() > std::max<std::size_t>(options_.recordLimit, 1)) {
    if (!bulky_.empty() && bulky_.front() == &record_.front()) {
      bulkyBytes_ -= record_.front().body.size();
      bulky_.pop_front();
    }
    record_.pop_front();
  }
  // The newest bulky body stays whatever its size: a test reads what was just
  // posted.
  while (bulky_.size() > 1 && bulkyBytes_ - bulky_.back()->body.size() > options_.recordBodyBytes) {
    RecordedRequest& oldest = *bulky_.front();
    bulkyBytes_ -= oldest.body.size();
    bulky_.pop_front();
    std::string().swap(oldest.body);
    oldest.bodyShed = true;
  }
}

DevService::Impl::Tracked& DevService::Impl::trackLocked(
    const std::string& requestId, const std::string& hostId,
    host::foundation::BootClock::time_point until) {
  auto [it, added] = tracked_.try_emplace(requestId);
  Tracked& t = it->second;
  if (added) {
    t.order = nextOrder_++;
    trackedOrder_.emplace(t.order, requestId);
  }
  t.hostId = hostId;
  t.until = until;
  return t;
}

void DevService::Impl::setAnswerLocked(const std::string& requestId, const std::string& hostId,
                                       std::string answer) {
  Tracked& t = trackLocked(requestId, hostId, options_.bootNow() + options_.answerKeep);
  if (t.answer) answerBytes_ -= t.answer->size();
  answerBytes_ += answer.size();
  t.answer = std::move(answer);
  t.stage = Tracked::Stage::answered;
  sweepLocked();
}

std::optional<std::string> DevService::Impl::takeAnswerLocked(const std::string& requestId) {
  auto it = tracked_.find(requestId);
  if (it == tracked_.end() || it->second.stage != Tracked::Stage::answered) return std::nullopt;
  std::string answer = std::move(*it->second.answer);
  answerBytes_ -= answer.size();
  it->second.answer.reset();
  forgetLocked(it, Gone::taken);
  changedLocked();
  return answer;
}

void DevService::Impl::settleHandOut(const std::string& requestId, bool written) {
  std::lock_guard lock(mutex_);
  auto it = tracked_.find(requestId);
  if (it == tracked_.end() || it->second.stage != Tracked::Stage::handedOut) {
    // Let go for room while it was written: a fetch is told it was taken.
    if (auto gone = gone_.find(requestId); written && gone != gone_.end())
      gone->second = Gone::taken;
    return;
  }
  // Not received: kept, as before, for another fetch within its keep.
  if (!written) {
    it->second.stage = Tracked::Stage::answered;
  } else {
    forgetLocked(it, Gone::taken);
  }
  changedLocked();
}

void DevService::Impl::forgetLocked(std::map<std::string, Tracked>::iterator it, Gone why) {
  const std::string& id = it->first;
  Tracked& t = it->second;
  if (t.answer) answerBytes_ -= t.answer->size();
  if (auto host = hosts_.find(t.hostId); host != hosts_.end()) {
    // A request let go unanswered is past its deadline: the host's answer to
    // it, should one still come, is refused as for any request gone.
    if (t.stage == Tracked::Stage::withHost) host->second.outstanding.erase(id);
    if (t.stage == Tracked::Stage::queued) {
      std::erase_if(host->second.queue, [&](const QueuedEntry& entry) {
        if (entry.id != id) return false;
        queuedBytes_ -= entry.json.size();
        return true;
      });
    }
  }
  // Remembered by id only, the oldest forgotten first.
  auto [gone, added] = gone_.insert_or_assign(id, why);
  if (added) goneOrder_.push_back(gone);
  while (goneOrder_.size() > options_.goneLimit) {
    gone_.erase(goneOrder_.front());
    goneOrder_.pop_front();
  }
  trackedOrder_.erase(t.order);
  tracked_.erase(it);
}

bool DevService::Impl::roomLocked(std::size_t count, std::size_t bytes) {
  auto fits = [&] {
    return tracked_.size() + count <= options_.trackedLimit &&
           answerBytes_ + queuedBytes_ + bytes <= options_.heldBytesLimit;
  };
  for (auto next = trackedOrder_.begin(); !fits() && next != trackedOrder_.end();) {
    auto it = tracked_.find(next->second);
    ++next;
    // One being written goes too: its write goes on from a copy.
    if (it->second.stage == Tracked::Stage::answered ||
        it->second.stage == Tracked::Stage::handedOut)
      forgetLocked(it, Gone::letGo);
  }
  return fits();
}

bool DevService::Impl::sweepLocked() {
  using Stage = Tracked::Stage;
  const std::size_t before = tracked_.size();
  const auto now = options_.bootNow();
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    auto next = std::next(it);
    const Tracked& t = it->second;
    if (t.stage == Stage::queued && t.deadline <= now) {
      forgetLocked(it, Gone::expired);
    } else if (t.stage == Stage::withHost && t.until <= now) {
      forgetLocked(it, Gone::expired);
    } else if (t.stage == Stage::answered && t.until <= now) {
      forgetLocked(it, Gone::letGo);
    }
    it = next;
  }
  roomLocked(0, 0);
  if (tracked_.size() == before) return false;
  changedLocked();
  return true;
}

void DevService::Impl::changedLocked() {
  ++version_;
  changed_.notify_all();
}

void DevService::Impl::wakeLocked(Host& host) {
  auto waiters = std::move(host.waiters);
  host.waiters.clear();
  if (waiters.empty()) return;
  // Timers belong to the io thread.
  asio::post(*ioc_, [waiters = std::move(waiters)] {
    for (const auto& w : waiters) {
      if (auto timer = w.lock()) timer->cancel();
    }
  });
}

// ---------------------------------------------------------------------------

DevService::DevService(DevServiceOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}
DevService::~DevService() = default;

uint16_t DevService::port() const { return impl_->port_; }
uint16_t DevService::adminPort() const { return impl_->adminPort_; }
std::string DevService::origin() const { return impl_->origin_; }
void DevService::stop() { impl_->stop(); }

void DevService::script(Endpoint endpoint, Scripted behaviour) {
  std::lock_guard lock(impl_->mutex_);
  impl_->scripts_[endpoint].push_back(std::move(behaviour));
}

void DevService::clearScripts() {
  std::lock_guard lock(impl_->mutex_);
  impl_->scripts_.clear();
}

std::vector<RecordedRequest> DevService::requests() const {
  std::lock_guard lock(impl_->mutex_);
  return {impl_->record_.begin(), impl_->record_.end()};
}

std::vector<RecordedRequest> DevService::requests(Endpoint endpoint) const {
  std::lock_guard lock(impl_->mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->record_) {
    if (r.endpoint == endpoint) out.push_back(r);
  }
  return out;
}

std::size_t DevService::count(Endpoint endpoint) const {
  std::lock_guard lock(impl_->mutex_);
  auto it = impl_->counts_.find(endpoint);
  return it == impl_->counts_.end() ? 0 : it->second;
}

bool DevService::waitUntil(std::chrono::milliseconds timeout,
                           const std::function<bool()>& predicate) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex_);
  for (;;) {
    auto seen = impl_->version_;
    lock.unlock();
    if (predicate()) return true;
    lock.lock();
    if (impl_->version_ != seen) continue;
    if (!impl_->changed_.wait_until(lock, deadline, [&] { return impl_->version_ != seen; })) {
      lock.unlock();
      return predicate();
    }
  }
}

bool DevService::waitForCount(Endpoint endpoint, std::size_t n,
                              std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return count(endpoint) >= n; });
}

std::vector<PairingInfo> DevService::pairings() const {
  std::lock_guard lock(impl_->mutex_);
  std::vector<PairingInfo> out;
  for (const auto& [id, p] : impl_->pairings_) out.push_back(p.info);
  return out;
}

bool DevService::approve(const std::string& userCode) {
  std::lock_guard lock(impl_->mutex_);
  return impl_->approveLocked(userCode);
}

std::vector<HostInfo> DevService::hosts() const {
  std::lock_guard lock(impl_->mutex_);
  std::vector<HostInfo> out;
  for (const auto& [id, h] : impl_->hosts_) out.push_back(h.info);
  return out;
}

std::optional<HostInfo> DevService::host(const std::string& hostId) const {
  std::lock_guard lock(impl_->mutex_);
  auto it = impl_->hosts_.find(hostId);
  if (it == impl_->hosts_.end()) return std::nullopt;
  return it->second.info;
}

HostInfo DevService::addHost(const std::string& publicKey, const std::string& name) {
  std::lock_guard lock(impl_->mutex_);
  return impl_->addHostLocked(publicKey, name, impl_->options_.robloxUserId);
}

bool DevService::revoke(const std::string& hostId) {
  std::lock_guard lock(impl_->mutex_);
  auto it = impl_->hosts_.find(hostId);
  if (it == impl_->hosts_.end()) return false;
  it->second.info.removed = true;
  impl_->wakeLocked(it->second);
  impl_->changedLocked();
  return true;
}

std::string DevService::enqueue(const std::string& hostId, const AgentRequest& request) {
  std::lock_guard lock(impl_->mutex_);
  auto it = impl_->hosts_.find(hostId);
  if (it == impl_->hosts_.end())
    throw DevServiceError("unknown_host", "The development service knows no such host.");
  auto id = impl_->enqueueLocked(it->second, request);
  if (!id) throw DevServiceError("queue_full", "The development service holds all it may.");
  return *id;
}

void DevService::enqueueRaw(const std::string& hostId, const std::string& entryJson) {
  std::lock_guard lock(impl_->mutex_);
  auto it = impl_->hosts_.find(hostId);
  if (it == impl_->hosts_.end())
    throw DevServiceError("unknown_host", "The development service knows no such host.");
  impl_->queueLocked(it->second, queuedEntry(entryJson));
  impl_->wakeLocked(it->second);
  impl_->changedLocked();
}

std::optional<std::string> DevService::response(const std::string& requestId) const {
  std::lock_guard lock(impl_->mutex_);
  auto it = impl_->tracked_.find(requestId);
  if (it == impl_->tracked_.end()) return std::nullopt;
  return it->second.answer;
}

std::optional<std::string> DevService::waitForResponse(const std::string& requestId,
                                                       std::chrono::milliseconds timeout) {
  waitUntil(timeout, [&] { return response(requestId).has_value(); });
  std::lock_guard lock(impl_->mutex_);
  return impl_->takeAnswerLocked(requestId);
}

std::size_t DevService::tracked() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->tracked_.size();
}

std::size_t DevService::answerBytes() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->answerBytes_;
}

std::size_t DevService::queuedBytes() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->queuedBytes_;
}

}  // namespace kelvane::testing
