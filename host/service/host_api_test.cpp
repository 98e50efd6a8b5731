/*
 * Tests HostApi against DevService, an in-process service with scripted answers and a hand-moved
 * clock, and against two hand-made sessions. run drives one call on the fixture's io_context with
 * a 10-second bound, and errorOf pulls out the HostApiError it throws. HostApiTest pairs a host
 * with the service before each test so authorised calls can fetch tokens. The cases cover address
 * checks, error mapping, pairing, status handling of the paired calls, the hello body, poll
 * contents and caps, token caching, timeouts against cancellation, forgetting connections, and TLS
 * verification.
 */
#include "host/service/host_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <future>

#include "core/base64url.h"
#include "dev_service.h"
#include "host/foundation/cancelled.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelvane::testing::DevService;
using kelvane::testing::DevServiceOptions;
using kelvane::testing::Endpoint;
using kelvane::testing::Scripted;

namespace kelvane::host::service {
namespace {}  // namespace

// Found by argument-dependent lookup, so googletest prints a HostApiError by its description when
// an EXPECT_EQ on errors fails.
void PrintTo(const HostApiError& e, std::ostream* out) { *out << e.description(); }

namespace {

// Runs one call to its end on a fresh io_context, bounded in time.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> call) {
  // The promise carries the value or the exception from the completion handler back to the test.
  std::promise<T> result;
  auto future = result.get_future();
  // For a void call the handler gets no value, so the pack is empty and the constexpr branch sets
  // an empty value.
  asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, auto... value) {
    if (e) {
      result.set_exception(e);
    } else if constexpr (std::is_void_v<T>) {
      result.set_value();
    } else {
      result.set_value(std::move(value)...);
    }
  });
  // An io_context that ran out of work stays stopped until restarted, and each test runs several
  // calls on the same one.
  io.restart();
  io.run_for(10s);
  // A call still running after 10 s fails the test instead of hanging it.
  if (future.wait_for(0s) != std::future_status::ready)
    throw std::runtime_error("call did not finish");
  return future.get();
}

// Exceptions of other types propagate to the test unchanged.
template <typename T>
HostApiError errorOf(asio::io_context& io, asio::awaitable<T> call) {
  try {
    run(io, std::move(call));
  } catch (const HostApiError& e) {
    return e;
  }
  ADD_FAILURE() << "no HostApiError";
  // The sentinel ("none", -1) matches no real error, so the caller's EXPECT_EQ fails as well.
  return HostApiError("none", -1);
}

// A wall clock tests move by hand.
struct ManualClock {
  // Shared so every WallClock handed out by clock() sees each later advance, the service's and the
  // client's alike.
  std::shared_ptr<std::chrono::system_clock::time_point> at =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  foundation::WallClock clock() const {
    return [at = at] { return *at; };
  }
  void advance(std::chrono::seconds by) const { *at += by; }
};

class HostApiTest : public ::testing::Test {
 protected:
  void start(DevServiceOptions options = {}) {
    // Service and client read the same manual clock, so token ends and assertion times move
    // together when a test advances it.
    options.now = clock.clock();
    // Empty polls return after 50 ms instead of the full wait.
    options.pollHold = 50ms;
    service = std::make_unique<DevService>(std::move(options));
    credentials.emplace(foundation::Credentials::make(service->origin()));
    const auto host = service->addHost(credentials->publicKey);
    // The pairing is registered with the service first, then recorded in the credentials with an
    // end far in the future, so token requests are accepted.
    credentials->paired = foundation::Credentials::Paired{
        host.hostId, host.controlToken, host.robloxUserId, "2030-01-01T00:00:00.000Z"};
    api = makeApi();
  }
  std::unique_ptr<HostApi> makeApi(HostApi::Options options = {},
                                   std::shared_ptr<foundation::HttpSession> session = nullptr) {
    // Every client built here reads the manual clock, whatever options a test passes.
    options.now = clock.clock();
    return std::make_unique<HostApi>(io.get_executor(), service->origin(), "1.2.3",
                                     std::move(session), options);
  }
  HelloStudio studio() const { return HelloStudio{true, std::nullopt, false, std::nullopt}; }

