/*
 * Tests drive the controller's routes end to end through Bound, a harness that opens a ready
 * session on editor e1 and posts signed requests to it. Most tests follow one order: take a writer
 * lease, trade it for a bearer token, then send JSON-RPC to the session's /mcp route, where each
 * tools/call becomes a keyed operation. holdCalls and LongCalls park fake Studio calls until a
 * test releases them, so state can be read while a call runs. Coroutines run on the harness
 * executor and are awaited from the test thread through futures, with short sleeps as polling,
 * while pass() moves the harness clock on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/controller/controller_test_support.h"
#include "host/controller/local_controller.h"
#include "host/controller/session_test_support.h"

namespace kelvane::host::controller {
namespace {

using namespace testing;
namespace asio = boost::asio;

// A ready session on cloud place 1818, bound to editor "e1".
struct Bound : Sessions {
  // The session lasts 86400 seconds, which is the bound a managed grant near its end is clamped to
  // in AccessGrants. e2 stays free for tests that need a second editor.
  explicit Bound(std::string mode = "full_studio") {
    studio->set({cloudEditor("e1"), cloudEditor("e2", "77")});
    id = text(bodyOf(open(workspace(cloudWorkspace()),
                          JSON{{"authority_mode", mode}, {"ttl_seconds", 86400}})),
              "id");
  }

  // Every harness request is a POST with a deadline 60 seconds past the harness clock. A bearer
  // header, when given, is set after makeRequest, so the request is signed again before sending.
  service::TunnelResponse post(const std::string& path, JSON body,
                               std::optional<std::string> bearer = {}) {
    RequestShape shape{"POST", path, std::move(body)};
    // With 60000 ms left, the controller's call limit is the remaining time, not the 5000 ms
    // floor, so plain calls reach Studio with a 60000 ms timeout.
    shape.deadline = clock + 60000;
    auto request = makeRequest(shape);
    if (bearer) {
      request.headers["authorization"] = *bearer;
      resign(request);
    }
    return send(request);
  }
  // expected_generation 1 matches a freshly opened session. Each call issues a new lease with the
  // next fence, and that revokes every token granted earlier.
  JSON lease() { return bodyOf(post(base() + "/writer-lease", JSON{{"expected_generation", 1}})); }
  // The grant names both the lease and its current fence. A stale fence or another lease id is
  // answered with 409, so a token can only come from the lease taken last.
  std::string token(const JSON& lease) {
    return text(bodyOf(post(base() + "/access", JSON{{"expected_generation", 1},
                                                     {"lease_id", *lease["id"]},
                                                     {"expected_lease_fence", *lease["fence"]}})),
                "access_token");
  }
  service::TunnelResponse rpc(const std::string& token, JSON message) {
    return post(base() + "/mcp", std::move(message), "Bearer " + token);
  }
  // A signed call of execute_luau under the key, to send as it suits.
  service::TunnelRequest callRequest(const std::string& token, std::string key,
                                     std::int64_t deadlineAhead = 60000) {
    // The params carry no arguments member at all. These calls still answer 200, so an absent
    // arguments object is accepted and an empty one is forwarded.
    RequestShape shape{
        "POST", base() + "/mcp",
        JSON{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", JSON{{"name", "execute_luau"},
                             {"_meta", JSON{{"remote_roblox_studio.operation_key", key}}}}}}};
    // deadlineAhead sets the Studio call limit: the controller takes the remaining time, with 5000
    // ms as the floor.
    shape.deadline = clock + deadlineAhead;
    auto request = makeRequest(shape);
    request.headers["authorization"] = "Bearer " + token;
    resign(request);
    return request;
  }
  // Holds every call to Studio until the gate is cancelled on the executor.
  std::shared_ptr<asio::steady_timer> holdCalls() {
    // The timer expires at time_point::max, so a held call ends only when the gate is cancelled.
    // The cancel is posted to the executor because the timer is not shared across threads.
    auto gate =
        std::make_shared<asio::steady_timer>(executor(), asio::steady_timer::time_point::max());
    studio->onCall([gate](const studio::FakeStudioPort::Call&) -> asio::awaitable<JSON> {
      // as_tuple turns the aborted wait into a normal return, so every held call then answers with
      // empty content and does not fail.
      co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return JSON{{"content", JSON::array()}};
    });
    return gate;
  }
  service::TunnelResponse call(const std::string& token, std::string name, std::string key,
                               JSON arguments = JSON::object(), JSON rpcId = 1) {
    return rpc(token, JSON{{"jsonrpc", "2.0"},
                           {"id", rpcId},
                           {"method", "tools/call"},
                           {"params",
                            JSON{{"name", name},
                                 {"arguments", arguments},
                                 {"_meta", JSON{{"remote_roblox_studio.operation_key", key}}}}}});
  }
  std::string base() const { return "/v1/sessions/" + id; }

  std::string id;
};

// Lease fences count up from 1 with each new lease. Renewing needs the lease's id and current
// fence and moves the expiry to 60 seconds after the renewal.
TEST(WriterLeases, FencesRenewalsAndLoss) {
  Bound h;
  const JSON first = h.lease();
  EXPECT_EQ(*first["fence"], JSON(1));
  EXPECT_EQ(*first["expires_at"], JSON((kStart + 60000) / 1000));
  const JSON second = h.lease();
  EXPECT_EQ(*second["fence"], JSON(2));
  auto renew = [&](const JSON& lease) {
    return h.post(h.base() + "/writer-lease/" + text(lease, "id") + "/renew",
                  JSON{{"expected_generation", 1}, {"expected_fence", *lease["fence"]}});
  };
  // The first lease was displaced by the second, so renewing it is refused as lost, not as stale.
  const auto lost = renew(first);
  EXPECT_EQ(lost.status, 409);
  EXPECT_EQ(bodyOf(lost), (JSON{{"code", "writer_lease_lost"}, {"session_id", h.id}}));
  // 59000 ms later the second lease is still live. Renewing sets expires_at to kStart + 119000 ms,
  // in seconds, and keeps fence 2.
  h.pass(59000);
  const auto renewed = renew(second);
  EXPECT_EQ(bodyOf(renewed)["fence"]->encoded(), "2");
  EXPECT_EQ(*bodyOf(renewed)["expires_at"], JSON((kStart + 59000 + 60000) / 1000));
  // The clock is now kStart + 120000, past the renewed expiry of kStart + 119000, so renewal fails
  // with 409.
  h.pass(61000);
  EXPECT_EQ(renew(second).status, 409);

  struct Case {
    const char* name;
    std::string path;
    JSON body;
    int status;
    JSON answer;
  };
  // Malformed bodies, such as a missing field or a generation sent as text, give 400
  // invalid_request. Well-formed but out-of-date values give 409 with the session id.
  const std::vector<Case> cases = {
      {"empty body", "/writer-lease", JSON::object(), 400, JSON{{"code", "invalid_request"}}},
      {"generation as text", "/writer-lease", JSON{{"expected_generation", "1"}}, 400,
       JSON{{"code", "invalid_request"}}},
      {"stale generation", "/writer-lease", JSON{{"expected_generation", 2}}, 409,
       JSON{{"code", "stale_generation"}, {"session_id", h.id}}},
      {"renew without fence", "/writer-lease/x/renew", JSON{{"expected_generation", 1}}, 400,
       JSON{{"code", "invalid_request"}}},
      {"renew another lease", "/writer-lease/x/renew",
       JSON{{"expected_generation", 1}, {"expected_fence", 2}}, 409,
       JSON{{"code", "writer_lease_lost"}, {"session_id", h.id}}},
  };
  for (const auto& c : cases) {
    const auto answer = h.post(h.base() + c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(bodyOf(answer), c.answer) << c.name;
  }
  // An unknown session id is 404 before any body check.
  EXPECT_EQ(h.post("/v1/sessions/nobody/writer-lease", JSON{{"expected_generation", 1}}).status,
            404);

  // A managed-inspection session takes no writer lease. Only the answer's code, authority_mode, is
  // checked here.
  Bound managed("managed_inspection");
  EXPECT_EQ(
      bodyOf(managed.post(managed.base() + "/writer-lease", JSON{{"expected_generation", 1}})),
      (JSON{{"code", "authority_mode"}}));
}

// Each case changes one field of a good grant request. A missing lease id or fence reads as a lost
// lease (409), while a field of the wrong type is invalid (400).
TEST(AccessGrants, NeedTheHeldLeaseInFullStudio) {
  Bound h;
  const JSON lease = h.lease();
  const JSON good{{"expected_generation", 1},
                  {"lease_id", *lease["id"]},
                  {"expected_lease_fence", *lease["fence"]}};
  auto with = [&](std::string key, JSON value) {
    JSON body = good;
    body.set(std::move(key), std::move(value));
    return body;
  };
  auto without = [&](std::string_view key) {
    JSON body = good;
    body.erase(key);
    return body;
  };
  struct Case {
    const char* name;
    JSON body;
    int status;
  };
  // ttl_seconds is accepted from 30 to 600 inclusive: 29 and 601 fail, and 30 and 600 pass.
  const std::vector<Case> cases = {
      {"no lease id", without("lease_id"), 409},
      {"another lease", with("lease_id", "other"), 409},
      {"stale fence", with("expected_lease_fence", 0), 409},
      {"no fence", without("expected_lease_fence"), 409},
      {"ttl 29", with("ttl_seconds", 29), 400},
      {"ttl 601", with("ttl_seconds", 601), 400},
      {"lease id a number", with("lease_id", 5), 400},
      {"fence null", with("expected_lease_fence", nullptr), 400},
      {"ttl 30", with("ttl_seconds", 30), 200},
      {"ttl 600", with("ttl_seconds", 600), 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.post(h.base() + "/access", c.body).status, c.status) << c.name;
  }
  const JSON grant = bodyOf(h.post(h.base() + "/access", good));
  const std::string token = text(grant, "access_token");
  // The token is 43 characters, all from the URL-safe base64 alphabet with no padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // With no ttl_seconds given, the grant lasts 300 seconds from kStart.
  EXPECT_EQ(*grant["expires_at"], JSON((kStart + 300000) / 1000));

  // Managed inspection needs no lease; a grant never outlives its session.
  Bound managed("managed_inspection");
  // The clock sits 10 seconds before the session's end. A 300-second grant would outlast it, so
  // expires_at is clamped to kStart + 86400000 ms.
  managed.clock = kStart + 86400000 - 10000;
  const JSON short_ =
      bodyOf(managed.post(managed.base() + "/access", JSON{{"expected_generation", 1}}));
  EXPECT_EQ(*short_["expires_at"], JSON((kStart + 86400000) / 1000));
}

// A bearer token opens only its own session's /mcp route, and only while the lease it came from
// holds.
TEST(BearerTokens, OpenOnlyWhileTheirLeaseHolds) {
  Bound h;
  Bound other;
  const JSON lease = h.lease();
  const std::string token = h.token(lease);
  const JSON list{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
  EXPECT_EQ(h.rpc(token, list).status, 200);
  struct Case {
    const char* name;
    std::string header;
  };
  // The scheme is matched exactly: capital "Bearer" followed by one space. Any other form, or an
  // unknown token, is 401.
  for (const auto& c : std::vector<Case>{{"lower-case scheme", "bearer " + token},
                                         {"two spaces", "Bearer  " + token},
                                         {"no scheme", token},
                                         {"unknown token", "Bearer x" + token}}) {
    EXPECT_EQ(h.post(h.base() + "/mcp", list, c.header).status, 401) << c.name;
  }
  // A token opens its own session's route only, even with garbage for a body.
  EXPECT_EQ(other.post(other.base() + "/mcp", JSON("nonsense"), "Bearer " + token).status, 401);

  // Renewals keep it working; a lapsed lease ends it for good.
  h.pass(50000);
  // The lease taken at kStart would lapse at +60000. Renewing at +50000 moves its expiry to
  // +110000.
  h.post(h.base() + "/writer-lease/" + text(lease, "id") + "/renew",
         JSON{{"expected_generation", 1}, {"expected_fence", 1}});
  h.pass(50000);
  // At +100000 the renewed lease holds. At +111000 it has lapsed, and its token is refused for
  // good.
  EXPECT_EQ(h.rpc(token, list).status, 200);
  h.pass(11000);
  EXPECT_EQ(h.rpc(token, list).status, 401);
  // A new lease takes every earlier token with it.
  const std::string fresh = h.token(h.lease());
  EXPECT_EQ(h.rpc(fresh, list).status, 200);
  // Taking another lease revokes the token granted under the previous one.
  h.lease();
  EXPECT_EQ(h.rpc(fresh, list).status, 401);
}

// The controller accepts one JSON-RPC request object per POST. It needs jsonrpc to be exactly
// "2.0" and an id that is an integer, a double or a string, and it echoes that id back unchanged.
TEST(McpProxy, Envelope) {
  Bound h;
  const std::string token = h.token(h.lease());
  struct Case {
    const char* name;
    JSON message;
    int status;
    std::optional<JSON> id;  // echoed when answered
  };
  auto message = [](JSON version, std::optional<JSON> id, JSON method) {
    JSON m{{"jsonrpc", version}, {"method", method}};
    if (id) m.set("id", *id);
    return m;
  };
  // A notification has no id, so it fails the id check, and a batch is an array, not an object.
  // Both are 400 before any method is looked at.
  const std::vector<Case> cases = {
      {"version a number", message(2, JSON(1), "tools/list"), 400, {}},
      {"version with a blank", message("2.0 ", JSON(1), "tools/list"), 400, {}},
      {"id null", message("2.0", JSON(nullptr), "tools/list"), 400, {}},
      {"id true", message("2.0", JSON(true), "tools/list"), 400, {}},
      {"id array", message("2.0", JSON::array(), "tools/list"), 400, {}},
      {"id object", message("2.0", JSON::object(), "tools/list"), 400, {}},
      {"notification", message("2.0", std::nullopt, "notifications/initialized"), 400, {}},
      {"method a number", message("2.0", JSON(1), 5), 400, {}},
      {"a batch", JSON::array({message("2.0", JSON(1), "tools/list")}), 400, {}},
      {"params not an object",
       JSON{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}, {"params", 1}},
       400,
       {}},
      {"id 7", message("2.0", JSON(7), "tools/list"), 200, JSON(7)},
      {"id 7.5", message("2.0", JSON(7.5), "tools/list"), 200, JSON(7.5)},
      {"id text", message("2.0", JSON("abc"), "tools/list"), 200, JSON("abc")},
  };
  for (const auto& c : cases) {
    const auto answer = h.rpc(token, c.message);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.id) {
      EXPECT_EQ(*bodyOf(answer)["id"], *c.id) << c.name;
    }
  }
  // Only tools/list and tools/call are served. Any other method that carries an id, even
  // initialize or ping, gets JSON-RPC error -32601 in a 200 answer.
  for (const char* method : {"initialize", "ping", "notifications/initialized"}) {
    EXPECT_EQ(bodyOf(h.rpc(token, message("2.0", JSON(3), method))),
              (JSON{{"jsonrpc", "2.0"},
                    {"id", 3},
                    {"error", JSON{{"code", -32601}, {"message", "Method not found"}}}}))
        << method;
  }
}

// The list follows Studio's order. save_place becomes remote_roblox_studio_save_draft in
// full_studio and is dropped in managed_inspection, and the non-object entry passes through
// untouched.
TEST(McpProxy, ToolListForTheSession) {
  const std::vector<JSON> studioTools = {JSON{{"name", "execute_luau"}},
                                         JSON{{"name", "save_place"}}, JSON("odd entry")};
  for (const std::string mode : {"full_studio", "managed_inspection"}) {
    Bound h(mode);
    h.studio->setTools(studioTools);
    std::string token;
    if (mode == "full_studio") {
      token = h.token(h.lease());
    } else {
      // Managed inspection grants access with no lease, so the lease fields are left out here.
      token = text(bodyOf(h.post(h.base() + "/access", JSON{{"expected_generation", 1}})),
                   "access_token");
    }
    const JSON list{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
    auto names = [&] {
      std::vector<std::string> found;
      const JSON body = bodyOf(h.rpc(token, list));
      for (const auto& tool : *(*(*body["result"])["tools"]).asArray()) {
        // An entry with no name, such as the bare string, is compared by its encoded JSON text.
        found.push_back(tool["name"] ? text(tool, "name") : tool.encoded());
      }
      return found;
    };
    std::vector<std::string> expected{"execute_luau"};
    if (mode == "full_studio") expected.push_back("remote_roblox_studio_save_draft");
    expected.push_back("\"odd entry\"");
    EXPECT_EQ(names(), expected) << mode;
    // Allowing input origins makes the controller append its three file tools after Studio's own
    // tools. Before this call, the list shows none of them.
    h.run(h.controller->allowInputs({"https://files.example.test/x", "http://plain.test"}));
    expected.insert(expected.end(),
                    {"remote_roblox_studio_store_image", "remote_roblox_studio_upload_image",
                     "remote_roblox_studio_open_cloud_invoke"});
    EXPECT_EQ(names(), expected) << mode;
  }
}

// One fake Studio serves three cases: "fails" throws a timeout, "array" returns a non-object, and
// every other name returns empty content with _meta {"x":1}.
TEST(McpProxy, CallsBecomeOperations) {
  Bound h;
  const std::string token = h.token(h.lease());
  h.studio->onCall([](const studio::FakeStudioPort::Call& call) -> asio::awaitable<JSON> {
    if (call.name == "fails")
      throw studio::StudioMcpError(studio::StudioMcpError::Kind::timeout, "late");
    if (call.name == "array") co_return JSON::array();
    co_return JSON{{"content", JSON::array()}, {"_meta", JSON{{"x", 1}}}};
  });

  // Key lengths count UTF-16 units; without a key nothing runs.
  const std::string astral4 = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80";
  // An operation key must be 8 to 128 long, so 7 and 129 characters are refused with 400.
  EXPECT_EQ(h.call(token, "execute_luau", "1234567").status, 400);
  EXPECT_EQ(h.call(token, "execute_luau", std::string(129, 'k')).status, 400);
  // With no _meta there is no operation key, so the call is refused before any operation is
  // stored.
  EXPECT_EQ(h.rpc(token, JSON{{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "tools/call"},
                              {"params", JSON{{"name", "execute_luau"}}}})
                .status,
            400);
  EXPECT_TRUE(h.studio->calls().empty());
  for (const std::string& key : {std::string("12345678"), std::string(128, 'k'), astral4}) {
    EXPECT_EQ(h.call(token, "execute_luau", key).status, 200) << key;
  }

  // The agent's studio_id is overwritten with the session's editor, e1. The JSON-RPC id "r1" comes
  // back as sent.
  const JSON answer = bodyOf(
      h.call(token, "execute_luau", "key-one-1", JSON{{"studio_id", "forged"}, {"a", 1}}, "r1"));
  const JSON result = *answer["result"];
  const std::string opId = text(*result["_meta"], "remote_roblox_studio.operation_id");
  // Studio's own _meta members are kept, and the operation id is added beside them.
  EXPECT_EQ(*result["_meta"], (JSON{{"remote_roblox_studio.operation_id", opId}, {"x", 1}}));
  EXPECT_EQ(*answer["id"], JSON("r1"));
  const auto calls = h.studio->calls();
  EXPECT_EQ(calls.back().arguments, (JSON{{"studio_id", "e1"}, {"a", 1}}));
  EXPECT_EQ(calls.back().timeout, std::chrono::milliseconds(60000));

  // The same key again: the first result, no second call, whatever the name.
  const std::size_t before = h.studio->calls().size();
  // startOperation finds the key already stored and returns its operation, so the recorded result
  // comes back even under another tool name.
  EXPECT_EQ(*bodyOf(h.call(token, "other_tool", "key-one-1"))["result"], result);
  EXPECT_EQ(h.studio->calls().size(), before);

  // Readable by id and by key, with the forwarded arguments.
  const JSON byId = bodyOf(h.ask({"GET", "/v1/operations/" + opId}));
  EXPECT_EQ(byId, bodyOf(h.ask({"GET", h.base() + "/operations/lookup?operation_key=key-one-1"})));
  EXPECT_EQ(text(byId, "state"), "succeeded");
  EXPECT_EQ(*(*byId["input"])["arguments"], (JSON{{"studio_id", "e1"}, {"a", 1}}));
  // A lookup without operation_key finds nothing and answers 404.
  EXPECT_EQ(h.ask({"GET", h.base() + "/operations/lookup"}).status, 404);

  // Failures are tool results with their word, never JSON-RPC errors.
  const JSON failed = *bodyOf(h.call(token, "fails", "key-fail-1"))["result"];
  EXPECT_EQ(*failed["isError"], JSON(true));
  EXPECT_EQ(text((*(*failed["content"]).asArray())[0], "text"), "studio_timeout");
  const JSON failedOp = bodyOf(h.ask(
      {"GET", "/v1/operations/" + text(*failed["_meta"], "remote_roblox_studio.operation_id")}));
  EXPECT_EQ(text(failedOp, "state"), "failed");
  EXPECT_EQ(text(failedOp, "diagnostic"), "studio_timeout");
  EXPECT_EQ(*failedOp["result"], JSON());
  // The array result succeeded but is not an object. With no diagnostic set, the answer falls back
  // to the text "failed".
  const JSON notObject = *bodyOf(h.call(token, "array", "key-array-1"))["result"];
  EXPECT_EQ(text((*(*notObject["content"]).asArray())[0], "text"), "failed");

  // A refused Studio tool never reaches Studio.
  const std::size_t beforeRefusal = h.studio->calls().size();
  // The host's refusal check runs before the Studio call, so the refused tool gets an isError
  // result while Studio's call count stays the same.
  const JSON refused = *bodyOf(h.call(token, "save_place", "key-save-1"))["result"];
  EXPECT_EQ(*refused["isError"], JSON(true));
  EXPECT_EQ(h.studio->calls().size(), beforeRefusal);

  // The same key on another session is another operation; a key whose
  // operation was swept an hour after it finished starts afresh.
  h.pass(3600001);
  const std::string later = h.token(h.lease());
  const JSON again = *bodyOf(h.call(later, "execute_luau", "key-one-1"))["result"];
  EXPECT_NE(text(*again["_meta"], "remote_roblox_studio.operation_id"), opId);
}

// Studio lists every editor it knows about. The agent sees only the entry whose id matches the
// session's editor, and a non-JSON reply becomes an empty list that keeps Studio's isError.
TEST(McpProxy, StudioListShowsOnlyTheSessionsEditor) {
  Bound h;
  const std::string token = h.token(h.lease());
  struct Case {
    const char* name;
    JSON studioResult;
    JSON expected;
  };
  auto textResult = [](std::string text, bool isError = false) {
    return JSON{{"content", JSON::array({JSON{{"type", "text"}, {"text", text}}})},
                {"isError", isError}};
  };
  const std::vector<Case> cases = {
      {"two editors",
       textResult(R"({"studios":[{"id":"e2","name":"B"},{"id":"e1","name":"A"},"x"]})"),
       textResult(R"({"studios":[{"id":"e1","name":"A"}]})")},
      {"not JSON", textResult("Studio is busy"), textResult(R"({"studios":[]})")},
      {"an error stays an error", textResult("No Studio is connected", true),
       textResult(R"({"studios":[]})", true)},
  };
  int n = 0;
  for (const auto& c : cases) {
    h.studio->onCall(
        [result = c.studioResult](const studio::FakeStudioPort::Call&) -> asio::awaitable<JSON> {
          co_return result;
        });
    JSON answer =
        *bodyOf(h.call(token, "list_roblox_studios", "list-key-" + std::to_string(++n)))["result"];
    answer.erase("_meta");
    EXPECT_EQ(answer, c.expected) << c.name;
    // list_roblox_studios is the one call that is not pinned to an editor with studio_id.
    EXPECT_FALSE(h.studio->calls().back().arguments.contains("studio_id")) << c.name;
  }
}

// Two requests under one key make one Studio call, and both get the same answer. A third request,
// under another key, is cancelled while it waits, but its call keeps running.
TEST(McpProxy, SameKeyAtOnceIsOneCallAndWaitsFollowCancellation) {
  Bound h;
  const std::string token = h.token(h.lease());
  auto gate = h.holdCalls();
  auto callRequest = [&](std::string key) { return h.callRequest(token, std::move(key)); };
  auto first = asio::co_spawn(h.executor(), h.controller->handle(callRequest("shared-key")),
                              asio::use_future);
  auto second = asio::co_spawn(h.executor(), h.controller->handle(callRequest("shared-key")),
                               asio::use_future);
  // A third caller that is cancelled while it waits: answered at once, the call runs on.
  asio::cancellation_signal cancel;
  auto third = asio::co_spawn(h.executor(), h.controller->handle(callRequest("other-key")),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // The poll runs for up to about a second, until both distinct calls reach Studio. The extra 50
  // ms lets a wrongly duplicated third call show up before the count is checked.
  for (int i = 0; i < 200 && h.studio->calls().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(h.studio->calls().size(), 2u);
  // The cancel must run on the executor, where the waiter's timer lives. The waiter then throws
  // Cancelled, and the request answers 500 while its operation stays dispatched.
  asio::post(h.executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(third.get().status, 500);
  const JSON running =
      bodyOf(h.ask({"GET", h.base() + "/operations/lookup?operation_key=other-key"}));
  EXPECT_EQ(text(running, "state"), "dispatched");

  // Opening the gate ends both held calls. The shared key's two waiters get identical bodies
  // because they read the same operation and used the same rpc id 1.
  asio::post(h.executor(), [gate] { gate->cancel(); });
  const auto a = bodyOf(first.get());
  const auto b = bodyOf(second.get());
  EXPECT_EQ(a, b);
  EXPECT_EQ(h.studio->calls().size(), 2u);
  // No request waits on the other-key operation now, so its finish is polled for up to about a
  // second.
  for (int i = 0; i < 200; ++i) {
    if (text(bodyOf(h.ask({"GET", h.base() + "/operations/lookup?operation_key=other-key"})),
             "state") == "succeeded") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(text(bodyOf(h.ask({"GET", h.base() + "/operations/lookup?operation_key=other-key"})),
                 "state"),
            "succeeded");
}

// An editor running a call the controller sent it answers nothing else
// until the call ends, whatever became of the session that sent it: a
// session stopped mid-call leaves its editor busy all the same.
TEST(McpProxy, AnEditorRunningACallIsNotAskedWhoItShowsByAnOpenNorByAHello) {
  // Both cases run the same way: whether or not the session is stopped mid-call, e1 stays busy and
  // is skipped.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "session stopped mid-call" : "session live");
    // e1 runs a long call for its session and answers nothing else meanwhile.
    Bound h;
    // This is the time e1 was last asked, which the busy-editor report must carry.
    const std::int64_t identifiedAt = h.clock;
    const std::string token = h.token(h.lease());
    EXPECT_TRUE(h.run(h.controller->busyEditors()).empty());
    auto gate = h.holdCalls();
    auto running = asio::co_spawn(
        h.executor(), h.controller->handle(h.callRequest(token, "long-script")), asio::use_future);
    for (int i = 0; i < 2000 && h.studio->calls().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(h.studio->calls().size(), 1u);
    if (stopped) {
      // Stopping the session does not end the running call, and e1 stays in the report.
      ASSERT_EQ(h.stop(h.id, JSON{{"expected_generation", 1}}).status, 200);
    }
    // The hello's report leaves out the same editor, counting what it last
    // showed and when it was asked.
    EXPECT_EQ(
        h.run(h.controller->busyEditors()),
        (service::BusyEditors{
            {"e1", service::LastIdentity{placeIdentity("42", "1818", "1003"), identifiedAt}}}));

    // From here on, asking e1 would fail. The 3500 ms pass makes what it said earlier no longer
    // fresh, so an open would have to ask it again.
    Editor busy = cloudEditor("e1");
    busy.identifyFails = true;
    h.studio->set({busy, cloudEditor("e2", "77")});
    h.pass(3500);
    std::vector<std::string> asked;
    // This records which editors the open asks. The hook is cleared right after the open so later
    // identifies are not recorded.
    h.studio->onIdentify([&](const std::string& nativeId) -> asio::awaitable<void> {
      asked.push_back(nativeId);
      co_return;
    });
    const auto opened = h.open(h.workspace(cloudWorkspace("5")));
    h.studio->onIdentify(nullptr);
    ASSERT_EQ(opened.status, 200) << bodyOf(opened).encoded();
    EXPECT_EQ(text(bodyOf(opened), "status"), "starting");
    // Only the free editor, e2, was asked. The open then launched Studio on place 5 and reports
    // starting.
    EXPECT_EQ(asked, std::vector<std::string>{"e2"});
    EXPECT_EQ(h.studio->opened(),
              std::vector<studio::StudioLaunch::Place>{studio::StudioLaunch::Place::cloud("5")});

    // Once the held call is released, the request answers 200 and e1 drops out of the busy report.
    asio::post(h.executor(), [gate] { gate->cancel(); });
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(running.get().status, 200);
    EXPECT_TRUE(h.run(h.controller->busyEditors()).empty());
  }
}

// Calls that each run in editor e1 until released, as scripts do; while one
// runs, a probe of e1 waits behind it, as it does in Studio.
struct LongCalls {
  // Open once for every waiter, whenever it comes.
  struct Gate {
    // The flag is atomic because the test thread opens it while coroutines on the executor read
    // it. Polling every 2 ms means a gate opened before anyone waits still lets every later waiter
    // through.
    std::atomic<bool> open{false};
    asio::awaitable<void> pass() {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      while (!open) {
        pause.expires_after(std::chrono::milliseconds(2));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
  };

  // The n-th Studio call waits on gate n modulo the gate count, so calls are released in the order
  // they started.
  LongCalls(Bound& harness, std::size_t count) : h(harness) {
    for (std::size_t i = 0; i < count; ++i) gates.push_back(std::make_shared<Gate>());
    auto started = std::make_shared<std::atomic<std::size_t>>(0);
    h.studio->onCall(
        [gates = gates, started](const studio::FakeStudioPort::Call&) -> asio::awaitable<JSON> {
          co_await gates.at((*started)++ % gates.size())->pass();
          co_return JSON{{"content", JSON::array()}};
        });
    // Asking e1 for its identity waits until every gate is open, which models a probe queued
    // behind the running calls. Other editors answer at once.
    h.studio->onIdentify([gates = gates](const std::string& nativeId) -> asio::awaitable<void> {
      if (nativeId != "e1") co_return;
      for (const auto& gate : gates) co_await gate->pass();
    });
  }
  // All gates open first so nothing stays held. Each answer then gets up to two seconds, so a
  // failed test cannot leave a runner hanging.
  ~LongCalls() {
    for (const auto& gate : gates) gate->open = true;
    // A runner stopped by a failed test runs nothing more.
    for (auto& answer : answers) answer.wait_for(std::chrono::seconds(2));
  }
  // Starts a call under a new key in the session and returns once Studio has it.
  void start(const std::string& token) {
    // The static counter keeps keys unique across every LongCalls in the process, so no call
    // replays an earlier stored result.
    static std::atomic<int> keys{0};
    const std::size_t before = h.studio->calls().size();
    answers.push_back(asio::co_spawn(
        h.executor(),
        h.controller->handle(h.callRequest(token, "long-call-" + std::to_string(++keys))),
        asio::use_future));
    // This waits up to about ten seconds for Studio to record the new call.
    for (int i = 0; i < 2000 && h.studio->calls().size() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(h.studio->calls().size(), before + 1);
  }
  // Lets call `i` end, and waits for its answer.
  void release(std::size_t i) {
    // Only a call that was started has an answer to wait for, so releasing a gate with no call
    // just opens it.
    gates.at(i)->open = true;
    if (i < answers.size()) {
      ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  }

  Bound& h;
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::future<service::TunnelResponse>> answers;
};

// An open on an editor still running the call of a stopped session answers
// with its session, which then holds the editor as the service was told: the
// busy editor gave no identity, so the view has no attestation until it is
// free and asked.
TEST(BusyEditors, AnOpenOnAnEditorRunningAStoppedSessionsCallAnswersWithItsSession) {
  // Here a call outlives its session's stop, and a new session is opened on e1 while that call
  // still runs.
  Bound h;
  const std::string token = h.token(h.lease());
  LongCalls calls(h, 1);
  calls.start(token);
  ASSERT_EQ(h.stop(h.id, JSON{{"expected_generation", 1}}).status, 200);
  // After this pause, an open would normally ask e1 again, but e1 is busy.
  h.pass(3500);  // what e1 said is no longer fresh

  const std::string window = h.workspace(JSON{{"kind", "open_window"}, {"native_id", "e1"}});
  auto openRequest = [&] {
    RequestShape shape{"POST", "/v1/sessions",
                       JSON{{"connection_id", h.connection}, {"workspace_id", window}}};
    shape.deadline = h.clock + 60000;
    auto request = makeRequest(shape);
    // The idempotency key makes the retry below return the same session and view.
    request.headers["idempotency-key"] = "open-e1";
    resign(request);
    return request;
  };
  // The five-second bound checks that the open does not wait behind e1's running call.
  const auto opened = h.send(openRequest(), std::chrono::seconds(5));
  ASSERT_EQ(opened.status, 200) << bodyOf(opened).encoded();
  const JSON view = bodyOf(opened);
  const std::string id = text(view, "id");
  EXPECT_EQ(text(view, "status"), "ready");
  EXPECT_EQ((*view["data"])["attestation"], nullptr);
  // A retry under the key is the same answer; another open names this session.
  EXPECT_EQ(bodyOf(h.send(openRequest())), view);
  // Without the key, a second open on e1 conflicts and names the session that now holds it.
  const auto again = h.open(window);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(bodyOf(again), (JSON{{"code", "place_open"}, {"session_id", id}}));

  calls.release(0);
  const int asked = h.studio->identifications();
  // With e1 free, viewing the session asks it exactly once, and the view now carries e1's
  // attestation for user 42.
  const JSON free = h.view(id);
  EXPECT_EQ(text(free, "status"), "ready");
  const JSON* attested = (*free["data"])["attestation"];
  ASSERT_NE(attested, nullptr);
  EXPECT_EQ(text(*attested, "native_id"), "e1");
  EXPECT_EQ(text(*attested, "user_id"), "42");
  EXPECT_EQ(h.studio->identifications(), asked + 1);
}

// While e1 runs a call, every route that would ask it answers at once from
// what is known of it; e2, free, is asked and attested as usual.
TEST(BusyEditors, EveryRouteAnswersAtOnceFromWhatIsKnownOfABusyEditor) {
  // Each case runs in a fresh harness with e1 busy. markAfter sets a sign-in mark relative to e1's
  // last ask, or none; a mark in the same millisecond as the ask counts as newer.
  struct Case {
    const char* name;
    // The newest sign-in mark, ms after the last time e1 was asked.
    std::optional<std::int64_t> markAfter;
    std::function<std::string(Bound&)> path;
    std::function<void(Bound&, const JSON&, const std::string& other)> check;
  };
  auto attestationOf = [](const JSON& view) { return (*view["data"])["attestation"]; };
  // The busy editor is listed first, from what it last said, bound to h.id. The second row is e2's
  // session.
  auto listsTheBusyEditor = [](Bound& h, const JSON& rows, const std::string& other) {
    ASSERT_EQ(rows.asArray()->size(), 2u);
    const JSON& busy = rows.asArray()->at(0);
    EXPECT_EQ(text(busy, "native_id"), "e1");
    EXPECT_EQ(text(busy, "user_id"), "42");
    EXPECT_EQ(text(busy, "place_id"), "1818");
    EXPECT_EQ(text(busy, "session_id"), h.id);
    EXPECT_EQ(text(rows.asArray()->at(1), "session_id"), other);
  };
  auto windows = [](Bound&) { return std::string("/v1/windows"); };
  const std::vector<Case> cases = {
      {"session view", std::nullopt, [](Bound& h) { return h.base(); },
       [&](Bound&, const JSON& view, const std::string&) {
         EXPECT_EQ(text(view, "status"), "ready");
         EXPECT_EQ(attestationOf(view), nullptr);
       }},
      {"session list", std::nullopt, [](Bound&) { return std::string("/v1/sessions"); },
       [&](Bound& h, const JSON& list, const std::string& other) {
         ASSERT_EQ(list.asArray()->size(), 2u);
         for (const auto& view : *list.asArray()) {
           const JSON* attested = attestationOf(view);
           if (text(view, "id") == h.id) {
             EXPECT_EQ(attested, nullptr);
           } else {
             EXPECT_EQ(text(view, "id"), other);
             ASSERT_NE(attested, nullptr);
             EXPECT_EQ(text(*attested, "native_id"), "e2");
           }
         }
       }},
      {"window list", std::nullopt, windows, listsTheBusyEditor},
      {"window list, older mark", -1, windows, listsTheBusyEditor},
      // Who is in e1 is unknown since: it is left out, as the hello leaves it.
      {"window list, newer mark", 0, windows,
       [](Bound&, const JSON& rows, const std::string& other) {
         ASSERT_EQ(rows.asArray()->size(), 1u);
         EXPECT_EQ(text(rows.asArray()->at(0), "native_id"), "e2");
         EXPECT_EQ(text(rows.asArray()->at(0), "session_id"), other);
       }},
      {"sign-in check", std::nullopt,
       [](Bound& h) { return "/v1/connections/" + h.connection + "/signin"; },
       [](Bound&, const JSON& state, const std::string&) {
         // With no mark, or a mark older than e1's last ask, the sign-in state comes from e1's
         // known identity.
         EXPECT_EQ(state, (JSON{{"signed_in", true}, {"state", "valid"}}));
       }},
      {"sign-in check, older mark", -1,
       [](Bound& h) { return "/v1/connections/" + h.connection + "/signin"; },
       [](Bound&, const JSON& state, const std::string&) {
         EXPECT_EQ(state, (JSON{{"signed_in", true}, {"state", "valid"}}));
       }},
      {"sign-in check, newer mark", 0,
       [](Bound& h) { return "/v1/connections/" + h.connection + "/signin"; },
       [](Bound&, const JSON& state, const std::string&) {
         // A mark at or after e1's last ask means its account is unknown, so the check answers
         // wrong_account.
         EXPECT_EQ(state, (JSON{{"signed_in", false}, {"state", "wrong_account"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bound h;  // e1 shows 1818 for user 42, bound to h.id
    const std::int64_t e1AskedAt = h.clock;
    Editor other{"e2", "7"};
    // e2 shows user 7 on place 77, so it can be told apart from e1's user 42 on 1818.
    other.identity = placeIdentity("7", "77", "1003");
    h.studio->set({cloudEditor("e1"), other});
    const std::string otherId = text(bodyOf(h.open(h.workspace(cloudWorkspace("77")))), "id");
    const std::string token = h.token(h.lease());
    LongCalls calls(h, 1);
    calls.start(token);
    if (c.markAfter) {
      h.signIn->set(
          studio::SignInMark{studio::SignInMark::State::signedIn, e1AskedAt + *c.markAfter});
    }
    h.pass(3500);  // nothing either editor said is fresh

    const int asked = h.studio->identifications();
    RequestShape shape{"GET", c.path(h)};
    shape.deadline = h.clock + 60000;
    service::TunnelResponse answer;
    // A send that throws is logged as a failure, and the loop moves on to the next case.
    try {
      answer = h.send(makeRequest(shape), std::chrono::seconds(5));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    ASSERT_EQ(answer.status, 200) << bodyOf(answer).encoded();
    c.check(h, bodyOf(answer), otherId);
    // Only the free editor was asked, and at most once.
    EXPECT_LE(h.studio->identifications(), asked + 1);
  }
}

// A hello's report counts a busy editor by what it last said, unless Studio
// logged a sign-in or sign-out since: then it cannot say who is in it. Once
// such an editor runs none of our calls, it is asked who it shows and the
// daemon is told at once, so the service hears soon; the next report counts
// it as it is, even when it is busy again.
TEST(BusyEditors, AnEditorAHelloCouldNotCountRingsOnceItsLastCallEnds) {
  // A busy editor that a hello could not count is asked again, and the daemon told once, only
  // after its last running call ends.
  Bound h;  // e1 was asked at the start
  const std::int64_t e1AskedAt = h.clock;
  const std::string token = h.token(h.lease());
  h.pass(3500);
  // How often the daemon was told, once `count` rings came or a while passed.
  auto rings = [&h](int count, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (h.editorsFreed < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return h.editorsFreed.load();
  };
  const std::chrono::milliseconds aWhile(200);
  {
    // Counted by what it last said, and no sign-in since: the report was right.
    LongCalls calls(h, 1);
    calls.start(token);
    EXPECT_EQ(h.run(h.controller->busyEditors()).size(), 1u);
    calls.release(0);
  }
  // A sign-in on another editor's account while e1 runs two calls.
  const studio::SignInMark mark{studio::SignInMark::State::signedIn, h.clock};
  h.signIn->set(mark);
  h.pass(1);
  {
    // This call runs and ends with no hello in between, so nothing was left uncounted and nothing
    // rings.
    LongCalls unseen(h, 1);  // no hello while it ran
    unseen.start(token);
    unseen.release(0);
  }
  EXPECT_EQ(rings(1, aWhile), 0);
  const int asked = h.studio->identifications();
  LongCalls calls(h, 2);
  calls.start(token);
  calls.start(token);
  // The report still carries e1's original ask time, since e1 has not been asked while busy.
  EXPECT_EQ(h.run(h.controller->busyEditors()).at("e1").askedAt, e1AskedAt);
  calls.release(0);
  EXPECT_EQ(rings(1, aWhile), 0);  // e1 still runs the other call
  calls.release(1);
  // Only when the second call ends is e1 free. It is asked once, and the daemon is told once.
  EXPECT_EQ(rings(1), 1);
  EXPECT_EQ(h.studio->identifications(), asked + 1);

  // Asked once free, it counts as it is from then on.
  LongCalls next(h, 1);
  next.start(token);
  const auto busy = h.run(h.controller->busyEditors());
  // Asked after the mark, e1 now counts by its real identity even while busy again. No further
  // ring follows.
  EXPECT_EQ(busy.at("e1").counted(mark), placeIdentity("42", "1818", "1003"));
  next.release(0);
  EXPECT_EQ(rings(2, aWhile), 1);
}

// After stopAll, a call that ends asks e1 nothing and rings nothing, even though the last report
// could not count e1.
TEST(BusyEditors, ACallEndingAfterTheStopAsksNothingAndRingsNothing) {
  Bound h;
  const std::string token = h.token(h.lease());
  h.pass(3500);
  // A sign-in since e1 was asked: the report cannot count it.
  h.signIn->set(studio::SignInMark{studio::SignInMark::State::signedIn, h.clock});
  h.pass(1);
  LongCalls calls(h, 1);
  calls.start(token);
  EXPECT_EQ(h.run(h.controller->busyEditors()).size(), 1u);
  const int asked = h.studio->identifications();
  h.run(h.controller->stopAll());
  calls.release(0);
  // A fixed wait is used because there is no event to poll for when nothing should happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(h.editorsFreed, 0);
  EXPECT_EQ(h.studio->identifications(), asked);
}

// With 900000 ms left, Studio gets a 600000 ms limit. With 4000 ms left it gets the 5000 ms floor,
// and with 7000 ms left it gets exactly the remaining time.
TEST(McpProxy, CallTimeLimitFollowsTheDeadline) {
  Bound h;
  const std::string token = h.token(h.lease());
  struct Case {
    std::int64_t deadlineAhead;
    std::int64_t limit;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{900000, 600000}, {4000, 5000}, {7000, 7000}}) {
    const auto request = h.callRequest(token, "limit-key-" + std::to_string(++n), c.deadlineAhead);
    EXPECT_EQ(h.send(request).status, 200);
    EXPECT_EQ(h.studio->calls().back().timeout, std::chrono::milliseconds(c.limit))
        << c.deadlineAhead;
  }
}

}  // namespace
}  // namespace kelvane::host::controller
