#include "dev_service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "core/json.h"
#include "dev_service_test_support.h"
#include "host/foundation/credentials.h"
#include "host/service/service_contract.h"
#include "host/service/tunnel_records.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;
using core::JSON;
using foundation = host::foundation::Ed25519PrivateKey;
using support::call;
using support::signAssertion;
namespace contract = host::service::StudioHostContract;

const std::string api(contract::api);

AgentRequest agent(std::string method, std::string path,
                   std::optional<std::string> body = std::nullopt) {
  AgentRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}
constexpr auto bounded = 5000ms;

// A service on a clock the test moves by hand.
struct Fixture : ::testing::Test {
  std::atomic<std::int64_t> clock{1'700'000'000};
  foundation key = foundation::generate();

  DevServiceOptions options() {
    DevServiceOptions o;
    o.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load()));
    };
    o.pollHold = 50ms;
    return o;
  }

  std::string tokenFor(DevService& service, const HostInfo& host) {
    auto reply = call(service.port(), "POST", api + "/token",
                      JSON{{"grant_type", contract::jwtBearerGrant},
                           {"assertion", signAssertion(key, std::string(contract::tokenAudience),
                                                       host.hostId, clock)}}
                          .encoded());
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no answer");
    return *JSON::parse(reply->body)["access_token"]->asString();
  }

  std::map<std::string, std::string> bearer(const std::string& token) {
    return {{"authorization", "Bearer " + token}};
  }

  std::string helloBody() {
    return JSON{
        {"protocol", 1},
        {"version", "1.0"},
        {"capabilities", JSON::array({"templates"})},
        {"studio", JSON{{"available", true}, {"robloxUserId", nullptr}, {"signedOut", false}}}}
        .encoded();
  }
};

TEST_F(Fixture, PairsByDeviceCodeAndServesTheTunnelEndToEnd) {
  auto o = options();
  o.inputOrigins = std::vector<std::string>{"https://assets.example"};
  DevService service(o);
  const auto port = service.port();
  // The host's own identity and assertions, as the pairing flow makes them.
  auto credentials = host::foundation::Credentials::make(service.origin());
  auto now = o.now();

  auto start = call(port, "POST", api + "/pair",
                    JSON{{"name", "Desk"},
                         {"platform", "macos"},
                         {"protocol", 1},
                         {"publicKey", credentials.publicKey},
                         {"version", "1.0"}}
                        .encoded());
  ASSERT_TRUE(start && start->status == 200);
  host::service::PairStartOutput pairing{*JSON::parse(start->body)["pairingId"]->asString(),
                                         *JSON::parse(start->body)["userCode"]->asString(),
                                         *JSON::parse(start->body)["verificationUrl"]->asString(),
                                         *JSON::parse(start->body)["expiresAt"]->asString(),
                                         *JSON::parse(start->body)["interval"]->asInt()};
  EXPECT_TRUE(pairing.isValid());
  EXPECT_EQ(pairing.verificationUrl, service.origin() + "/approve?code=" + pairing.userCode);

  auto claim = [&] {
    return call(
        port, "POST", api + "/pair/" + pairing.pairingId + "/claim",
        JSON{{"assertion", credentials.assertion(contract::claimAudience, pairing.pairingId, now)}}
            .encoded());
  };
  EXPECT_EQ(claim()->status, 202);
  // The approval page is what the user opens; it takes the code by form.
  auto page = call(port, "GET", "/approve?code=" + pairing.userCode);
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_NE(page->body.find(pairing.userCode), std::string::npos);
  EXPECT_EQ(call(port, "POST", "/approve",
                 "code=" + pairing.userCode.substr(0, 4) + "-" + pairing.userCode.substr(4),
                 {{"content-type", "application/x-www-form-urlencoded"}})
                ->status,
            200);
  auto claimed = claim();
  ASSERT_EQ(claimed->status, 200);
  auto claimJson = JSON::parse(claimed->body);
  host::service::PairClaimOutput paired{*claimJson["hostId"]->asString(),
                                        *claimJson["controlToken"]->asString(),
                                        *claimJson["robloxUserId"]->asString()};
  EXPECT_TRUE(paired.isValid());
  EXPECT_EQ(claim()->status, 410) << "a claimed pairing is gone";

  auto tokenReply =
      call(port, "POST", api + "/token",
           JSON{{"assertion", credentials.assertion(contract::tokenAudience, paired.hostId, now)},
                {"grant_type", contract::jwtBearerGrant}}
               .encoded());
  ASSERT_EQ(tokenReply->status, 200);
  std::string token = *JSON::parse(tokenReply->body)["access_token"]->asString();
  auto hello = call(port, "POST", api + "/hello", helloBody(), bearer(token));
  ASSERT_EQ(hello->status, 200);
  JSON expectedHello{{"hostId", paired.hostId},
                     {"inputOrigins", JSON::array({"https://assets.example"})},
                     {"protocol", 1}};
  EXPECT_EQ(JSON::parse(hello->body), expectedHello);
  EXPECT_EQ(service.host(paired.hostId)->lastHello, helloBody());

  // Empty queue: held for the (short) hold, then 204.
  EXPECT_EQ(call(port, "GET", api + "/requests?wait=25", "", bearer(token))->status, 204);

  std::string id = service.enqueue(paired.hostId, agent("POST", "/v1/places?x=1", "e30="));
  auto poll = call(port, "GET", api + "/requests?wait=25", "", bearer(token));
  ASSERT_EQ(poll->status, 200);
  auto requests = *JSON::parse(poll->body)["requests"]->asArray();
  ASSERT_EQ(requests.size(), 1u);
  const JSON& entry = requests[0];
  host::service::TunnelRequest tunnel{*entry["id"]->asString(),   *entry["method"]->asString(),
                                      *entry["path"]->asString(), {},
                                      *entry["body"]->asString(), *entry["deadline"]->asString()};
  for (const auto& [k, v] : *entry["headers"]->asObject()) tunnel.headers[k] = *v.asString();
  EXPECT_EQ(tunnel.id, id);
  EXPECT_TRUE(tunnel.isValid());
  EXPECT_EQ(tunnel.deadline, "2023-11-14T22:15:20.000Z") << "now + 120 s on the service's clock";
  // The signature verifies with the pairing's control token over the signing input.
  auto mac =
      host::foundation::hmacSha256(paired.controlToken, contract::tunnelSigningInput(tunnel));
  EXPECT_EQ(tunnel.header(contract::tunnelSignatureHeader), core::Base64URL::encode(mac));

  std::string answer =
      JSON{{"body", nullptr}, {"headers", JSON::object()}, {"status", 204}}.encoded();
  EXPECT_EQ(
      call(port, "POST", api + "/requests/" + id + "/response", answer, bearer(token))->status,
      204);
  EXPECT_EQ(service.waitForResponse(id, bounded), answer);
  EXPECT_EQ(
      call(port, "POST", api + "/requests/" + id + "/response", answer, bearer(token))->status, 410)
      << "a request is answered once";

  EXPECT_EQ(call(port, "DELETE", api + "/host", "", bearer(token))->status, 204);
  auto after = call(port, "POST", api + "/hello", helloBody(), bearer(token));
  EXPECT_EQ(after->status, 403);
  EXPECT_EQ(after->body, R"({"code":"host_revoked"})");
}