  asio::io_context io;
  ManualClock clock;
  std::unique_ptr<DevService> service;
  std::optional<foundation::Credentials> credentials;
  std::unique_ptr<HostApi> api;
};

TEST(HostApiAddressTest, BaseAddressAndRefusals) {
  asio::io_context io;
  auto session = foundation::makeSession();
  struct Case {
    std::string server;
    std::string base;  // empty: refused with `code`
    std::string code;
  };
  const std::vector<Case> cases = {
      {"https://svc.example:8443/some/path?q=1#frag", "https://svc.example:8443/api/studio-host/v1",
       ""},
      {"https://user:pw@svc.example/x", "https://svc.example/api/studio-host/v1", ""},
      {"https://svc.example", "https://svc.example/api/studio-host/v1", ""},
      {"http://localhost", "http://localhost/api/studio-host/v1", ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/studio-host/v1", ""},
      {"http://[::1]:9", "http://[::1]:9/api/studio-host/v1", ""},
      {"http://svc.example", "", "insecure_server"},
      {"ftp://10.0.0.1", "", "insecure_server"},
      {"svc.example", "", "invalid_server"},
      {"", "", "invalid_server"},
      {"https://", "", "invalid_server"},
  };
  // A refusal of a case expected to work fails through the check that its base is empty; an
  // accepted case must match its base exactly.
  for (const auto& c : cases) {
    try {
      HostApi api(io.get_executor(), c.server, "9.9", session);
      EXPECT_EQ(api.base(), c.base) << c.server;
      EXPECT_EQ(api.userAgent(), "kelvane-studio-host/9.9");
    } catch (const HostApiError& e) {
      EXPECT_EQ(e.code(), c.code) << c.server;
      EXPECT_EQ(e.status(), 0);
      EXPECT_TRUE(c.base.empty()) << c.server;
    }
  }
  // CR LF, a bare newline and a tab are all refused, so no extra header can ride in on the
  // user-agent.
  for (const char* version : {"1.0\r\nx-injected: 1", "1.0\n", "1\t0"}) {
    try {
      HostApi api(io.get_executor(), "https://svc.example", version, session);
      ADD_FAILURE() << "accepted a version with a control character";
    } catch (const HostApiError& e) {
      EXPECT_EQ(e, HostApiError("invalid_version", 0));
    }
  }
}

TEST(HostApiAddressTest, ErrorValuesAndEscaping) {
  struct Case {
    std::int64_t status;
    std::string body;
    std::string code;
    bool transient;
  };
  // A known code keeps its word at any status, and transience follows the status alone: 503 and
  // 429 are transient while 403 and 404 are not, whatever the code.
  const std::vector<Case> cases = {
      {503, R"({"code":"rate_limited"})", "rate_limited", true},
      {404, "not json", "unexpected", false},
      {409, R"({"code":"some_new_word"})", "unexpected", false},
      {429, R"({"code":"invalid_request"})", "invalid_request", true},
      {400, R"({"code":42})", "unexpected", false},
      {403, R"(["code"])", "unexpected", false},
      {403, R"({"code":"invalid_assertion"})", "invalid_assertion", false},
      {500, "", "unexpected", true},
  };
  for (const auto& c : cases) {
    const auto e = HostApi::serverError(c.status, c.body);
    EXPECT_EQ(e, HostApiError(c.code, c.status)) << c.body;
    EXPECT_EQ(e.isTransient(), c.transient) << c.body;
  }
  EXPECT_STREQ(HostApiError("unexpected", 500).description(), "Kelvane answered 500 unexpected");
  EXPECT_TRUE(HostApiError("network", 0).isTransient());
  EXPECT_EQ(HostApi::escapePathComponent("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(HostApi::escapePathComponent("a/b c?\xc3\xa9"), "a%2Fb%20c%3F%C3%A9");
}

TEST_F(HostApiTest, PairingCalls) {
  DevServiceOptions options;
  // With approval after one claim, the first claim reads pending and the second paired.
  options.autoApproveAfter = 1;
  start(options);
  auto fresh = foundation::Credentials::make(service->origin());
  const auto started = run(io, api->pairStart(fresh.publicKey, "My Computer", "1.2.3"));
  EXPECT_TRUE(started.isValid());
  const auto sent = core::JSON::parse(service->requests(Endpoint::pairStart).at(0).body);
  EXPECT_EQ(sent, (core::JSON{{"protocol", 1},
                              {"publicKey", fresh.publicKey},
                              {"name", "My Computer"},
                              {"platform", "macos"},
                              {"version", "1.2.3"}}));
  // Pairing requests carry no authorization header.
  EXPECT_EQ(service->requests(Endpoint::pairStart).at(0).header("authorization"), std::nullopt);

  EXPECT_EQ(run(io, api->claim(fresh, started.pairingId)), ClaimResult::pending());
  const auto claimed = run(io, api->claim(fresh, started.pairingId));
  ASSERT_EQ(claimed.kind, ClaimResult::Kind::paired);
  EXPECT_TRUE(claimed.paired->isValid());

  // A 410 ends the claim as gone, not as an error.
  service->script(Endpoint::claim, Scripted::answer(410, "pairing_gone"));
  EXPECT_EQ(run(io, api->claim(fresh, started.pairingId)), ClaimResult::gone());
  // A 200 whose record fails its check is "invalid_response" with status 200.
  service->script(
      Endpoint::claim,
      Scripted::raw(200,
                    R"({"hostId":"host_1234","controlToken":"0123456789","robloxUserId":"1"})"));
  EXPECT_EQ(errorOf(io, api->claim(fresh, started.pairingId)),
            HostApiError("invalid_response", 200));
  // No clock is configured here, so the refused assertion is only returned as the error.
  service->script(Endpoint::claim, Scripted::answer(403, "invalid_assertion"));
  EXPECT_EQ(errorOf(io, api->claim(fresh, started.pairingId)),
            HostApiError("invalid_assertion", 403));
  service->script(Endpoint::pairStart, Scripted::raw(200, R"({"pairingId":"short"})"));
  EXPECT_EQ(errorOf(io, api->pairStart(fresh.publicKey, "n", "v")),
            HostApiError("invalid_response", 200));
}

TEST_F(HostApiTest, StatusHandlingOfPairedCalls) {
  start();
  using Call = std::function<asio::awaitable<void>(HostApi&, const foundation::Credentials&)>;
  // No temporaries inside co_await: g++ 12 mishandles some of them there.
  const Call respond = [](HostApi& a, const foundation::Credentials& c) -> asio::awaitable<void> {
    auto call = a.respond(c, "req_00000001", TunnelResponse::json(200, core::JSON{{"ok", true}}));
    co_await std::move(call);
  };
  const Call unpair = [](HostApi& a, const foundation::Credentials& c) { return a.unpair(c); };
  const Call hello = [this](HostApi& a, const foundation::Credentials& c) -> asio::awaitable<void> {
    auto call = a.hello(c, "1.2.3", {}, studio());
    co_await std::move(call);
  };
  const Call poll = [](HostApi& a, const foundation::Credentials& c) -> asio::awaitable<void> {
    auto call = a.poll(c);
    co_await std::move(call);
  };
  struct Case {
    const char* name;
    Endpoint endpoint;
    Call call;
    Scripted answer;
    std::optional<HostApiError> error;  // none: the call succeeds
  };
  // The cases run in order on one client; each scripted answer is consumed by the call that
  // follows it.
  const std::vector<Case> cases = {
      {"respond 410", Endpoint::respond, respond, Scripted::answer(410, "request_gone"),
       std::nullopt},
      {"respond 204", Endpoint::respond, respond, Scripted::raw(204, ""), std::nullopt},
      {"respond 200", Endpoint::respond, respond, Scripted::raw(200, "{}"),
       HostApiError("unexpected", 200)},
      {"unpair 200", Endpoint::unpair, unpair, Scripted::raw(200, "{}"),
       HostApiError("unexpected", 200)},
      {"unpair 204", Endpoint::unpair, unpair, Scripted::raw(204, ""), std::nullopt},
      {"unpair revoked", Endpoint::unpair, unpair, Scripted::answer(403, "host_revoked"),
       HostApiError("host_revoked", 403)},
      {"hello failing its check", Endpoint::hello, hello,
       Scripted::raw(200, R"({"hostId":"h","protocol":0})"), HostApiError("invalid_response", 200)},
      {"hello with 9 origins", Endpoint::hello, hello,
       Scripted::raw(
           200,
           R"({"hostId":"h","protocol":1,"inputOrigins":["a","b","c","d","e","f","g","h","i"]})"),
       HostApiError("invalid_response", 200)},
      {"hello with malformed account", Endpoint::hello, hello,
       Scripted::raw(200, R"({"hostId":"h","protocol":1,"account":{"studio":{"iconUrl":"x"}}})"),
       HostApiError("invalid_response", 200)},
      {"hello protocol unsupported", Endpoint::hello, hello,
       Scripted::answer(426, "protocol_unsupported"), HostApiError("protocol_unsupported", 426)},
      {"poll 204 with a body", Endpoint::poll, poll, Scripted::raw(204, "garbage"), std::nullopt},
      {"poll not a poll", Endpoint::poll, poll, Scripted::raw(200, R"({"requests":[{"id":1}]})"),
       HostApiError("invalid_response", 200)},
      {"redirect", Endpoint::hello, hello, Scripted::redirect(302, "/elsewhere"),
       HostApiError("network", 0)},
      // A poll's connection is its own: one closed before any answer is a
      // failure the host loop paces, never re-sent by the client at once.
      {"poll connection closed before an answer", Endpoint::poll, poll, Scripted::dropped(),
       HostApiError("network", 0)},
      {"connection cut mid-body", Endpoint::poll, poll, Scripted::dropped(Scripted::Drop::midBody),
       HostApiError("network", 0)},
      {"rate limited", Endpoint::poll, poll, Scripted::answer(503, "rate_limited"),
       HostApiError("rate_limited", 503)},
      {"not JSON", Endpoint::poll, poll, Scripted::malformed(404), HostApiError("unexpected", 404)},
  };
  // Scripts are cleared only after a success.
  for (const auto& c : cases) {
    service->script(c.endpoint, c.answer);
    try {
      run(io, c.call(*api, *credentials));
      EXPECT_FALSE(c.error) << c.name << ": succeeded";
      service->clearScripts();
    } catch (const HostApiError& e) {
      ASSERT_TRUE(c.error) << c.name << ": " << e.description();
      EXPECT_EQ(e, *c.error) << c.name << ": " << e.description();
    }
  }
}

TEST_F(HostApiTest, HelloSendsReportAndReadsAnswer) {
  DevServiceOptions options;
  options.inputOrigins = std::vector<std::string>{"https://cdn.example"};
  options.accountJson = R"({"handle":"maker","studio":{"name":"Pinned"}})";
  start(options);
  const auto answer = run(io, api->hello(*credentials, "1.2.3", {}, studio()));
  EXPECT_EQ(answer.protocol, 1);
  EXPECT_EQ(answer.inputOrigins, std::vector<std::string>{"https://cdn.example"});
  ASSERT_TRUE(answer.account);
  EXPECT_EQ(answer.account->who(), "@maker");

  // The request is read back from the service as it arrived, headers included.
  const auto request = service->requests(Endpoint::hello).at(0);
  // With no user id and no issue, robloxUserId is sent as null and "issue" is left out entirely.
  EXPECT_EQ(core::JSON::parse(request.body),
            (core::JSON{{"protocol", 1},
                        {"version", "1.2.3"},
                        {"capabilities", core::JSON::array()},
                        {"studio", core::JSON{{"available", true},
                                              {"robloxUserId", nullptr},
                                              {"signedOut", false}}}}));
  EXPECT_EQ(request.header("user-agent"), "kelvane-studio-host/1.2.3");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_TRUE(request.header("authorization").value_or("").starts_with("Bearer "));

  // The second hello shows capabilities as their words in order, and an issue present in the
  // report.
  run(io, api->hello(*credentials, "1.2.3",
                     {StudioHostCapability::templates, StudioHostCapability::streamRtc},
                     HelloStudio{true, "42", true, core::StudioIssue::mcpOff}));
  EXPECT_EQ(core::JSON::parse(service->requests(Endpoint::hello).at(1).body),
            (core::JSON{{"protocol", 1},
                        {"version", "1.2.3"},
                        {"capabilities", core::JSON::array({"templates", "stream_rtc"})},
                        {"studio", core::JSON{{"available", true},
                                              {"robloxUserId", "42"},
                                              {"signedOut", true},
                                              {"issue", "mcp_off"}}}}));
}

TEST_F(HostApiTest, PollKeepsValidRequestsAndRefusesOversizedAnswers) {
  start();
  const auto& hostId = credentials->paired->hostId;
  // Of the three queued requests the second has a malformed id and deadline; the poll keeps the
  // first and third in order.
  const auto first =
      service->enqueue(hostId, {"GET", "/v1/places", {}, std::nullopt, std::nullopt, std::nullopt});
  service->enqueueRaw(
      hostId, R"({"id":"bad.id!","method":"GET","path":"/v1/","headers":{},"deadline":"x"})");
  const auto third = service->enqueue(
      hostId, {"POST", "/v1/work", {{"Idempotency-Key", "k"}}, "e30=", std::nullopt, std::nullopt});
  const auto requests = run(io, api->poll(*credentials));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, first);
  EXPECT_EQ(requests[1].id, third);
  EXPECT_EQ(requests[1].header("idempotency-key"), "k");
  // The poll's target shows the wait the client asks for.
  EXPECT_EQ(service->requests(Endpoint::poll).at(0).target, "/api/studio-host/v1/requests?wait=25");

  // pollOf builds a poll answer of n requests that each pass the check, so only their count
  // differs between the two answers.
  auto pollOf = [](int n) {
    core::JSON::Array list;
    for (int i = 0; i < n; ++i) {
      list.push_back(
          TunnelRequest{"req_" + std::to_string(10000 + i), "GET", "/v1/", {}, std::nullopt, "d"}
              .toJSON());
    }
    return core::JSON{{"requests", core::JSON(std::move(list))}}.encoded();
  };
  // 16 requests are accepted while 17 are refused whole, as "invalid_response", not trimmed.
  service->script(Endpoint::poll, Scripted::raw(200, pollOf(16)));
  EXPECT_EQ(run(io, api->poll(*credentials)).size(), 16u);
  service->script(Endpoint::poll, Scripted::raw(200, pollOf(17)));
  EXPECT_EQ(errorOf(io, api->poll(*credentials)), HostApiError("invalid_response", 200));

  // An answer posted back reaches the service as the record's JSON.
  run(io, api->respond(*credentials, first, TunnelResponse::json(200, std::nullopt)));
  // The service stores the posted answer as its JSON with keys in sorted order and a null body.
  EXPECT_EQ(service->waitForResponse(first, 2s), R"({"body":null,"headers":{},"status":200})");
}

TEST_F(HostApiTest, AnswersOverTheirCallsCapAreNetworkFailures) {
  start();
  HostApi::Options options;
  options.maxAnswerBytes = 300;
  options.maxPollAnswerBytes = 2000;
  api = makeApi(options);
  // A valid answer padded with trailing spaces to exactly `size` bytes.
  auto padded = [](std::string json, std::size_t size) {
    json.resize(size, ' ');
    return json;
  };
  const std::string hello = R"({"hostId":"h","protocol":1})";
  const std::string poll =
      core::JSON{
          {"requests",
           core::JSON::array(
               {TunnelRequest{"req_00000001", "GET", "/v1/", {}, std::nullopt, "d"}.toJSON()})}}
          .encoded();
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::string body;
    bool fits;
  };
  // The caps are inclusive: a body of exactly the cap is accepted, one byte more is "network" with
  // status 0.
  const std::vector<Case> cases = {
      {"hello at its cap", Endpoint::hello, padded(hello, 300), true},
      {"hello one byte over", Endpoint::hello, padded(hello, 301), false},
      {"poll at its cap", Endpoint::poll, padded(poll, 2000), true},
      {"poll one byte over", Endpoint::poll, padded(poll, 2001), false},
  };
  for (const auto& c : cases) {
    service->script(c.endpoint, Scripted::raw(200, c.body));
    try {
      if (c.endpoint == Endpoint::hello) {
        EXPECT_EQ(run(io, api->hello(*credentials, "1.2.3", {}, studio())).protocol, 1) << c.name;
      } else {
        EXPECT_EQ(run(io, api->poll(*credentials)).size(), 1u) << c.name;
      }
      EXPECT_TRUE(c.fits) << c.name << ": accepted";
    } catch (const HostApiError& e) {
      EXPECT_FALSE(c.fits) << c.name << ": " << e.description();
      EXPECT_EQ(e, HostApiError("network", 0)) << c.name;
    }
    service->clearScripts();
  }
}

TEST_F(HostApiTest, TokenIsReusedWhileValidAndRefetchedAfter401) {
  start();
  auto hello = [&] { run(io, api->hello(*credentials, "1.2.3", {}, studio())); };
  // Two hellos in a row share one token.
  hello();
  hello();
  EXPECT_EQ(service->count(Endpoint::token), 1u);
  // With the 60-second margin, an hour's token fetched at t is still reused at t+3539 s.
  clock.advance(3539s);
  hello();
  EXPECT_EQ(service->count(Endpoint::token), 1u);
  // At t+3541 s the margin has been reached, so a second token is fetched.
  clock.advance(2s);  // inside the last minute of the hour
  hello();
  EXPECT_EQ(service->count(Endpoint::token), 2u);

  // 401 then 200: one forced fetch, the same body sent again.
  service->script(Endpoint::hello, Scripted::answer(401, "unauthorized"));
  hello();
  EXPECT_EQ(service->count(Endpoint::token), 3u);
  const auto hellos = service->requests(Endpoint::hello);
  EXPECT_EQ(hellos[hellos.size() - 1].body, hellos[hellos.size() - 2].body);
  EXPECT_NE(hellos[hellos.size() - 1].header("authorization"),
            hellos[hellos.size() - 2].header("authorization"));

  // 401 twice from an empty cache: exactly two fetches, the second answer's error.
  api = makeApi();
  service->script(Endpoint::poll, Scripted::answer(401, "unauthorized"));
  service->script(Endpoint::poll, Scripted::answer(401, "unauthorized"));
  EXPECT_EQ(errorOf(io, api->poll(*credentials)), HostApiError("unauthorized", 401));
  EXPECT_EQ(service->count(Endpoint::token), 5u);

  // A refused token answer (here the forced one after a 401) leaves the cache as it was.
  service->script(Endpoint::hello, Scripted::answer(401, "unauthorized"));
  service->script(
      Endpoint::token,
      Scripted::raw(200, R"({"access_token":"short","token_type":"Bearer","expires_in":60})"));
  EXPECT_EQ(errorOf(io, api->hello(*credentials, "1.2.3", {}, studio())),
            HostApiError("invalid_response", 200));
  EXPECT_EQ(service->count(Endpoint::token), 6u);
  hello();
  EXPECT_EQ(service->count(Endpoint::token), 6u);  // the token fetched before is still in use

  // No pairing: refused before anything is sent.
  auto unpaired = *credentials;
  unpaired.paired.reset();
  api = makeApi();
  const auto before = service->requests().size();
  EXPECT_EQ(errorOf(io, api->poll(unpaired)), HostApiError("unpaired", 0));
  EXPECT_EQ(service->requests().size(), before);
}

TEST_F(HostApiTest, ShortLivedTokenIsNeverReused) {
  DevServiceOptions options;
  // A 60-second token ends exactly at the margin, so the reuse check never passes and each of the
  // three hellos fetches one.
  options.tokenLifetime = 60;
  start(options);
  for (int i = 0; i < 3; ++i) run(io, api->hello(*credentials, "1.2.3", {}, studio()));
  EXPECT_EQ(service->count(Endpoint::token), 3u);
}

TEST_F(HostApiTest, TimeOutIsNetworkAndCancellationIsCancellation) {
  start();
  HostApi::Options limits;
  limits.callTimeout = 150ms;
  api = makeApi(limits);
  // Held past the limit: an answer would come after the hold, so the error
  // shows that the limit ended the call, however long that took.
  service->script(Endpoint::hello, Scripted::delayed(3s));
  EXPECT_EQ(errorOf(io, api->hello(*credentials, "1.2.3", {}, studio())),
            HostApiError("network", 0));

  // The same hold, cancelled by the caller long before the limit.
  api = makeApi();
  service->script(Endpoint::hello, Scripted::delayed(3s));
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(
      io, api->hello(*credentials, "1.2.3", {}, studio()),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, HelloOutput) {
        error = e;
        done = true;
      }));
  asio::steady_timer timer(io, 100ms);
  // Terminal cancellation after 100 ms, long before either the hold or the limit.
  timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io.restart();
  io.run_for(5s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(error) << "the call ran to the end of the hold";
  EXPECT_THROW(std::rethrow_exception(error), foundation::Cancelled);
}

