#pragma once

// Inside of DevService: one io_context on one thread serves every connection;
// the service's state sits behind one mutex so tests may read it from their
// own threads. Only the io thread touches sockets and timers.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "dev_service.h"

namespace kelvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using HttpRequest = http::request<http::string_body>;

// What a handler decided to send back.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  Scripted::Drop drop = Scripted::Drop::none;
  // An empty long poll of this host, to be held and then looked at again.
  std::optional<std::string> holdFor;
  std::chrono::milliseconds hold{0};
};

Answer codeAnswer(int status, const std::string& code);

class DevService::Impl {
 public:
  explicit Impl(DevServiceOptions options);
  ~Impl();

  void stop();

  DevServiceOptions options_;
  std::string origin_;
  uint16_t port_ = 0;
  uint16_t adminPort_ = 0;

  // State, behind mutex_.
  struct Pairing {
    PairingInfo info;
    std::chrono::system_clock::time_point expires;
    unsigned pendingClaims = 0;
  };
  struct Host {
    HostInfo info;
    std::deque<std::string> queue;                           // poll entries, JSON text
    std::set<std::string> outstanding;                       // delivered, not yet answered
    std::vector<std::weak_ptr<asio::steady_timer>> waiters;  // held polls
  };
  struct Token {
    std::string hostId;
    std::chrono::system_clock::time_point until;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 0;  // bumped at every change waiters may look for
  std::map<Endpoint, std::deque<Scripted>> scripts_;
  std::vector<RecordedRequest> record_;
  std::map<std::string, Pairing> pairings_;
  std::map<std::string, Host> hosts_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, std::int64_t> seenJti_;      // jti -> its expiry, seconds
  std::map<std::string, std::string> responses_;     // request id -> TunnelResponse JSON
  std::map<std::string, std::string> requestHosts_;  // request id -> the host it was queued for

  // Call with mutex_ held.
  void changedLocked();
  // Wakes this host's held polls. Call with mutex_ held.
  void wakeLocked(Host& host);
  std::string enqueueLocked(Host& host, const AgentRequest& request);
  bool approveLocked(const std::string& userCode);
  HostInfo addHostLocked(const std::string& publicKey, const std::string& name,
                         const std::string& robloxUserId);

  // Endpoint handlers (service_api.cc); each takes mutex_ itself.
  static Endpoint classify(const std::string& method, const std::string& path);
  Answer handleService(Endpoint endpoint, const HttpRequest& request, const std::string& path,
                       const std::string& query);
  Answer pollAgain(const std::string& hostId);
  // Up to 16 queued entries (200), or 204 when none. Call with mutex_ held.
  Answer pollAnswerLocked(Host& host);
  // The admin API (admin_api.cc).
  asio::awaitable<Answer> handleAdmin(const HttpRequest& request, std::string path,
                                      std::string query);

 private:
  // Connection handling (dev_service.cc).
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, bool admin);
  asio::awaitable<void> serveTls(asio::ip::tcp::socket socket);
  asio::awaitable<void> servePlain(asio::ip::tcp::socket socket, bool admin);
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, bool admin);
  asio::awaitable<Answer> answer(const HttpRequest& request, bool admin);

  std::optional<asio::io_context> ioc_;
  std::optional<asio::ssl::context> tls_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::optional<asio::ip::tcp::acceptor> adminAcceptor_;
  std::thread thread_;
  bool stopped_ = false;
};

// Helpers shared by the handlers.
std::string randomId(std::size_t bytes);
std::optional<std::string> queryParameter(const std::string& query, std::string_view name);

}  // namespace kelvane::testing
