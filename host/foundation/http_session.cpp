#include "host/foundation/http_session.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace asio = boost::asio;

namespace kelvane::host::foundation {

std::optional<std::string> HttpAnswer::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

namespace {

using Completion = void(std::exception_ptr, HttpAnswer);

// Far above any real answer's headers, and below what could hurt.
constexpr std::size_t maxHeaderBytes = 256 * 1024;

// A connection whose path went silent is found by keep-alive probes: after
// 10 s without traffic, one every 5 s, three unanswered end it (25 s).
constexpr long keepAliveIdleSeconds = 10;
constexpr long keepAliveIntervalSeconds = 5;
constexpr int keepAliveProbes = 3;
// A pooled connection idle longer than this is not trusted with a request.
constexpr long maxIdleSecondsForReuse = 15;

// Loopback never goes through a proxy named in the environment.
constexpr std::string_view loopbackNames = "localhost,127.0.0.1,::1";

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The proxy libcurl takes from the environment for `url`, read as it reads
// them: "<scheme>_proxy", then its upper-case form (never HTTP_PROXY), then
// all_proxy and ALL_PROXY; an empty variable counts as unset. Empty when
// none is named.
std::string proxyFromEnvironment(std::string_view url) {
  auto value = [](const std::string& name) -> const char* {
    const char* given = std::getenv(name.c_str());
    return given != nullptr && *given != '\0' ? given : nullptr;
  };
  std::string name(url.substr(0, url.find(':')));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool plainHttp = name == "http";
  name += "_proxy";
  const char* given = value(name);
  if (given == nullptr && !plainHttp) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    given = value(name);
  }
  if (given == nullptr) given = value("all_proxy");
  if (given == nullptr) given = value("ALL_PROXY");
  return given != nullptr ? given : "";
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections live in a pool of their own (a libcurl share), so that after a
// failure later transfers can be given a new pool while the transfers still
// running finish on the old one, which closes its connections once they have.
// Touched on the worker thread only.
struct Pool {
  CURLSH* share = nullptr;
  Pool() : share(curl_share_init()) {
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    // Names are looked up anew too: the network may have changed under them.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Pool() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
};

class CurlSession final : public HttpSession, public std::enable_shared_from_this<CurlSession> {
 public:
  explicit CurlSession(SessionOptions options)
      : options_(std::move(options)),
        noProxy_(noProxyList(std::getenv("no_proxy"), std::getenv("NO_PROXY"))) {
    initCurlOnce();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw HttpTransportError("The HTTP client could not start");
    worker_ = std::thread([this] { run(); });
  }

  ~CurlSession() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    worker_.join();
    curl_multi_cleanup(multi_);
  }

  asio::awaitable<HttpAnswer> send(HttpRequest request) override {
    // No temporaries with destructors inside the co_await expression: g++ 12
    // can destroy such temporaries twice.
    const asio::any_io_executor fallback = co_await asio::this_coro::executor;
    auto initiation = [this](auto handler, HttpRequest req, asio::any_io_executor ex) {
      start(std::move(req), std::move(handler), ex);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Completion>(
        initiation, asio::use_awaitable, std::move(request), fallback);
  }

  void forgetConnections() override {
    {
      std::lock_guard lock(mutex_);
      forget_ = true;
    }
    curl_multi_wakeup(multi_);
  }

 private:
  struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string url;
    char errorText[CURL_ERROR_SIZE] = {};
    // The pool its connection comes from, while it runs.
    std::shared_ptr<Pool> pool;
    std::string requestBody;
    HttpAnswer answer;
    bool tooLarge = false;
    long status = 0;  // of the newest status line
    bool headOnly = false;
    std::optional<std::size_t> maxBody;
    std::size_t headerBytes = 0;
    bool headersTooLarge = false;
    // Delivers the result on the caller's executor; set once, called once.
    std::function<void(std::exception_ptr, HttpAnswer)> deliver;

    ~Transfer() {
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (headerList != nullptr) curl_slist_free_all(headerList);
    }
  };