// A service that answers every exchange on the next turn of the caller's
// executor, so a call's every step is one handler a cancellation can follow.
class PromptSession final : public foundation::HttpSession {
 public:
  // Each answer arrives one posted handler later, so every exchange is a step where a cancellation
  // can land; a token answer for "/token" and a hello record for everything else.
  asio::awaitable<foundation::HttpAnswer> send(foundation::HttpRequest request) override {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    foundation::HttpAnswer answer;
    answer.status = 200;
    answer.body =
        request.url.ends_with("/token")
            ? R"({"access_token":"a-token-of-thirty-two-characters","token_type":"Bearer","expires_in":3600})"
            : R"({"hostId":"h","protocol":1})";
    co_return answer;
  }
};

// A cancellation that lands between two steps of a call, an exchange that has
// just ended among them, ends the call as Cancelled, never as another error.
TEST(HostApiCancelTest, ACancellationBetweenAnyTwoStepsIsCancellation) {
  const std::string server = "http://127.0.0.1:9";
  auto credentials = foundation::Credentials::make(server);
  credentials.paired =
      foundation::Credentials::Paired{"h", "control", "1", "2030-01-01T00:00:00.000Z"};
  const HelloStudio studio{true, std::nullopt, false, std::nullopt};
  auto session = std::make_shared<PromptSession>();
  asio::io_context io;
  bool endedFirst = false;
  // Each round lets the call run `steps` handlers, then cancels it, until a round in which the
  // call ends before the cancellation is emitted.
  for (int steps = 0; steps < 500 && !endedFirst; ++steps) {
    HostApi api(io.get_executor(), server, "1.2.3", session);
    asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(io, api.hello(credentials, "1.2.3", {}, studio),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr e, HelloOutput) { outcome = e; }));
    io.restart();
    for (int i = 0; i < steps && !outcome; ++i) io.run_one_for(5s);
    endedFirst = outcome.has_value();
    if (!endedFirst) cancel.emit(asio::cancellation_type::terminal);
    io.run_for(5s);
    ASSERT_TRUE(outcome) << "cancelled after " << steps << " steps";
    // A null outcome is a success; it is allowed when the hello answer landed before the
    // cancellation took effect.
    if (!*outcome) continue;  // the call had already sent its hello
    try {
      std::rethrow_exception(*outcome);
    } catch (const foundation::Cancelled&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cancelled after " << steps << " steps: " << e.what();
    }
  }
  EXPECT_TRUE(endedFirst) << "the call never ended before its cancellation";
}