TEST_F(Fixture, RefusesUnsoundAssertions) {
  DevService service(options());
  auto host = service.addHost(support::publicKeyText(key));
  const std::string aud(contract::tokenAudience);
  auto other = foundation::generate();
  const std::int64_t now = clock;
  const std::string replayed = signAssertion(key, aud, host.hostId, now);
  struct Case {
    const char* what;
    std::string assertion;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"sound", signAssertion(key, aud, host.hostId, now), 200, nullptr},
      {"first use", replayed, 200, nullptr},
      {"replayed jti", replayed, 403, "assertion_replayed"},
      {"claim audience", signAssertion(key, std::string(contract::claimAudience), host.hostId, now),
       403, "invalid_assertion"},
      {"other subject", signAssertion(key, aud, "host_someoneelse", now), 403, "invalid_assertion"},
      {"other key", signAssertion(other, aud, host.hostId, now), 403, "invalid_assertion"},
      {"expired", signAssertion(key, aud, host.hostId, now - 121), 403, "invalid_assertion"},
      {"lives too long", signAssertion(key, aud, host.hostId, now, 301), 403, "invalid_assertion"},
      {"longest allowed", signAssertion(key, aud, host.hostId, now, 300), 200, nullptr},
      {"issued in the future", signAssertion(key, aud, host.hostId, now + 600), 403,
       "invalid_assertion"},
      {"overflowing claims", signAssertion(key, aud, host.hostId, INT64_MIN, INT64_MAX), 403,
       "invalid_assertion"},
      {"not a token", "abc.def", 403, "invalid_assertion"},
  };
  for (const auto& c : cases) {
    auto reply =
        call(service.port(), "POST", api + "/token",
             JSON{{"assertion", c.assertion}, {"grant_type", contract::jwtBearerGrant}}.encoded());
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    if (c.code) {
      EXPECT_EQ(reply->body, std::string(R"({"code":")") + c.code + "\"}") << c.what;
    }
  }
  auto wrongGrant = call(
      service.port(), "POST", api + "/token",
      JSON{{"assertion", signAssertion(key, aud, host.hostId, now)}, {"grant_type", "password"}}
          .encoded());
  EXPECT_EQ(wrongGrant->status, 400);
}

