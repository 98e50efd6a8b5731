#pragma once

// The development service: a stand-in for the cloud service that a Kelvane
// host pairs with and serves. It listens on 127.0.0.1 only (plain HTTP, or
// HTTPS with a test certificate), speaks the studio-host API, can be scripted
// per endpoint, and records the requests it receives. Tests drive it through
// this class; a person drives it through the small admin API of the
// kelvane-dev-service program. It runs for hours under scripts/demo, so all
// it keeps is bounded: an answer is let go once the agent took it, and the
// record of requests keeps the newest ones, shedding old bulky bodies.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "host/foundation/boot_clock.h"
#include "test_certificate_authority.h"

namespace kelvane::testing {

// The calls the service answers, for scripts and for the request record.
enum class Endpoint {
  pairStart,  // POST /pair
  claim,      // POST /pair/{id}/claim
  token,      // POST /token
  hello,      // POST /hello
  poll,       // GET /requests?wait=N
  respond,    // POST /requests/{id}/response
  unpair,     // DELETE /host
  approve,    // the approval page (outside the API prefix)
  other,      // anything else (answered 404)
};

const char* endpointName(Endpoint e);

// One canned behaviour for the next request to an endpoint. Without a status,
// the request is handled normally after the delay.
struct Scripted {
  enum class Drop {
    none,
    beforeAnswer,  // close the connection without answering
    midBody,       // send the status line and headers, half the body, then close
  };

  std::optional<int> status;
  std::optional<std::string> body;  // sent as is (application/json)
  std::vector<std::pair<std::string, std::string>> headers;
  // A Date header this far from this machine's clock, taken when the answer
  // goes out: a service whose clock is off, however long the request took
  // to arrive.
  std::optional<std::chrono::milliseconds> dateOffset;
  std::chrono::milliseconds delay{0};
  Drop drop = Drop::none;

  // A status with the body {"code": code} (no body when code is empty).
  static Scripted answer(int status, const std::string& code = "");
  // A status with exactly this body.
  static Scripted raw(int status, std::string body);
  // A status with a body that is not JSON.
  static Scripted malformed(int status = 200);
  // Normal handling, after a delay.
  static Scripted delayed(std::chrono::milliseconds delay);
  // A redirect that a client must not follow.
  static Scripted redirect(int status, std::string location);
  static Scripted dropped(Drop how = Drop::beforeAnswer);
};

// One request as the service received it.
struct RecordedRequest {
  Endpoint endpoint = Endpoint::other;
  std::string method;
  std::string target;                               // path and query as sent
  std::string path;                                 // without the query
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  // A bulky body (a posted still or recording) of an older entry is let go;
  // `body` is then empty.
  bool bodyShed = false;

  std::optional<std::string> header(const std::string& lowerName) const;
};

struct DevServiceOptions {
  std::string address = "127.0.0.1";     // loopback only; anything else is refused
  uint16_t port = 0;                     // 0: the system picks
  std::optional<ServerCertificate> tls;  // HTTPS when set

  // Pairing: approve each pairing after this many pending claims (0: the first
  // claim succeeds); none: only an approval (page, admin call or approve()).
  std::optional<unsigned> autoApproveAfter;
  std::string robloxUserId = "1234567";       // the approving user
  std::chrono::seconds pairingLifetime{600};  // expiresAt
  int64_t claimInterval = 5;                  // the interval the host is told, seconds

  int64_t tokenLifetime = 3600;  // expires_in, seconds
  int64_t helloProtocol = 1;     // "protocol" of the hello answer
  std::optional<std::vector<std::string>> inputOrigins;
  std::optional<std::string> accountJson;  // "account" of the hello answer, JSON text

  // How long an empty long poll is held before 204 (capped by its ?wait=).
  std::chrono::milliseconds pollHold{25000};
  // How long a host may take to receive a poll answer that hands requests
  // over. One that has not taken it all by then is taken for gone, and the
  // requests go back to the head of the queue.
  std::chrono::milliseconds handOverLimit{15000};
  // A plain-HTTP admin listener on 127.0.0.1 for a person playing the agent
  // (the program sets it; tests call the methods below instead).
  std::optional<uint16_t> adminPort;
  // How far ahead an agent request's deadline lies unless one is given.
  std::chrono::seconds requestDeadline{120};

  // Wall clock for assertion lifetimes, token expiry, deadlines and pairing expiry.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // This machine's clock, for how long the service keeps what it holds.
  std::function<host::foundation::BootClock::time_point()> bootNow = [] {
    return host::foundation::BootClock::now();
  };