// An exchange that never answers, whose session counts how often it was told
// to forget its connections.
class SilentSession final : public foundation::HttpSession {
 public:
  asio::awaitable<foundation::HttpAnswer> send(foundation::HttpRequest) override {
    const auto executor = co_await asio::this_coro::executor;
    // An hour-long timer, so only the call's limit or a cancellation ends the exchange.
    asio::steady_timer never(executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return foundation::HttpAnswer{};
  }
  void forgetConnections() override { ++forgotten; }
  int forgotten = 0;
};

// A call whose limit runs out first may have met a connection that went
// silent, and the others in the pool with it: the session forgets them all,
// once for the calls that were under way together. A cancelled call says
// nothing of the connection.
TEST(HostApiConnectionsTest, ATimeOutMakesTheSessionForgetItsConnections) {
  const std::string server = "http://127.0.0.1:9";
  auto credentials = foundation::Credentials::make(server);
  credentials.paired =
      foundation::Credentials::Paired{"h", "control", "1", "2030-01-01T00:00:00.000Z"};
  auto session = std::make_shared<SilentSession>();
  asio::io_context io;
  HostApi::Options options;
  options.callTimeout = 30ms;
  HostApi api(io.get_executor(), server, "1.2.3", session, options);

  std::vector<HostApiError> errors;
  // Errors are collected inside the coroutine, so the detached spawns below finish without
  // throwing.
  auto unpair = [&]() -> asio::awaitable<void> {
    try {
      co_await api.unpair(credentials);
    } catch (const HostApiError& e) {
      errors.push_back(e);
    }
  };
  // Both unpairs wait on the same silent session and time out together after 30 ms.
  asio::co_spawn(io, unpair(), asio::detached);
  asio::co_spawn(io, unpair(), asio::detached);
  io.run_for(5s);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e, HostApiError("network", 0));
    EXPECT_EQ(e.transport(), foundation::TransportFault::timedOut());
  }
  // The two timeouts share one snapshot of the counter, so the session forgets only once.
  EXPECT_EQ(session->forgotten, 1);

  asio::cancellation_signal cancel;
  asio::co_spawn(io, api.unpair(credentials),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.restart();
  // poll starts the call before cancelling it; the cancelled call leaves the count at 1.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(5s);
  EXPECT_EQ(session->forgotten, 1);

  // A later timeout starts from the new counter value and makes the session forget again.
  EXPECT_EQ(errorOf(io, api.unpair(credentials)), HostApiError("network", 0));
  EXPECT_EQ(session->forgotten, 2);
}