TEST_F(Fixture, BearerTokensExpireOnTheServiceClock) {
  auto o = options();
  o.tokenLifetime = 60;
  DevService service(o);
  auto host = service.addHost(support::publicKeyText(key));
  std::string token = tokenFor(service, host);
  EXPECT_EQ(call(service.port(), "POST", api + "/hello", helloBody(), bearer(token))->status, 200);
  clock += 60;
  EXPECT_EQ(call(service.port(), "POST", api + "/hello", helloBody(), bearer(token))->status, 401);
  EXPECT_EQ(call(service.port(), "POST", api + "/hello", helloBody(), bearer("made-up"))->status,
            401);
  EXPECT_EQ(call(service.port(), "POST", api + "/hello", helloBody())->status, 401);
  EXPECT_EQ(service.count(Endpoint::hello), 4u);
  EXPECT_EQ(service.count(Endpoint::token), 1u);
}

TEST_F(Fixture, AutoApprovesAfterTheGivenNumberOfPendingClaims) {
  auto o = options();
  o.autoApproveAfter = 2;
  DevService service(o);
  auto start = call(service.port(), "POST", api + "/pair",
                    JSON{{"name", "Desk"},
                         {"platform", "macos"},
                         {"protocol", 1},
                         {"publicKey", support::publicKeyText(key)},
                         {"version", "1.0"}}
                        .encoded());
  std::string id = *JSON::parse(start->body)["pairingId"]->asString();
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    statuses.push_back(
        call(
            service.port(), "POST", api + "/pair/" + id + "/claim",
            JSON{{"assertion", signAssertion(key, std::string(contract::claimAudience), id, clock)}}
                .encoded())
            ->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{202, 202, 200}));
  clock += 601;
  EXPECT_EQ(call(service.port(), "POST", api + "/pair/" + id + "/claim", "{}")->status, 410);
}

TEST_F(Fixture, ScriptedBehavioursAreUsedOnceEachInOrder) {
  DevService service(options());
  struct Case {
    const char* what;
    Scripted script;
    std::optional<int> status;  // none: the exchange fails
    std::string body;
  };
  const Case cases[] = {
      {"status and code", Scripted::answer(503, "rate_limited"), 503, R"({"code":"rate_limited"})"},
      {"raw body", Scripted::raw(404, "not json"), 404, "not json"},
      {"malformed", Scripted::malformed(), 200, "{\"requests\": [ not json"},
      {"redirect", Scripted::redirect(302, "https://elsewhere.example/"), 302, ""},
      {"dropped", Scripted::dropped(), std::nullopt, ""},
      {"cut mid-body", Scripted::dropped(Scripted::Drop::midBody), std::nullopt, ""},
      {"delayed, then normal", Scripted::delayed(30ms), 400, R"({"code":"invalid_request"})"},
  };
  for (const auto& c : cases) service.script(Endpoint::pairStart, c.script);
  for (const auto& c : cases) {
    auto reply = call(service.port(), "POST", api + "/pair", "{}");
    ASSERT_EQ(reply.has_value(), c.status.has_value()) << c.what;
    if (!reply) continue;
    EXPECT_EQ(reply->status, *c.status) << c.what;
    EXPECT_EQ(reply->body, c.body) << c.what;
    // Every answer is dated on the service's clock, as HTTP servers do.
    EXPECT_EQ(reply->headers["date"], "Tue, 14 Nov 2023 22:13:20 GMT") << c.what;
    if (c.status == 302) {
      EXPECT_EQ(reply->headers["location"], "https://elsewhere.example/");
    }
  }
  // Scripts queue per endpoint; another endpoint is untouched.
  service.script(Endpoint::hello, Scripted::answer(500));
  EXPECT_EQ(call(service.port(), "POST", api + "/pair", "{}")->status, 400);
  EXPECT_EQ(call(service.port(), "POST", api + "/hello", "{}")->status, 500);
  EXPECT_EQ(call(service.port(), "POST", api + "/hello", "{}")->status, 401);

  auto recorded = service.requests(Endpoint::pairStart);
  ASSERT_EQ(recorded.size(), std::size(cases) + 1);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, api + "/pair");
  EXPECT_EQ(recorded[0].body, "{}");
  EXPECT_EQ(recorded[0].header("content-length"), "2");
}

