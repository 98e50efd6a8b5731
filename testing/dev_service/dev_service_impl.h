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

// A poll entry as queued: its JSON text, and its id when it has one.
struct QueuedEntry {
  std::string json;
  std::optional<std::string> id;
};

// What a handler decided to send back.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  Scripted::Drop drop = Scripted::Drop::none;
  // A long poll of this host: its entries are taken only once the caller is
  // known to be still there, after holding it this long while none wait.
  std::optional<std::string> pollOf;
  std::chrono::milliseconds hold{0};
  // The poll entries this answer hands over, in queue order, and their
  // host: settled once the answer is written or could not be.
  std::string deliveredTo;
  std::vector<QueuedEntry> delivered;
  // The request whose host's answer this hands to the agent: let go once
  // written, kept for another fetch when it could not be.
  std::optional<std::string> handsOut;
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
    std::deque<QueuedEntry> queue;                           // poll entries
    std::set<std::string> outstanding;                       // delivered, not yet answered
    std::vector<std::weak_ptr<asio::steady_timer>> waiters;  // held polls
    // An answer with entries is being written. Other polls take nothing
    // until it is settled, so entries that go back to the queue keep their
    // place before those queued after them.
    bool handingOver = false;
  };
  struct Token {
    std::string hostId;
    std::chrono::system_clock::time_point until;
  };
  // An agent's request: the host it went to, for telling a waiting agent
  // that host was removed, and the host's answer until the agent takes it.
  struct Tracked {
    enum class Stage {
      queued,      // in its host's queue
      handedOver,  // in a poll answer being written to its host
      withHost,    // its host has it and has not answered yet
      answered,    // the host's answer waits for the agent
      handedOut,   // the answer is being written to the agent
    };
    std::string hostId;
    Stage stage = Stage::queued;
    std::optional<std::string> answer;  // the TunnelResponse JSON as posted
    // Its deadline: a request still queued then is dropped, as its host
    // would refuse it.
    host::foundation::BootClock::time_point deadline;
    // Let go then, unless it is being written.
    host::foundation::BootClock::time_point until;
    std::uint64_t order = 0;  // when it was queued
  };
  // Why a request is no longer tracked, which a fetch of its answer is told.
  enum class Gone { taken, letGo, expired };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 0;  // bumped at every change waiters may look for
  std::map<Endpoint, std::deque<Scripted>> scripts_;
  std::deque<RecordedRequest> record_;
  // The entries of record_ whose bulky bodies are still kept, oldest first,
  // and those bodies' bytes.
  std::deque<RecordedRequest*> bulky_;
  std::size_t bulkyBytes_ = 0;
  std::map<Endpoint, std::size_t> counts_;  // every request received
  std::map<std::string, Pairing> pairings_;
  std::map<std::string, Host> hosts_;
  std::map<std::string, Token> tokens_;
  std::map<std::string, std::int64_t> seenJti_;        // jti -> its expiry, seconds
  std::map<std::string, Tracked> tracked_;             // by request id
  std::map<std::uint64_t, std::string> trackedOrder_;  // request ids, oldest first
  std::uint64_t nextOrder_ = 0;
  std::size_t answerBytes_ = 0;
  std::size_t queuedBytes_ = 0;  // of entries queued or being handed over
  // The newest requests let go, by id, so a fetch of one is told it will
  // never be answered; their order, oldest first.
  std::map<std::string, Gone> gone_;
  std::deque<std::map<std::string, Gone>::iterator> goneOrder_;

  // Call with mutex_ held.
  void changedLocked();
  // Wakes this host's held polls. Call with mutex_ held.
  void wakeLocked(Host& host);
  // The request's id, or none when the bounds leave no room for it.
  std::optional<std::string> enqueueLocked(Host& host, const AgentRequest& request);
  // Puts an entry at the back of its host's queue, its bytes counted until
  // its host received it.
  void queueLocked(Host& host, QueuedEntry entry);
  // Keeps the newest requests in the record, shedding older bulky bodies.
  // Call with mutex_ held.
  void recordLocked(RecordedRequest request);
  // Starts or renews the tracking of a request until `until`. Call with
  // mutex_ held.
  Tracked& trackLocked(const std::string& requestId, const std::string& hostId,
                       host::foundation::BootClock::time_point until);
  void setAnswerLocked(const std::string& requestId, const std::string& hostId, std::string answer);
  // The answer, let go as the agent takes it. Call with mutex_ held.
  std::optional<std::string> takeAnswerLocked(const std::string& requestId);
  // After the write of an answer to the agent: let go once written.
  void settleHandOut(const std::string& requestId, bool written);
  // Lets go of what outlived its keep and what is past the bounds; whether
  // anything went. Call with mutex_ held.
  bool sweepLocked();
  // Lets go of the oldest answers for the agent until `count` more requests
  // and `bytes` more fit the bounds; whether they fit. Requests not yet
  // answered are never let go for room. Call with mutex_ held.
  bool roomLocked(std::size_t count, std::size_t bytes);
  void forgetLocked(std::map<std::string, Tracked>::iterator it, Gone why);
  bool approveLocked(const std::string& userCode);
  HostInfo addHostLocked(const std::string& publicKey, const std::string& name,
                         const std::string& robloxUserId);

  // Endpoint handlers (service_api.cc); each takes mutex_ itself.
  static Endpoint classify(const std::string& method, const std::string& path);
  Answer handleService(Endpoint endpoint, const HttpRequest& request, const std::string& path,
                       const std::string& query);
  Answer pollAnswer(const std::string& hostId);
  // Up to 16 queued entries (200), or 204 when none or while another
  // hand-over is being written. Call with mutex_ held.
  Answer pollAnswerLocked(Host& host);
  // After the write of an answer that handed entries over: entries nobody
  // received go back to the head of their host's queue.
  void settleHandOver(const Answer& a, bool written);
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
  asio::awaitable<Answer> answer(const HttpRequest& request, bool admin,
                                 asio::ip::tcp::socket& socket);
  // Holds an empty poll until an entry comes for its host, the hold ends, or
  // the caller hangs up.
  asio::awaitable<void> holdPoll(const std::string& hostId, std::chrono::milliseconds hold,
                                 asio::ip::tcp::socket& socket);
  // Lets go of answers nobody took, also while no request comes.
  asio::awaitable<void> sweepLoop();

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
// A poll entry given as JSON text, with its id if it has one.
QueuedEntry queuedEntry(std::string json);

}  // namespace kelvane::testing