TEST(HostApiTlsTest, VerifiesTheServiceCertificate) {
  kelvane::testing::TestCertificateAuthority trusted;
  kelvane::testing::TestCertificateAuthority stranger("Unknown CA");
  const auto caFile =
      std::filesystem::temp_directory_path() / ("kelvane-ca-" + std::to_string(getpid()) + ".pem");
  // The session trusts only this authority's certificate, written to a per-process file.
  trusted.writeCertificate(caFile.string());
  using Validity = kelvane::testing::TestCertificateAuthority::Validity;
  struct Case {
    const char* name;
    kelvane::testing::ServerCertificate certificate;
    std::string fault;  // empty: it works
  };
  // Each failure kind is read from the transport fault carried by the "network" error.
  const std::vector<Case> cases = {
      {"trusted CA", trusted.issue(), ""},
      {"untrusted CA", stranger.issue(), "certificate_untrusted"},
      {"wrong host name", trusted.issue({"svc.example"}), "certificate_name"},
      {"expired", trusted.issue({"127.0.0.1"}, Validity::expired), "certificate_expired"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    DevServiceOptions options;
    options.tls = c.certificate;
    DevService service(options);
    // The session is built with the test authority as its CA file and no body cap of its own, so
    // only the client's limit applies.
    auto session =
        foundation::makeSession({.caFile = caFile.string(), .maxBodyBytes = std::nullopt});
    HostApi api(io.get_executor(), service.origin(), "1.2.3", session);
    auto credentials = foundation::Credentials::make(service.origin());
    try {
      const auto started = run(io, api.pairStart(credentials.publicKey, "n", "1"));
      EXPECT_EQ(c.fault, "") << c.name;
      EXPECT_FALSE(started.pairingId.empty());
    } catch (const HostApiError& e) {
      EXPECT_EQ(e, HostApiError("network", 0)) << c.name;
      EXPECT_EQ(e.transport().kind, c.fault) << c.name;
    }
  }
  // The CA file is removed after every case has run.
  std::filesystem::remove(caFile);
}

}  // namespace
}  // namespace kelvane::host::service