TEST_F(Fixture, HeldPollWakesForANewRequestAndCarriesAtMostSixteen) {
  auto o = options();
  o.pollHold = 20s;  // the poll must end by the wake-up, long before this
  DevService service(o);
  auto host = service.addHost(support::publicKeyText(key));
  std::string token = tokenFor(service, host);

  auto held = std::async(std::launch::async, [&] {
    return call(service.port(), "GET", api + "/requests?wait=25", "", bearer(token));
  });
  ASSERT_TRUE(service.waitForCount(Endpoint::poll, 1, bounded));
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 17; ++i)
    service.enqueue(host.hostId, agent("GET", "/v1/n" + std::to_string(i)));
  auto first = held.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  ASSERT_TRUE(first && first->status == 200);
  auto firstCount = JSON::parse(first->body)["requests"]->asArray()->size();
  auto second = call(service.port(), "GET", api + "/requests?wait=25", "", bearer(token));
  ASSERT_EQ(second->status, 200);
  EXPECT_EQ(firstCount + JSON::parse(second->body)["requests"]->asArray()->size(), 17u);
  EXPECT_LE(firstCount, 16u);

  // A raw entry is passed on exactly as queued.
  service.enqueueRaw(host.hostId, R"({"id":"x"})");
  EXPECT_EQ(call(service.port(), "GET", api + "/requests?wait=0", "", bearer(token))->body,
            R"({"requests":[{"id":"x"}]})");
  // A revoked host's held poll ends with host_revoked.
  auto revoked = std::async(std::launch::async, [&] {
    return call(service.port(), "GET", api + "/requests?wait=25", "", bearer(token));
  });
  ASSERT_TRUE(service.waitForCount(Endpoint::poll, 4, bounded));
  service.revoke(host.hostId);
  EXPECT_EQ(revoked.get()->status, 403);
}

// A GET on a connection of its own, which the test hangs up on as a killed
// caller's kernel does.
class RawGet {
 public:
  // receiveBuffer: a small one keeps a large answer from fitting.
  RawGet(uint16_t port, const std::string& target, const std::string& headers = "",
         int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~RawGet() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawGet(const RawGet&) = delete;
  RawGet& operator=(const RawGet&) = delete;

  // Whether the answer began to arrive within `limit`; none of it is read.
  bool answerBegun(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    char first = 0;
    return ::poll(&ready, 1, static_cast<int>(limit.count())) > 0 &&
           ::recv(fd_, &first, 1, MSG_PEEK) == 1;
  }

  // Closed (FIN), or reset (RST, as a close with bytes unread sends).
  void hangUp(bool reset) {
    if (reset) {
      linger now{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A host's poll on a connection of its own.
struct RawPoll : RawGet {
  RawPoll(uint16_t port, const std::string& token, int wait, int receiveBuffer = 0)
      : RawGet(port, api + "/requests?wait=" + std::to_string(wait),
               "Authorization: Bearer " + token + "\r\n", receiveBuffer) {}
};

// The service's access log, for what it did with a request that got no answer.
struct AccessLog {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<std::string> lines;

  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      added.notify_all();
    };
  }
  bool waitFor(const std::string& ending, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return added.wait_for(lock, limit, [&] {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.ends_with(ending); });
    });
  }
};

// The ids of a poll answer's entries, in order. Found in the text, since a
// parse of megabytes of body in a debug build takes seconds: the service
// writes entries with sorted keys and no spaces, and ids need no escapes.
std::vector<std::string> idsOf(const support::Reply& poll) {
  std::vector<std::string> ids;
  constexpr std::string_view key = R"("id":")";
  for (auto at = poll.body.find(key); at != std::string::npos; at = poll.body.find(key, at)) {
    at += key.size();
    ids.push_back(poll.body.substr(at, poll.body.find('"', at) - at));
  }
  return ids;
}

// A host killed while its poll is held: its kernel closes the connection, or
// resets it. The poll is dropped at once, and the next request goes to the
// poll of the host started after it.
TEST_F(Fixture, AHeldPollWhoseCallerHungUpIsDroppedAndTakesNothing) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    AccessLog log;
    auto o = options();
    o.pollHold = 20s;  // no hold ends by itself within the test
    o.accessLog = log.sink();
    DevService service(o);
    auto host = service.addHost(support::publicKeyText(key));
    std::string token = tokenFor(service, host);

    RawPoll dead(service.port(), token, 25);
    ASSERT_TRUE(service.waitForCount(Endpoint::poll, 1, bounded));
    dead.hangUp(reset);
    EXPECT_TRUE(log.waitFor("?wait=25 dropped", bounded)) << "the dead poll is still held";

    auto live = std::async(std::launch::async, [&] {
      return call(service.port(), "GET", api + "/requests?wait=25", "", bearer(token));
    });
    ASSERT_TRUE(service.waitForCount(Endpoint::poll, 2, bounded));
    std::string id = service.enqueue(host.hostId, agent("GET", "/v1/profiles"));
    auto got = live.get();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200) << "the request went to the dead poll";
    EXPECT_EQ(idsOf(*got), std::vector<std::string>{id});
  }
}

