/*
 * Tests the local controller's request frame: each case builds a tunnel request, signed or not,
 * sends it through a harness, and checks the status and the JSON error code. Routing is decided
 * before the signature, deadline and id checks. Ids of accepted requests are held against replay
 * until a sweep, run by a later request, frees them. The tests move the wall and boot clocks
 * separately and hold one request mid-way, to show that the hold survives clock changes and
 * concurrent arrival. Later tests cover inline routes, capabilities, the minimum control token
 * length, connection bodies, the idempotency reply cache and sign-in state with its identity
 * cache.
 */
#include "host/controller/local_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/controller/controller_errors.h"
#include "host/controller/controller_test_support.h"

namespace kelvane::host::controller {
namespace {

using namespace testing;
using service::TunnelRequest;

TEST(ControllerFrame, RoutesBeforeAnyCheck) {
  // Unsigned requests: a path that names a route is refused by the check
  // (401); one that names none is not found (404) before any check.
  const std::string id100(100, 'a');
  // Eight letters is accepted as a peer segment and seven is not. The 64 and 65 cases below bound
  // it from above, and session ids likewise accept 100 characters but not 101.
  const std::string peer8 = "abcdefgh";
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // Each row pairs a request with the status an unsigned copy gets, and 401 means the router
  // matched it. Matching is exact: trailing or doubled slashes, a lower-case method, a missing
  // leading slash, and spaces or dots in a segment all miss, while a query string does not affect
  // routing.
  const std::vector<Case> cases = {
      {"GET", "/v1/profiles", 401},
      {"GET", "/v1", 404},
      {"GET", "/v1/", 404},
      {"GET", "/v2/profiles", 404},
      {"GET", "/v1/profiles/", 404},
      {"GET", "/v1//profiles", 404},
      {"DELETE", "/v1/profiles", 404},
      {"get", "/v1/profiles", 404},
      {"GET", "/v1/profiles?x=1", 401},
      {"GET", "/v1/sessions/a%20b", 404},
      {"GET", "/v1/sessions/" + id100, 401},
      {"GET", "/v1/sessions/" + id100 + "a", 404},
      {"GET", "/v1/sessions/a.b", 404},
      {"DELETE", "/v1/sessions/s1/viewport/rtc/" + peer8, 401},
      {"DELETE", "/v1/sessions/s1/viewport/rtc/abcdefg", 404},
      {"DELETE", "/v1/sessions/s1/viewport/rtc/" + std::string(64, 'p'), 401},
      {"DELETE", "/v1/sessions/s1/viewport/rtc/" + std::string(65, 'p'), 404},
      {"POST", "/v1/sessions/s1/writer-lease/l1/renew", 401},
      {"GET", "/v1/artifacts/art_1/content", 401},
      {"GET", "/v1/sessions/s1/viewport/stream", 401},
      {"PUT", "/v1/places", 401},
      {"GET", "v1/profiles", 404},
      {"GET", "/v1/pro files", 404},
  };
  ControllerHarness h;
  for (const auto& c : cases) {
    const auto answer = h.send(makeRequest({c.method, c.path}, false));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    // A missing code string compares as empty, so a body without "code" fails the expectation
    // instead of dereferencing an empty optional.
    EXPECT_EQ(bodyOf(answer)["code"]->asString() ? *bodyOf(answer)["code"]->asString() : "",
              c.status == 404 ? "not_found" : "unauthorized")
        << c.path;
  }
}

// Each case starts from a valid signed GET and applies one change. Only changes that keep a valid
// signature over method, path, body, id and deadline, with the deadline inside the window, get
// 200.
TEST(ControllerFrame, ChecksSignatureDeadlineAndId) {
  struct Case {
    const char* name;
    std::function<void(TunnelRequest&)> change;
    int status;
  };
  const std::string other = "another-control-token-0123456789abcdef";
  const std::vector<Case> cases = {
      {"good", [](TunnelRequest&) {}, 200},
      {"no header", [](TunnelRequest& r) { r.headers.clear(); }, 401},
      {"header in upper case",
       [](TunnelRequest& r) {
         // Moving the signature under a mixed-case header name still passes, so header names are
         // matched regardless of case.
         r.headers["X-Kelvane-Signature"] = r.headers.at("x-kelvane-signature");
         r.headers.erase("x-kelvane-signature");
       },
       200},
      {"standard base64 with padding",
       [](TunnelRequest& r) {
         // A MAC recomputed over the contract's signing input and written as standard padded
         // base64 passes, while two extra padding characters on the harness's value do not.
         auto mac =
             foundation::hmacSha256(kToken, service::StudioHostContract::tunnelSigningInput(r));
         r.headers["x-kelvane-signature"] = core::Base64::encode(mac);
       },
       200},
      {"over-padded", [](TunnelRequest& r) { r.headers["x-kelvane-signature"] += "=="; }, 401},
      {"not base64", [](TunnelRequest& r) { r.headers["x-kelvane-signature"] = "***"; }, 401},
      {"short code", [](TunnelRequest& r) { r.headers["x-kelvane-signature"].resize(40); }, 401},
      {"another key", [&](TunnelRequest& r) { resign(r, other); }, 401},
      {"another path", [](TunnelRequest& r) { r.path = "/v1/profiles?x=1"; }, 401},
      {"another method",
       [](TunnelRequest& r) {
         // The path is moved to one with a POST route and re-signed first. After the method
         // changes, only the signature, not routing, can refuse it.
         r.path = "/v1/sessions";
         resign(r);
         r.method = "POST";
       },
       401},
      {"another body", [](TunnelRequest& r) { r.body = "e30="; }, 401},
      {"another id", [](TunnelRequest& r) { r.id = "other-id-123"; }, 401},
      {"another deadline",
       [](TunnelRequest& r) { r.deadline = core::ISOTime::string(kStart + 1000); }, 401},
      {"deadline now",
       [](TunnelRequest& r) {
         // A deadline equal to the current time is already stale; it must lie strictly ahead.
         r.deadline = core::ISOTime::string(kStart);
         resign(r);
       },
       401},
      {"deadline at the window's end",
       [](TunnelRequest& r) {
         // With the clock at kStart, kStart + 960000 is accepted and one millisecond more is
         // refused.
         r.deadline = core::ISOTime::string(kStart + 960000);
         resign(r);
       },
       200},
      {"deadline past the window",
       [](TunnelRequest& r) {
         r.deadline = core::ISOTime::string(kStart + 960001);
         resign(r);
       },
       401},
      {"deadline two hours ahead",
       [](TunnelRequest& r) {
         r.deadline = core::ISOTime::string(kStart + 7200000);
         resign(r);
       },
       401},
      {"deadline unreadable",
       [](TunnelRequest& r) {
         // Even correctly signed, a deadline the ISO parser cannot read is refused.
         r.deadline = "tomorrow";
         resign(r);
       },
       401},
  };
  ControllerHarness h;
  for (const auto& c : cases) {
    TunnelRequest request = makeRequest({});
    c.change(request);
    EXPECT_EQ(h.send(request).status, c.status) << c.name;
  }
}

TEST(ControllerFrame, OnlyCheckedRequestsUseUpTheirId) {
  ControllerHarness h;
  // Every call reuses one id, so the first request that passes the checks consumes it and each
  // later one is a replay.
  auto send = [&](RequestShape shape, bool signed_ = true) {
    shape.id = "shared-id-1";
    return h.send(makeRequest(shape, signed_)).status;
  };
  // Unknown path, forged and stale requests leave the id free.
  EXPECT_EQ(send({"GET", "/v1/nothing"}), 404);
  EXPECT_EQ(send({"GET", "/v1/profiles"}, false), 401);
  // A deadline of kStart equals the harness clock, so this request is stale and is refused like a
  // forged one.
  EXPECT_EQ(send({"GET", "/v1/profiles", {}, {}, kStart}), 401);
  EXPECT_EQ(send({"GET", "/v1/profiles"}), 200);
  // The second arrival of an accepted request is a replay.
  EXPECT_EQ(send({"GET", "/v1/profiles"}), 401);

  // A body that does not read uses the id up all the same.
  struct BadBody {
    const char* name;
    std::string body;
  };
  // A hundred thousand open brackets, which the case expects to fail reading with 400 like the
  // other bad bodies.
  const std::string deep(100000, '[');
  const std::vector<BadBody> bodies = {
      {"not base64", "not base64!"},
      {"not JSON", core::Base64::encode(std::string_view("{nope"))},
      {"invalid UTF-8", core::Base64::encode(std::string_view("\"\xff\xfe\""))},
      {"nested too deep", core::Base64::encode(deep)},
  };
  for (const auto& b : bodies) {
    auto request = makeRequest({"POST", "/v1/connections", {}, b.body});
    // The same signed request is sent twice. The first gets 400 from body reading, so its id was
    // already consumed, and the second is refused as a replay with 401.
    EXPECT_EQ(h.send(request).status, 400) << b.name;
    EXPECT_EQ(h.send(request).status, 401) << b.name;
  }
  // A raw route takes no body as empty bytes but refuses text that is not base64.
  EXPECT_EQ(h.ask({"PUT", "/v1/places", {}, std::string("@@")}).status, 400);
}

TEST(ControllerFrame, SweepFreesIdsOnceTheDeadlineWindowsReachHasRun) {
  ControllerHarness h;
  // The deadline is one second after kStart, under a fixed id that fresh() reuses.
  auto request = makeRequest({"GET", "/v1/profiles", {}, {}, kStart + 1000, "swept-id-01"});
  EXPECT_EQ(h.send(request).status, 200);
  // fresh() reads h.clock at each call, so its deadline stays five seconds ahead of the moved
  // clock and only the id check can refuse it.
  auto fresh = [&h] {
    return makeRequest({"GET", "/v1/profiles", {}, {}, h.clock + 5000, "swept-id-01"});
  };
  // Past its deadline the id is still kept, for the window's reach.
  h.pass(LocalController::deadlineWindowMs - 1);
  // Any request runs the sweep; this one only has to succeed so that the sweep has run before the
  // replay below.
  EXPECT_EQ(h.ask({}).status, 200);
  EXPECT_EQ(h.send(fresh()).status, 401);
  // Then any later request sweeps it away. The old request is refused for
  // its deadline; a fresh one with the id passes.
  h.pass(1);
  EXPECT_EQ(h.ask({}).status, 200);
  EXPECT_EQ(h.send(request).status, 401);
  EXPECT_EQ(h.send(fresh()).status, 200);
}

TEST(ControllerFrame, AReplayStaysRefusedWhereverTheWallClockIsSet) {
  // The deadline window reads the wall clock, which may be set back and
  // forth at any time; the id must be kept for as long as any setting of it
  // could let the request in again.
  struct Step {
    // wallMs moves h.clock, which deadlines are read against, and bootMs moves h.continuous, which
    // the cases only move forward.
    std::int64_t wallMs;
    std::int64_t bootMs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Trace of the first case: the deadline is kStart + 60000, and 61000 ms of boot time pass, but
  // the wall now reads kStart - 600000. The deadline looks 660000 ms ahead again, so only the held
  // id can refuse the replay.
  const std::vector<Case> cases = {
      {"set back as its time runs out", {{-600000, 61000}}},
      {"set an hour ahead, then back", {{3600000, 0}, {-3600000, 1000}}},
      // An ahead clock set right after the deadline passed by it, while
      // the service may still send the request again.
      {"set back after its deadline passed", {{60000, 60000}, {-30000, 0}}},
  };
  for (const auto& c : cases) {
    // A fresh harness per case keeps the ids and clocks of one case out of the next.
    ControllerHarness h;
    const auto original = makeRequest({"GET", "/v1/profiles", {}, {}, kStart + 60000});
    ASSERT_EQ(h.send(original).status, 200) << c.name;
    for (const auto& step : c.steps) {
      h.clock += step.wallMs;
      h.continuous += step.bootMs;
      // Any request sweeps.
      EXPECT_EQ(h.ask({}).status, 200) << c.name;
    }
    EXPECT_EQ(h.send(original).status, 401) << c.name;
  }
}

TEST(ControllerFrame, ReplayCheckedInTimeIsRefusedOnceItsDeadlinePassed) {
  // A replay checked a millisecond before its deadline waits for the
  // controller behind a request that, at the deadline, sweeps the replayed
  // id away; the replay must not get in through that gap.
  std::atomic<int> calls{0};
  // calls counts every reading of the controller's clock. The reading numbered holdAt blocks until
  // release, which freezes the holding request while the test moves the clocks.
  std::atomic<int> holdAt{0};
  std::promise<void> held;
  std::promise<void> release;
  // The shared_future is copied into the clock lambda by value, and its wait there returns once
  // release.set_value() runs.
  std::shared_future<void> released = release.get_future().share();
  ControllerHarness h(false, true, 2, [&](ControllerOptions& o) {
    // The original now function is captured as clock, so the wrapper only adds counting and
    // holding before returning its value.
    o.now = [&calls, &holdAt, &held, released, clock = o.now] {
      if (++calls == holdAt) {
        held.set_value();
        released.wait();
      }
      return clock();
    };
  });
  const std::int64_t deadline = kStart + 1000;
  const auto original = makeRequest({"GET", "/v1/profiles", {}, {}, deadline, "replayed-id-1"});
  ASSERT_EQ(h.send(original).status, 200);

  h.clock = deadline - 1;
  h.continuous = 999;
  // The holding request reads the clock once to check its deadline, and is
  // held at its next reading, on the controller.
  holdAt = calls + 2;
  auto holder = std::async(std::launch::async, [&] { return h.ask({}).status; });
  ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The replay starts only after the holder is held, so it queues behind it on the controller.
  auto replay = std::async(std::launch::async, [&] { return h.send(original).status; });
  // The replay has read the clock, in time; it now waits for the controller.
  for (int i = 0; i < 10000 && calls < holdAt + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(calls, holdAt + 1);
  // Both clocks reach the deadline before release, so the held request's sweep sees the original's
  // deadline as passed while the replay still waits.
  h.clock = deadline;
  h.continuous = 1000;
  release.set_value();

  EXPECT_EQ(holder.get(), 200);
  // The replay passed its deadline check in time, yet it must be refused once it reaches the
  // controller.
  EXPECT_EQ(replay.get(), 401);
}

TEST(ControllerFrame, InlineRoutesAndProfiles) {
  // Runs with and without a view. The inline routes answer alike either way; only the capability
  // list grows.
  for (bool withView : {false, true}) {
    ControllerHarness h(withView);
    // Logging out of a connection that was never made still answers 200 signed_out, with the JSON
    // content type as the only header.
    const auto logout = h.ask({"POST", "/v1/connections/never-made/logout"});
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(bodyOf(logout), (core::JSON{{"phase", "signed_out"}}));
    EXPECT_EQ(logout.headers,
              (std::map<std::string, std::string>{{"content-type", "application/json"}}));

    // The stream route answers 409 viewport_unavailable even when a view is configured.
    const auto stream = h.ask({"GET", "/v1/sessions/s1/viewport/stream"});
    EXPECT_EQ(stream.status, 409);
    EXPECT_EQ(bodyOf(stream), (core::JSON{{"code", "viewport_unavailable"}}));

    for (const char* path : {"/v1/operations/op1", "/v1/artifacts/art_1",
                             "/v1/artifacts/art_1/content", "/v1/sessions/s1/operations/lookup"}) {
      const auto missing = h.ask({"GET", path});
      EXPECT_EQ(missing.status, 404) << path;
      EXPECT_EQ(bodyOf(missing), (core::JSON{{"code", "not_found"}})) << path;
    }

    std::vector<std::string> words;
    // Capabilities are compared as raw strings in order: the three base words, then the four view
    // words appended when withView is set.
    for (auto w : h.run(h.controller->capabilities())) {
      words.emplace_back(service::rawValue(w));
    }
    std::vector<std::string> expected{"templates", "places", "windows"};
    if (withView) {
      expected.insert(expected.end(), {"stream_rtc", "stream_hd", "rtc_gather", "window_capture"});
    }
    EXPECT_EQ(words, expected);
    const auto profiles = h.ask({});
    // The profile list holds one profile, host_test, with 8 slots and exactly those capabilities.
    EXPECT_EQ(bodyOf(profiles),
              core::JSON::array({core::JSON{
                  {"id", "host_test"}, {"slots", 8}, {"capabilities", core::JSON(expected)}}}));
  }
}

// Construction throws a Refusal with status 500 and code control_token_too_short for a 31-byte
// token, while 32 bytes is accepted.
TEST(ControllerFrame, RefusesShortControlToken) {
  foundation::testing::AsyncTestRunner runner(1);
  const std::string token31(31, 'k');
  try {
    LocalController c(
        runner.executor(),
        ControllerOptions(token31, "host_x", std::make_shared<studio::FakeStudioPort>(), "/p", "/i",
                          nullptr, false));
    FAIL() << "a 31-byte token was taken";
  } catch (const Refusal& r) {
    EXPECT_EQ(r.status(), 500);
    EXPECT_EQ(r.code(), "control_token_too_short");
  }
  EXPECT_NO_THROW(LocalController(
      runner.executor(),
      ControllerOptions(std::string(32, 'k'), "host_x", std::make_shared<studio::FakeStudioPort>(),
                        "/p", "/i", nullptr, false)));
}

// The user id is passed as a string, so leading zeros and length limits can be tested.
core::JSON connectionBody(std::string user = "42", std::string profile = "host_test") {
  return core::JSON{{"profile_id", profile}, {"expected_roblox_user_id", user}};
}

TEST(Connections, CheckTheirBodyInOrder) {
  struct Case {
    const char* name;
    std::optional<core::JSON> body;
    int status;
    const char* code;
  };
  // Shape and user id are checked before the profile, so a wrong profile with a bad user gives
  // 400, and only a well-formed body naming an unknown profile gets 409. Twenty digits pass with
  // their leading zero kept. Twenty-one fail, as do an empty string, a trailing letter or line
  // feed, and a JSON number.
  const std::vector<Case> cases = {
      {"twenty digits", connectionBody("01234567890123456789"), 200, nullptr},
      {"no body", std::nullopt, 400, "invalid_request"},
      {"empty object", core::JSON::object(), 400, "invalid_request"},
      {"an array", core::JSON::array({1}), 400, "invalid_request"},
      {"21 digits", connectionBody("012345678901234567890"), 400, "invalid_request"},
      {"empty user", connectionBody(""), 400, "invalid_request"},
      {"digits then a letter", connectionBody("12a"), 400, "invalid_request"},
      {"digits then a line feed", connectionBody("12\n"), 400, "invalid_request"},
      {"user as a number", core::JSON{{"profile_id", "host_test"}, {"expected_roblox_user_id", 42}},
       400, "invalid_request"},
      {"wrong profile and bad user", connectionBody("x", "host_other"), 400, "invalid_request"},
      {"wrong profile", connectionBody("42", "host_other"), 409, "profile_unknown"},
  };
  ControllerHarness h;
  for (const auto& c : cases) {
    const auto answer = h.ask({"POST", "/v1/connections", c.body});
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.code) {
      EXPECT_EQ(bodyOf(answer), (core::JSON{{"code", c.code}})) << c.name;
    } else {
      const auto body = bodyOf(answer);
      EXPECT_EQ(body["data"]->encoded(),
                (core::JSON{{"profile_id", "host_test"},
                            {"expected_roblox_user_id", "01234567890123456789"}})
                    .encoded());
      // The new connection id has 36 characters, and its data echoes the body as sent.
      EXPECT_EQ(body["id"]->asString()->size(), 36u);
    }
  }
}

TEST(ReplyCache, RepeatsGetTheFirstAnswer) {
  ControllerHarness h;
  // With a key, the header is added and the request is re-signed, so the signature check still
  // passes.
  auto post = [&](std::optional<std::string> key, core::JSON body,
                  std::string path = "/v1/connections") {
    auto request = makeRequest({"POST", path, body});
    if (key) {
      request.headers["Idempotency-Key"] = *key;
      resign(request);
    }
    return h.send(request);
  };

  const auto first = post("k1", connectionBody("1"));
  ASSERT_EQ(first.status, 200);
  // The same key, a different body and a query: the stored answer, byte for byte.
  EXPECT_EQ(post("k1", connectionBody("2"), "/v1/connections?again=1"), first);
  // Another key, or no key at all, makes a new connection each time.
  EXPECT_NE(bodyOf(post("k2", connectionBody("1")))["id"]->encoded(),
            bodyOf(first)["id"]->encoded());
  // Without a key, two identical posts get different answers, because each makes its own
  // connection.
  EXPECT_NE(bodyOf(post(std::nullopt, connectionBody("1"))),
            bodyOf(post(std::nullopt, connectionBody("1"))));

  // A refusal is not kept: the repeat succeeds on its own merits.
  EXPECT_EQ(post("k3", connectionBody("1", "host_other")).status, 409);
  EXPECT_EQ(post("k3", connectionBody("1")).status, 200);

  // Past a thousand answers the oldest goes at the next sweep.
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(post("bulk" + std::to_string(i), connectionBody("1")).status, 200);
  // With k1, k2 and k3, the thousand bulk answers put the cache past a thousand entries, k1 being
  // the oldest. This request only triggers the sweep, after which a k1 post makes a new
  // connection.
  h.ask({});
  EXPECT_NE(post("k1", connectionBody("1")), first);
}

}  // namespace
}  // namespace kelvane::host::controller

namespace kelvane::host::controller {
namespace {

using namespace testing;
using Editor = studio::FakeStudioPort::Editor;

// Opens a connection for the user on profile host_test and returns its id. The status is not
// checked, so callers must pass a valid user.
std::string connect(ControllerHarness& h, const std::string& user) {
  const auto answer =
      h.ask({"POST", "/v1/connections",
             core::JSON{{"profile_id", "host_test"}, {"expected_roblox_user_id", user}}});
  return *bodyOf(answer)["id"]->asString();
}

TEST(SignIn, ComparesTheEditorsUsersWithTheExpectedOne) {
  struct Case {
    const char* name;
    std::vector<Editor> editors;
    bool listFails;
    int status;
    core::JSON body;
  };
  const core::JSON unknown{{"signed_in", nullptr}, {"state", "unknown"}};
  const core::JSON valid{{"signed_in", true}, {"state", "valid"}};
  const core::JSON wrong{{"signed_in", false}, {"state", "wrong_account"}};
  // The cases trace this rule: an editor with the expected user gives valid, and any identity
  // without it gives wrong_account, user "0" included. No identity gives unknown with signed_in
  // null. A failed listing, or any failed identity, makes the whole answer 503 studio_unavailable,
  // even when another editor matches.
  const std::vector<Case> cases = {
      {"nothing open", {}, false, 200, unknown},
      {"no identity anywhere", {{"a", std::nullopt}, {"b", std::nullopt}}, false, 200, unknown},
      {"the expected user", {{"a", "42"}}, false, 200, valid},
      {"expected among others", {{"a", "7"}, {"b", "42"}}, false, 200, valid},
      {"only others", {{"a", "7"}, {"b", std::nullopt}}, false, 200, wrong},
      {"nobody signed in counts as another user", {{"a", "0"}}, false, 200, wrong},
      {"listing fails", {}, true, 503, core::JSON{{"code", "studio_unavailable"}}},
      {"one identity fails",
       {{"a", "42"}, {"b", "7", true}},
       false,
       503,
       core::JSON{{"code", "studio_unavailable"}}},
  };
  for (const auto& c : cases) {
    ControllerHarness h;
    // The connection is made before the fake editors are set, so only the sign-in query sees them.
    const std::string id = connect(h, "42");
    h.studio->set(c.editors);
    if (c.listFails) h.studio->failListing();
    const auto answer = h.ask({"GET", "/v1/connections/" + id + "/signin"});
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(bodyOf(answer), c.body) << c.name;
  }
}

TEST(SignIn, UnknownConnectionAsksStudioNothing) {
  ControllerHarness h;
  const auto answer = h.ask({"GET", "/v1/connections/nobody/signin"});
  EXPECT_EQ(answer.status, 404);
  // The connection lookup fails first, so the studio port's editor list is never read.
  EXPECT_EQ(h.studio->listings(), 0);
}

TEST(SignIn, IdentitiesAreReusedForUnder3000Ms) {
  ControllerHarness h;
  const std::string id = connect(h, "42");
  h.studio->set({{"a", std::nullopt}});
  const RequestShape signin{"GET", "/v1/connections/" + id + "/signin"};
  auto ask = [&] {
    const auto answer = h.ask(signin);
    EXPECT_EQ(answer.status, 200) << bodyOf(answer).encoded();
    const core::JSON body = bodyOf(answer);
    return body["state"] ? body["state"]->encoded() : std::string();
  };
  EXPECT_EQ(ask(), "\"unknown\"");
  EXPECT_EQ(h.studio->identifications(), 1);
  // A none is cached like an identity; at 2999 ms it still answers.
  h.studio->set({{"a", "42"}});
  // Trace: the first ask identifies once. At 2999 ms the cached none still answers unknown and the
  // counter stays 1. At 3000 ms the editor is identified again as 42 and the answer becomes valid.
  h.pass(2999);
  EXPECT_EQ(ask(), "\"unknown\"");
  EXPECT_EQ(h.studio->identifications(), 1);
  h.pass(1);
  EXPECT_EQ(ask(), "\"valid\"");
  EXPECT_EQ(h.studio->identifications(), 2);
}

}  // namespace
}  // namespace kelvane::host::controller