  // A host's answer is let go once the agent took it (the admin API's fetch
  // or waitForResponse). One nobody takes is kept this long after it came,
  // and a request its host took but did not answer this long past its
  // deadline. A request still queued at its deadline is dropped.
  std::chrono::milliseconds answerKeep{60000};
  // Beside that, at most this many requests are kept track of (queued, with
  // their host, or answered), and queued requests and answers of at most
  // this many bytes together: the oldest answers nobody took go first to
  // make room, and a request that still finds none is refused.
  std::size_t trackedLimit = 10000;
  std::size_t heldBytesLimit = 512u << 20;
  // The ids of this many requests let go (taken, kept past their while,
  // or dropped) are remembered, so fetching one says it is gone.
  std::size_t goneLimit = 4096;
  // The record of requests keeps the newest this many entries, and bulky
  // bodies (over 4 KiB) of at most this many bytes beside the newest one:
  // older bulky bodies are shed. count() still counts every request.
  std::size_t recordLimit = 2048;
  std::size_t recordBodyBytes = 2u << 20;

  // Only the program sets this: method, target and status of each request go
  // here (never headers or bodies).
  std::function<void(const std::string&)> accessLog;
};

struct PairingInfo {
  std::string pairingId;
  std::string userCode;
  std::string name;
  std::string publicKey;
  bool approved = false;
  bool claimed = false;
};

struct HostInfo {
  std::string hostId;
  std::string name;
  std::string publicKey;
  std::string controlToken;
  std::string robloxUserId;
  bool removed = false;
  std::optional<std::string> lastHello;  // body of the last accepted hello
};

// What the agent asks of a host. The service gives it an id and a deadline
// and signs it with the pairing's control token.
struct AgentRequest {
  std::string method = "GET";
  std::string path = "/v1/";
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;      // base64 text, sent as is
  std::optional<std::string> deadline;  // ISO-8601; default now + requestDeadline
  std::optional<std::string> id;        // default: a fresh random id
};

class DevServiceError : public core::Error {
 public:
  using core::Error::Error;
};

class DevService {
 public:
  // Binds and starts serving at once on its own thread. Throws DevServiceError
  // ("bind_failed", "not_loopback", "tls_setup_failed").
  explicit DevService(DevServiceOptions options = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  uint16_t port() const;
  uint16_t adminPort() const;  // 0 without an admin listener
  // "http://127.0.0.1:<port>" or "https://...": what a host is configured with.
  std::string origin() const;

  // Stops listening and ends every connection. Idempotent.
  void stop();

  // Scripts: queued per endpoint, used one per request, in order.
  void script(Endpoint endpoint, Scripted behaviour);
  void clearScripts();

  // The record of the newest requests received (see recordLimit), in
  // arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  // Every request received to that endpoint, also those the record let go.
  std::size_t count(Endpoint endpoint) const;

  // Waits until predicate holds (checked at each change of the service), at
  // most timeout. Returns whether it held.
  bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& predicate) const;
  bool waitForCount(Endpoint endpoint, std::size_t n, std::chrono::milliseconds timeout) const;

  // Pairings.
  std::vector<PairingInfo> pairings() const;
  // Approves the pairing with this user code (dashes and case ignored).
  bool approve(const std::string& userCode);

  // Hosts.
  std::vector<HostInfo> hosts() const;
  std::optional<HostInfo> host(const std::string& hostId) const;
  // Registers a paired host directly, as if its pairing had just been
  // claimed, for tests that start from a paired host. publicKey is the
  // host's base64url Ed25519 public key.
  HostInfo addHost(const std::string& publicKey, const std::string& name = "Test Computer");
  // The service removes the host: its later calls are refused with host_revoked.
  bool revoke(const std::string& hostId);

  // The agent's side of the tunnel. Returns the request's id; throws
  // DevServiceError "unknown_host" for a host it does not know, and
  // "queue_full" when the bounds leave no room for it.
  std::string enqueue(const std::string& hostId, const AgentRequest& request);
  // Queues a poll entry exactly as given (JSON text), unsigned and unchecked,
  // for tests of how a host treats malformed or foreign entries.
  void enqueueRaw(const std::string& hostId, const std::string& entryJson);
  // The host's answer to a request (the TunnelResponse JSON as posted), once
  // it came and while it is kept; looking leaves it there.
  std::optional<std::string> response(const std::string& requestId) const;
  // Waits for the answer and takes it, as the agent's fetch does: the
  // service lets it go.
  std::optional<std::string> waitForResponse(const std::string& requestId,
                                             std::chrono::milliseconds timeout);
  // How many requests the service keeps track of (their host, their answer
  // while kept), and the bytes of the answers and of the queued requests it
  // holds.
  std::size_t tracked() const;
  std::size_t answerBytes() const;
  std::size_t queuedBytes() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvane::testing