// More bytes than the kernel buffers between the service and a caller that
// reads nothing, so writing them waits on that caller.
std::size_t moreThanBuffered() {
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, initial = 0, most = 4u << 20;
  limits >> least >> initial >> most;
  return most + (1u << 20);
}

// The two ways a caller fails to take a large answer: it hangs up while the
// answer is written, or reads none of it until the hand-over's limit ends it.
struct FailedTake {
  const char* what;
  bool hangUp;
  std::chrono::milliseconds limit;
};
constexpr FailedTake failedTakes[] = {{"reset while written", true, 20s},
                                      {"never read", false, 300ms}};

// A host that died while its answer was being written, or that takes none of
// it, got nothing: the entries go back to the head of the queue, before one
// queued meanwhile, and the next poll (held while the write was pending) gets
// all three in order.
TEST_F(Fixture, EntriesWhoseHandOverFailedGoBackToTheHeadOfTheQueue) {
  for (const FailedTake& c : failedTakes) {
    SCOPED_TRACE(c.what);
    auto o = options();
    o.pollHold = 20s;
    o.handOverLimit = c.limit;
    DevService service(o);
    auto host = service.addHost(support::publicKeyText(key));
    std::string token = tokenFor(service, host);

    const std::string first = service.enqueue(
        host.hostId, agent("POST", "/v1/big", std::string(moreThanBuffered(), 'A')));
    const std::string second = service.enqueue(host.hostId, agent("GET", "/v1/second"));
    RawPoll dying(service.port(), token, 0, 4096);
    ASSERT_TRUE(dying.answerBegun(bounded));
    const std::string third = service.enqueue(host.hostId, agent("GET", "/v1/third"));
    auto next = std::async(std::launch::async, [&] {
      return call(service.port(), "GET", api + "/requests?wait=25", "", bearer(token));
    });
    ASSERT_TRUE(service.waitForCount(Endpoint::poll, 2, bounded));
    if (c.hangUp) dying.hangUp(true);

    auto got = next.get();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200);
    EXPECT_EQ(idsOf(*got), (std::vector<std::string>{first, second, third}));
    // Handed over again, each is still answered once.
    const std::string answer =
        JSON{{"body", nullptr}, {"headers", JSON::object()}, {"status", 200}}.encoded();
    const std::string respond = api + "/requests/" + first + "/response";
    EXPECT_EQ(call(service.port(), "POST", respond, answer, bearer(token))->status, 204);
    EXPECT_EQ(call(service.port(), "POST", respond, answer, bearer(token))->status, 410);
  }
}