  template <typename Handler>
  void start(HttpRequest request, Handler handler, const asio::any_io_executor& fallback) {
    auto transfer = std::make_shared<Transfer>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Shared so the completion can live in a copyable function; the work guard
    // keeps the caller's executor running until the answer is delivered.
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto executor = asio::get_associated_executor(*shared, fallback);
    transfer->deliver = [shared, work = asio::make_work_guard(executor)](
                            std::exception_ptr error, HttpAnswer answer) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [shared, work = std::move(work), error, answer = std::move(answer)]() mutable {
        auto handlerSlot = asio::get_associated_cancellation_slot(*shared);
        if (handlerSlot.is_connected()) handlerSlot.clear();
        work.reset();
        std::move (*shared)(error, std::move(answer));
      });
    };
    if (!configure(*transfer, request)) {
      finish(transfer,
             std::make_exception_ptr(HttpTransportError("The HTTP request could not be prepared")));
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), transfer](asio::cancellation_type) {
        if (auto self = weak.lock()) self->requestCancel(transfer);
      });
    }
    {
      std::lock_guard lock(mutex_);
      toAdd_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  bool configure(Transfer& t, const HttpRequest& request) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return false;
    CURL* e = t.easy;
    t.maxBody = options_.maxBodyBytes;
    if (request.maxBodyBytes && (!t.maxBody || *request.maxBodyBytes < *t.maxBody))
      t.maxBody = request.maxBodyBytes;
    t.url = request.url;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, t.url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR,
                                request.httpsOnly ? "https" : "http,https") == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy_.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepAliveIdleSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepAliveIntervalSeconds);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &CurlSession::onSocket);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, maxIdleSecondsForReuse);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
    if (options_.caFile) curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile->c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlSession::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlSession::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

    if (request.freshConnection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    if (request.method == "HEAD") {
      t.headOnly = true;
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body || request.method == "POST" || request.method == "PUT") {
      // Always give the body explicitly, so an empty one is never read from stdin.
      t.requestBody = request.body.value_or("");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.requestBody.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.requestBody.data());
    }
    for (const auto& [name, value] : request.headers) {
      const std::string line = name + ": " + value;
      t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    // No "100-continue" round trip before a body.
    t.headerList = curl_slist_append(t.headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    return ok;
  }

  // libcurl of this age cannot set the number of probes itself.
  static int onSocket(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAliveProbes, sizeof(keepAliveProbes));
    }
    return CURL_SOCKOPT_OK;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->maxBody && t->answer.body.size() + n > *t->maxBody) {
      t->tooLarge = true;
      return 0;  // ends the transfer
    }
    t->answer.body.append(data, n);
    return n;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Headers are outside input too; every block (after 1xx ones) counts.
    t->headerBytes += n;
    if (t->headerBytes > maxHeaderBytes) {
      t->headersTooLarge = true;
      return 0;  // ends the transfer
    }
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      t->answer.headers.clear();  // a new status line (after 1xx) starts a new header block
      t->status = statusOf(line);
    } else if (line == "\r\n" || line == "\n") {
      // The end of a header block: an announced length over the limit ends
      // the exchange before any of the body is read.
      if (t->maxBody && t->status >= 200 && !t->headOnly) {
        auto length = t->answer.header("content-length");
        if (length && !length->empty() &&
            length->find_first_not_of("0123456789") == std::string::npos &&
            (length->size() > 19 || std::stoull(*length) > *t->maxBody)) {
          t->tooLarge = true;
          return 0;
        }
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      t->answer.headers.emplace_back(std::move(name), trimmed(line.substr(colon + 1)));
    }
    return n;
  }

  // The status code of a status line ("HTTP/1.1 200 OK"), or 0.
  static long statusOf(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    long status = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') return 0;
      status = status * 10 + (line[i] - '0');
    }
    return status;
  }

  void requestCancel(const std::shared_ptr<Transfer>& transfer) {
    {
      std::lock_guard lock(mutex_);
      toCancel_.push_back(transfer);
    }
    curl_multi_wakeup(multi_);
  }

  // Runs on the worker thread only (or before the transfer is queued), once per transfer.
  static void finish(const std::shared_ptr<Transfer>& t, std::exception_ptr error) {
    auto deliver = std::move(t->deliver);
    t->deliver = nullptr;
    deliver(error, error ? HttpAnswer{} : std::move(t->answer));
  }

  static std::exception_ptr aborted() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  }

  // Later transfers get a new pool; this one closes its connections once the
  // transfers still running on it have ended.
  void retirePool() { pool_.reset(); }

  bool start(const std::shared_ptr<Transfer>& t) {
    if (!pool_) pool_ = std::make_shared<Pool>();
    if (pool_->share == nullptr) {
      pool_.reset();
      return false;
    }
    if (curl_easy_setopt(t->easy, CURLOPT_SHARE, pool_->share) != CURLE_OK) return false;
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
      curl_easy_setopt(t->easy, CURLOPT_SHARE, nullptr);
      return false;
    }
    t->pool = pool_;
    return true;
  }

  // Takes a transfer out of the multi handle. The easy handle goes here, on
  // the worker thread, since it leaves its pool as it goes.
  void release(const std::shared_ptr<Transfer>& t) {
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    t->pool.reset();
  }

  void run() {
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> adds;
      std::vector<std::shared_ptr<Transfer>> cancels;
      bool stopping = false;
      bool forget = false;
      {
        std::lock_guard lock(mutex_);
        adds.swap(toAdd_);
        cancels.swap(toCancel_);
        stopping = stopping_;
        forget = std::exchange(forget_, false);
      }
      // Before the adds: a request sent after the call to forget never
      // meets an earlier connection.
      if (forget) retirePool();
      for (auto& t : adds) {
        if (stopping || !start(t)) {
          finish(t, stopping ? aborted()
                             : std::make_exception_ptr(
                                   HttpTransportError("The HTTP request could not start")));
          continue;
        }
        active.emplace(t->easy, t);
      }
      for (auto& t : cancels) {
        auto it = t->easy ? active.find(t->easy) : active.end();
        if (it == active.end() || it->second != t) continue;  // already finished
        active.erase(it);
        release(t);
        finish(t, aborted());
      }
      if (stopping) {
        for (auto& [easy, t] : active) {
          release(t);
          finish(t, aborted());
        }
        active.clear();
        retirePool();
        return;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        auto t = it->second;
        const CURLcode result = msg->data.result;
        active.erase(it);
        complete(t, result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void complete(const std::shared_ptr<Transfer>& t, CURLcode result) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    long osErrno = 0;
    curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &osErrno);
    long connectStatus = 0;
    curl_easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    const bool transportFailed = result != CURLE_OK && !t->headersTooLarge && !t->tooLarge;
    // A failure on the current pool makes every connection in it suspect;
    // one on a pool already retired says nothing of the newer connections.
    if (transportFailed && t->pool == pool_) retirePool();
    release(t);
    if (t->headersTooLarge) {
      finish(t, std::make_exception_ptr(HttpTransportError("The answer's headers were too large")));
      return;
    }
    if (t->tooLarge) {
      finish(t, std::make_exception_ptr(HttpBodyTooLarge(t->status)));
      return;
    }
    if (result != CURLE_OK) {
      finish(t, std::make_exception_ptr(HttpTransportError(
                    curl_easy_strerror(result),
                    transportFault(result, osErrno, t->errorText, t->url, connectStatus,
                                   proxyFromEnvironment(t->url)))));
      return;
    }
    t->answer.status = status;
    finish(t, nullptr);
  }

  SessionOptions options_;
  const std::string noProxy_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Transfer>> toAdd_;
  std::vector<std::shared_ptr<Transfer>> toCancel_;
  bool stopping_ = false;
  bool forget_ = false;
  // The pool new transfers take their connections from (worker thread only).
  std::shared_ptr<Pool> pool_;
  std::thread worker_;
};

}  // namespace

std::shared_ptr<HttpSession> makeSession(SessionOptions options) {
  return std::make_shared<CurlSession>(std::move(options));
}

std::string noProxyList(const char* noProxyLower, const char* noProxyUpper) {
  // As libcurl reads its variables: an empty one counts as unset, so an
  // empty no_proxy leaves NO_PROXY to be read.
  const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
  const char* given = set(noProxyLower) ? noProxyLower : set(noProxyUpper) ? noProxyUpper : nullptr;
  const std::string listed = given != nullptr ? trimmed(given) : std::string();
  // "*" alone is libcurl's "never a proxy"; it means nothing inside a list.
  if (listed == "*") return listed;
  if (listed.empty()) return std::string(loopbackNames);
  return listed + "," + std::string(loopbackNames);
}

}  // namespace kelvane::host::foundation