TEST_F(Fixture, AdminApiPlaysTheAgent) {
  auto o = options();
  o.adminPort = 0;
  DevService service(o);
  ASSERT_NE(service.adminPort(), 0);
  auto host = service.addHost(support::publicKeyText(key));
  std::string token = tokenFor(service, host);

  auto hosts = call(service.adminPort(), "GET", "/admin/hosts");
  ASSERT_EQ(hosts->status, 200);
  EXPECT_EQ(hosts->body.find(host.controlToken), std::string::npos)
      << "the control token never leaves";

  auto queued = call(service.adminPort(), "POST", "/admin/hosts/" + host.hostId + "/requests",
                     R"({"method":"POST","path":"/v1/echo","json":{"a":1}})");
  ASSERT_EQ(queued->status, 201);
  std::string id = *JSON::parse(queued->body)["id"]->asString();
  auto poll = call(service.port(), "GET", api + "/requests?wait=1", "", bearer(token));
  auto entry = (*JSON::parse(poll->body)["requests"]->asArray())[0];
  EXPECT_EQ(*entry["body"]->asString(), "eyJhIjoxfQ==");
  EXPECT_EQ(*(*entry["headers"])["content-type"]->asString(), "application/json");

  EXPECT_EQ(call(service.adminPort(), "GET", "/admin/requests/" + id + "/response")->status, 404);
  auto waiting = std::async(std::launch::async, [&] {
    return call(service.adminPort(), "GET", "/admin/requests/" + id + "/response?wait=4");
  });
  std::string answer = R"({"body":null,"headers":{},"status":200})";
  EXPECT_EQ(
      call(service.port(), "POST", api + "/requests/" + id + "/response", answer, bearer(token))
          ->status,
      204);
  auto got = waiting.get();
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(got->body, answer);
  EXPECT_EQ(call(service.adminPort(), "POST", "/admin/hosts/nobody/requests", "{}")->status, 404);

  // A host removed meanwhile never answers: a wait for it ends at once (the
  // call gives up after 5 s, far short of the 60 asked), and nothing more is
  // queued for it.
  queued = call(service.adminPort(), "POST", "/admin/hosts/" + host.hostId + "/requests",
                R"({"path":"/v1/profiles"})");
  ASSERT_EQ(queued->status, 201);
  id = *JSON::parse(queued->body)["id"]->asString();
  waiting = std::async(std::launch::async, [&] {
    return call(service.adminPort(), "GET", "/admin/requests/" + id + "/response?wait=60");
  });
  ASSERT_TRUE(service.revoke(host.hostId));
  auto ended = waiting.get();
  ASSERT_TRUE(ended) << "the wait held on";
  EXPECT_EQ(ended->status, 410);
  queued = call(service.adminPort(), "POST", "/admin/hosts/" + host.hostId + "/requests",
                R"({"path":"/v1/profiles"})");
  EXPECT_EQ(queued->status, 410);

  // The live view page offers through the same admin calls.
  auto viewer = call(service.adminPort(), "GET", "/viewer?host=" + host.hostId + "&session=s");
  ASSERT_EQ(viewer->status, 200);
  EXPECT_EQ(viewer->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(viewer->body.find("/viewport/rtc"), std::string::npos);
  EXPECT_EQ(viewer->body.find("innerHTML"), std::string::npos) << "the host's text is never markup";
}

// What the demo's agent does for hours: queue a request, the host takes
// it and posts a bulky answer (a still), the agent fetches the answer.
struct Bounds : Fixture {
  std::atomic<std::int64_t> bootMs{0};

  DevServiceOptions options() {
    auto o = Fixture::options();
    o.adminPort = 0;
    o.bootNow = [this] {
      return host::foundation::BootClock::time_point(std::chrono::milliseconds(bootMs.load()));
    };
    return o;
  }
  // The host's answer to each request, `bytes` of base64 each, after one poll.
  static void answerAll(DevService& service, const std::string& token,
                        const std::vector<std::string>& ids, std::size_t bytes) {
    auto poll = call(service.port(), "GET", api + "/requests?wait=0", "",
                     {{"authorization", "Bearer " + token}});
    ASSERT_TRUE(poll && poll->status == 200);
    ASSERT_EQ(JSON::parse(poll->body)["requests"]->asArray()->size(), ids.size());
    for (const auto& id : ids) {
      const std::string still = JSON{
          {"body", std::string(bytes, 'A')},
          {"headers", JSON::object()},
          {"status", 200}}.encoded();
      ASSERT_EQ(call(service.port(), "POST", api + "/requests/" + id + "/response", still,
                     {{"authorization", "Bearer " + token}})
                    ->status,
                204);
    }
  }
  static std::optional<support::Reply> fetch(DevService& service, const std::string& id) {
    return call(service.adminPort(), "GET", "/admin/requests/" + id + "/response");
  }
};

// An answer is handed out once and then let go, by the admin API as by
// waitForResponse; one nobody takes stays for its keep and then goes, also
// while no request comes; so do requests never answered, a keep past their
// deadline.
TEST_F(Bounds, AnAnswerIsLetGoOnceTakenAndAnUntakenOneAfterItsKeep) {
  auto o = options();
  o.answerKeep = 400ms;  // the idle sweep runs often; what expires follows bootMs
  DevService service(o);
  auto host = service.addHost(support::publicKeyText(key));
  const std::string token = tokenFor(service, host);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(service.enqueue(host.hostId, agent("GET", "/v1/still")));
  answerAll(service, token, ids, 50'000);
  ASSERT_EQ(service.tracked(), 3u);

  auto taken = fetch(service, ids[0]);
  ASSERT_TRUE(taken && taken->status == 200);
  EXPECT_EQ(fetch(service, ids[0])->status, 410) << "given once";
  EXPECT_TRUE(service.waitForResponse(ids[1], bounded));
  EXPECT_FALSE(service.response(ids[1]));
  EXPECT_EQ(service.tracked(), 1u);
  EXPECT_LT(service.answerBytes(), 60'000u);

  // Kept its while, sweeps passing; then let go with nothing else coming.
  bootMs += 399;
  EXPECT_FALSE(service.waitUntil(300ms, [&] { return !service.response(ids[2]); }));
  bootMs += 1;
  EXPECT_TRUE(service.waitUntil(bounded, [&] { return service.tracked() == 0; }));
  EXPECT_EQ(service.answerBytes(), 0u);

  // Taken by the host, never answered: its host is known (a removed one
  // ends the wait) until the keep past its deadline (120 s on the service's
  // clock); an answer after that is refused as late.
  const auto unanswered = service.enqueue(host.hostId, agent("GET", "/v1/slow"));
  ASSERT_EQ(call(service.port(), "GET", api + "/requests?wait=0", "", bearer(token))->status, 200);
  bootMs += 120'000;
  EXPECT_FALSE(service.waitUntil(300ms, [&] { return service.tracked() == 0; }));
  bootMs += 400;
  EXPECT_TRUE(service.waitUntil(bounded, [&] { return service.tracked() == 0; }));
  EXPECT_EQ(call(service.port(), "POST", api + "/requests/" + unanswered + "/response",
                 R"({"body":null,"headers":{},"status":200})", bearer(token))
                ->status,
            410);

  // However its answer went, a fetch says it will never come, where a
  // person fetching by hand would otherwise wait in vain; an id the service
  // never gave is not found.
  const std::pair<std::string, std::string> gone[] = {{ids[0], "response_taken"},
                                                      {ids[1], "response_taken"},
                                                      {ids[2], "response_gone"},
                                                      {unanswered, "request_expired"}};
  for (const auto& [id, code] : gone) {
    auto reply = fetch(service, id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 410) << code;
    EXPECT_EQ(reply->body, (JSON{{"code", code}}.encoded()));
  }
  EXPECT_EQ(fetch(service, "never-given")->status, 404);
}

// Many stills, each fetched once: nothing grows with their number. The
// request record keeps its newest entries, sheds old bulky bodies and keeps
// small ones and the counts; untaken answers past the limits go oldest first.
TEST_F(Bounds, EveryTableStaysBoundedOverManyStills) {
  auto o = options();
  o.recordLimit = 40;
  o.recordBodyBytes = 100'000;
  o.trackedLimit = 8;
  o.heldBytesLimit = 5 * 20'100;
  DevService service(o);
  auto host = service.addHost(support::publicKeyText(key));
  const std::string token = tokenFor(service, host);
  for (int round = 0; round < 20; ++round) {
    if (round == 18) {
      ASSERT_EQ(call(service.port(), "POST", api + "/hello", helloBody(), bearer(token))->status,
                200);
    }
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i)
      ids.push_back(service.enqueue(host.hostId, agent("GET", "/v1/still")));
    answerAll(service, token, ids, 20'000);
    for (const auto& id : ids) ASSERT_EQ(fetch(service, id)->status, 200);
  }
  // Each is let go once its write is done, which may end after the fetch read it.
  EXPECT_TRUE(service.waitUntil(bounded, [&] { return service.tracked() == 0; }));
  EXPECT_EQ(service.answerBytes(), 0u);
  EXPECT_EQ(service.count(Endpoint::respond), 100u);
  const auto record = service.requests();
  EXPECT_EQ(record.size(), 40u);
  std::size_t kept = 0;
  for (const auto& r : record) kept += r.body.size();
  EXPECT_LE(kept, 100'000u + 20'100u);
  EXPECT_EQ(record.back().endpoint, Endpoint::respond);
  EXPECT_FALSE(record.back().bodyShed);
  EXPECT_TRUE(JSON::tryParse(record.back().body)) << "the newest body is whole";
  EXPECT_TRUE(record.front().bodyShed && record.front().body.empty());

  // A small body stays while bulky ones after it are shed.
  const auto hellos = service.requests(Endpoint::hello);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos.front().body, helloBody());

  // Untaken answers beyond the limits: the oldest go first.
  std::vector<std::string> ids;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> batch;
    for (int i = 0; i < 4; ++i)
      batch.push_back(service.enqueue(host.hostId, agent("GET", "/v1/still")));
    answerAll(service, token, batch, 20'000);
    ids.insert(ids.end(), batch.begin(), batch.end());
  }
  EXPECT_LE(service.tracked(), 8u);
  EXPECT_LE(service.answerBytes(), 5u * 20'100);
  EXPECT_FALSE(service.response(ids.front()));
  EXPECT_TRUE(service.response(ids.back()));
}

// What the agent queues for a host that does not poll counts in the same
// bounds as the answers nobody took: those go first to make room, and past
// that a request is refused with a clear status. A request still queued at
// its deadline, which its host would refuse, is dropped, and room comes back.
TEST_F(Bounds, RequestsQueuedForAHostThatDoesNotPollCountInTheBounds) {
  struct Case {
    const char* what;
    std::size_t bodyBytes;
    std::size_t taken;  // requests the bounds hold
  };
  for (const Case c : {Case{"by their bytes", 20'000, 4}, Case{"by their number", 10, 6}}) {
    SCOPED_TRACE(c.what);
    auto o = options();
    o.answerKeep = 400ms;  // the idle sweep runs often; what expires follows bootMs
    o.trackedLimit = 6;
    o.heldBytesLimit = 100'000;
    DevService service(o);
    auto host = service.addHost(support::publicKeyText(key));
    const std::string token = tokenFor(service, host);
    const auto untaken = service.enqueue(host.hostId, agent("GET", "/v1/still"));
    answerAll(service, token, {untaken}, 20'000);

    // The host polls no more.
    const std::string request =
        JSON{{"method", "POST"}, {"path", "/v1/echo"}, {"body", std::string(c.bodyBytes, 'A')}}
            .encoded();
    const std::string queue = "/admin/hosts/" + host.hostId + "/requests";
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.taken; ++i) {
      auto queued = call(service.adminPort(), "POST", queue, request);
      ASSERT_TRUE(queued && queued->status == 201) << i;
      ids.push_back(*JSON::parse(queued->body)["id"]->asString());
    }
    auto refused = call(service.adminPort(), "POST", queue, request);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, (JSON{{"code", "queue_full"}}.encoded()));
    try {
      service.enqueue(host.hostId, agent("POST", "/v1/echo", std::string(c.bodyBytes, 'A')));
      ADD_FAILURE() << "queued past the bounds";
    } catch (const DevServiceError& e) {
      EXPECT_EQ(e.code(), "queue_full");
    }
    EXPECT_EQ(fetch(service, untaken)->status, 410) << "the untaken answer made room first";
    EXPECT_EQ(service.tracked(), c.taken);
    EXPECT_LE(service.queuedBytes() + service.answerBytes(), o.heldBytesLimit);

    // Their deadline is 120 s on the service's clock.
    bootMs += 119'999;
    EXPECT_FALSE(service.waitUntil(300ms, [&] { return service.tracked() == 0; }));
    bootMs += 1;
    EXPECT_TRUE(service.waitUntil(bounded, [&] { return service.tracked() == 0; }));
    EXPECT_EQ(service.queuedBytes(), 0u);
    EXPECT_EQ(fetch(service, ids.back())->status, 410);
    EXPECT_EQ(call(service.port(), "GET", api + "/requests?wait=0", "", bearer(token))->status,
              204);
    EXPECT_EQ(call(service.adminPort(), "POST", queue, request)->status, 201);
  }
}

// The agent's fetch of an answer fails while it is written (the caller hung
// up, or reads none of it): the answer is kept, and the next fetch, which
// waited meanwhile, gets it whole. Given once, it is then gone.
TEST_F(Bounds, AnAnswerWhoseHandOutFailedIsKeptForTheNextFetch) {
  for (const FailedTake& c : failedTakes) {
    SCOPED_TRACE(c.what);
    auto o = options();
    o.handOverLimit = c.limit;
    DevService service(o);
    auto host = service.addHost(support::publicKeyText(key));
    const std::string token = tokenFor(service, host);
    const auto id = service.enqueue(host.hostId, agent("GET", "/v1/still"));
    answerAll(service, token, {id}, moreThanBuffered());
    const std::string target = "/admin/requests/" + id + "/response";

    RawGet dying(service.adminPort(), target, "", 4096);
    ASSERT_TRUE(dying.answerBegun(bounded));
    auto next = std::async(std::launch::async,
                           [&] { return call(service.adminPort(), "GET", target + "?wait=30"); });
    if (c.hangUp) dying.hangUp(true);
    auto got = next.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body.size(), service.requests(Endpoint::respond).back().body.size());
    EXPECT_EQ(fetch(service, id)->status, 410);
  }
}

TEST(DevServiceOptions, RefusesANonLoopbackAddress) {
  DevServiceOptions o;
  o.address = "0.0.0.0";
  try {
    DevService service(o);
    FAIL() << "listened on every interface";
  } catch (const DevServiceError& e) {
    EXPECT_EQ(e.code(), "not_loopback");
  }
}

}  // namespace
}  // namespace kelvane::testing
