/*
 * Tests the close-editor route against the fake Studio and capture-program ports of the shared
 * harness. Closing sends the request, counts presses as the editor requests that carry a key, and
 * editorGoes makes both Studio's list and the capture program report the window gone. The cases
 * cover a close confirmed at once, one still open after the watch and confirmed by the next
 * request, refusals that press nothing, a next request succeeding after every failure or
 * cancellation, and refusal while a tool call holds the editor, whether it is the session's own
 * call or one that outlived its session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/controller/view_test_support.h"
#include "host/foundation/cancelled.h"

namespace kelvane::host::controller {
namespace {

using namespace testing;
namespace asio = boost::asio;

struct Closing : Bound {
  // withView false builds the harness without a capture program, and the controller then answers
  // session_not_ready.
  explicit Closing(bool withView = true) : Bound(withView) {}

  // The default body matches the session's generation 1, which every test here expects.
  service::TunnelResponse close(std::optional<JSON> body = JSON{{"expected_generation", 1}}) {
    return ask({"POST", "/v1/sessions/" + session + "/close-editor", std::move(body)});
  }
  // Presses of the close button: editor requests that carry a key.
  std::size_t presses() const {
    std::size_t n = 0;
    // The second argument is the key: the lookup sends it empty, and the press sends the id that
    // the lookup found.
    for (const auto& r : viewRequests("editor")) n += r.arguments.at(1).empty() ? 0 : 1;
    return n;
  }
  // The editor's window goes away for good.
  void editorGoes() {
    // Each side covers one check of the watch: an empty Studio list leads it to ask the capture
    // program, and editorGone true lets it succeed.
    studio->set({});
    view->change([](auto& s) { s.editorGone = true; });
  }
};

// An access token to the session, under a writer lease taken for it.
std::string accessToken(ControllerHarness& c, const std::string& session) {
  // Access needs a writer lease first; its id and fence go into the access request.
  const JSON lease = bodyOf(c.ask(
      {"POST", "/v1/sessions/" + session + "/writer-lease", JSON{{"expected_generation", 1}}}));
  return text(bodyOf(c.ask({"POST", "/v1/sessions/" + session + "/access",
                            JSON{{"expected_generation", 1},
                                 {"lease_id", *lease["id"]},
                                 {"expected_lease_fence", *lease["fence"]}}})),
              "access_token");
}

// Starts a tool call in the session and returns once Studio has it.
std::future<service::TunnelResponse> startCall(ControllerHarness& c, const std::string& session,
                                               const std::string& token) {
  // A tools/call with an operation key and no arguments. The lambda in onCall decides what Studio
  // answers.
  auto call = makeRequest(
      {"POST", "/v1/sessions/" + session + "/mcp",
       JSON{{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params", JSON{{"name", "execute_luau"},
                            {"_meta", JSON{{"remote_roblox_studio.operation_key", "key-0001"}}}}}},
       std::nullopt, c.clock + 60000});
  call.headers["authorization"] = "Bearer " + token;
  resign(call);
  // Spawned as its own task, so the call keeps running while the test thread goes on to close the
  // editor.
  auto running = asio::co_spawn(c.executor(), c.controller->handle(call), asio::use_future);
  // Waits up to 400 × 5 ms = 2 s for the fake Studio to record the call, which means the operation
  // has been dispatched.
  for (int i = 0; i < 400 && c.studio->calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(c.studio->calls().size(), 1u);
  return running;
}

TEST(EditorClose, PressesWatchesAndStopsTheSession) {
  Closing c;
  // Fires on the press, the keyed request, whose key the expectation below shows as "100/1". The
  // window is therefore gone by the first poll of the watch.
  c.view->onRequest([&c](const Request& r) -> boost::asio::awaitable<void> {
    if (r.operation == "editor" && r.arguments.at(1) == "100/1") c.editorGoes();
    co_return;
  });
  const auto closed = c.close();
  ASSERT_EQ(closed.status, 200) << bodyOf(closed).encoded();
  EXPECT_EQ(bodyOf(closed), (JSON{{"id", c.session}, {"generation", 1}, {"editor_closed", true}}));
  EXPECT_EQ(c.viewRequests("editor"),
            (std::vector<Request>{{"editor", {"Obby", ""}}, {"editor", {"Obby", "100/1"}}}));
  EXPECT_EQ(c.viewRequests("editorGone"), (std::vector<Request>{{"editorGone", {"100/1"}}}));
  // No sleep was needed because the first check after the press already found the window gone.
  EXPECT_EQ(c.sleeps, 0);
  // Success ends the session as Stopped.
  EXPECT_EQ(text(bodyOf(c.ask({"GET", "/v1/sessions/" + c.session})), "status"), "stopped");
  // Closed is closed: the answer comes again without asking anyone.
  c.view->onRequest(nullptr);
  const auto before = c.view->requests().size();
  EXPECT_EQ(c.close().status, 200);
  EXPECT_EQ(c.view->requests().size(), before);
}

TEST(EditorClose, StillOpenAfterFiveSecondsIsPendingAndTheNextRequestConfirms) {
  Closing c;
  std::optional<service::TunnelResponse> second;
  // onSleep runs at each sleep of the watch. The first one sends a second close while the first
  // holds closeBusy, and every later sleep returns at once.
  c.onSleep = [&c, &second]() -> boost::asio::awaitable<void> {
    if (second) co_return;
    // A second close while the first is watching.
    auto request = makeRequest({"POST", "/v1/sessions/" + c.session + "/close-editor",
                                JSON{{"expected_generation", 1}}, std::nullopt, c.clock + 60000});
    second = co_await c.controller->handle(request);
  };
  expectRefusal(c.close(), 409, "editor_close_pending", std::nullopt);
  ASSERT_TRUE(second);
  expectRefusal(*second, 409, "editor_close_busy", std::nullopt, "second");
  // 250 ms apart on the injected clock until 5 s have passed.
  EXPECT_EQ(c.sleeps, 20);
  EXPECT_EQ(c.continuous, 5000);
  EXPECT_EQ(c.presses(), 1u);
  c.onSleep = nullptr;

  // Still listed: pressed again, with the same editor id.
  expectRefusal(c.close(), 409, "editor_close_pending", std::nullopt, "again");
  EXPECT_EQ(c.presses(), 2u);

  // Gone by the next request: one check with the capture program confirms it.
  c.editorGoes();
  const auto gone = c.viewRequests("editorGone").size();
  // Studio's list is empty, so this takes the gone branch with the key stored by the earlier
  // presses, and no new press is made.
  EXPECT_EQ(c.close().status, 200);
  EXPECT_EQ(c.viewRequests("editorGone").size(), gone + 1);
  EXPECT_EQ(c.presses(), 2u);
}

TEST(EditorClose, RefusesWhatItCannotTellApartAndPressesNothing) {
  struct Case {
    const char* name;
    std::function<void(Closing&)> arrange;
    std::optional<JSON> body;
    int status;
    const char* code;
  };
  // Adds a second editor "studio-2" on place 77 whose window has the given name, so two titles can
  // be alike.
  auto alsoOpen = [](std::string name) {
    return [name](Closing& c) {
      Editor other{"studio-2", "42"};
      other.identity = studio::StudioIdentity{"42", "77", "78", "9", "User", {}};
      other.name = name;
      c.studio->add(other);
    };
  };
  // Replaces the listed editors with a single "studio-1", whose identity carries the given user
  // and place and whose window is titled for place 1818.
  auto bound = [](std::string user, std::string place) {
    return [user, place](Closing& c) {
      Editor editor{"studio-1", user};
      editor.identity = studio::StudioIdentity{user, place, "1003", "9", "User", {}};
      editor.name = "Obby (placeId: 1818)";
      c.studio->set({editor});
    };
  };
  const JSON good{{"expected_generation", 1}};
  const std::vector<Case> cases = {
      {"no body", [](Closing&) {}, std::nullopt, 400, "invalid_request"},
      {"empty body", [](Closing&) {}, JSON::object(), 400, "invalid_request"},
      {"generation as text", [](Closing&) {}, JSON{{"expected_generation", "1"}}, 400,
       "invalid_request"},
      {"stale generation", [](Closing&) {}, JSON{{"expected_generation", 2}}, 409,
       "stale_generation"},
      {"title differing in case", alsoOpen("OBBY"), good, 409, "editor_close_target"},
      {"title with the place suffix, other case", alsoOpen("obby (placeId: 77)"), good, 409,
       "editor_close_target"},
      {"another user", bound("43", "1818"), good, 409, "editor_close_target"},
      {"another place", bound("42", "1819"), good, 409, "editor_close_target"},
      {"no identity",
       [](Closing& c) {
         c.studio->set({Editor{"studio-1", std::nullopt}});
       },
       good, 409, "editor_close_target"},
      {"window not found",
       [](Closing& c) {
         c.view->change([](auto& s) { s.failures = {{"editor", "viewport_not_found"}}; });
       },
       good, 409, "editor_close_target"},
      {"gone before any close", [](Closing& c) { c.studio->set({}); }, good, 409,
       "editor_close_unverified"},
  };
  for (const auto& k : cases) {
    Closing c;
    k.arrange(c);
    // Twice: a refusal leaves nothing busy behind.
    for (int round = 0; round < 2; ++round) {
      // The second round would get editor_close_busy if the first had left closeBusy set.
      expectRefusal(c.close(k.body), k.status, k.code, std::nullopt, k.name);
    }
    // Every refusal comes before the keyed request, and none reaches the watch.
    EXPECT_EQ(c.presses(), 0u) << k.name;
    EXPECT_EQ(c.sleeps, 0) << k.name;
  }

  Closing noView(false);
  // Without a capture program, view_ is null and the readiness check refuses.
  expectRefusal(noView.close(), 409, "session_not_ready", std::nullopt, "no view port");
}

TEST(EditorClose, ANewRequestRunsAfterEveryFailure) {
  struct Case {
    const char* name;
    std::function<void(Closing&)> arrange;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"cancelled while sleeping",
       [](Closing& c) {
         // Thrown from the watch sleep, after the press. The request answers 500 controller_error,
         // and closeBusy must still be cleared.
         c.onSleep = []() -> boost::asio::awaitable<void> { throw foundation::Cancelled(); };
       },
       500, "controller_error"},
      {"view port fails while watching",
       [](Closing& c) {
         c.view->onRequest([&c](const Request& r) -> boost::asio::awaitable<void> {
           // The list is emptied at the press, so the watch goes on to editorGone, which is set to
           // fail.
           if (r.operation == "editor" && !r.arguments.at(1).empty()) c.studio->set({});
           co_return;
         });
         c.view->change([](auto& s) { s.failures = {{"editorGone", "viewport_unavailable"}}; });
       },
       500, "controller_error"},
      {"Studio unreachable while watching",
       [](Closing& c) {
         c.view->onRequest([&c](const Request& r) -> boost::asio::awaitable<void> {
           // The listing fails from the press on, so the first poll of the watch throws, and the
           // request answers 503.
           if (r.operation == "editor" && !r.arguments.at(1).empty()) c.studio->failListing();
           co_return;
         });
       },
       503, "studio_unavailable"},
  };
  for (const auto& k : cases) {
    Closing c;
    k.arrange(c);
    expectRefusal(c.close(), k.status, k.code, std::nullopt, k.name);
    c.onSleep = nullptr;
    c.view->onRequest(nullptr);
    c.view->change([](auto& s) { s.failures.clear(); });
    // The press key from the failed request is stored, so the next close confirms through the gone
    // branch.
    c.editorGoes();
    EXPECT_EQ(c.close().status, 200) << k.name;
  }
}

TEST(EditorClose, ACancelledRequestLeavesNothingBusy) {
  Closing c;
  auto gate =
      std::make_shared<asio::steady_timer>(c.executor(), asio::steady_timer::time_point::max());
  std::atomic<bool> waiting{false};
  c.onSleep = [gate, &waiting]() -> asio::awaitable<void> {
    waiting = true;
    co_await gate->async_wait(asio::use_awaitable);
  };
  asio::cancellation_signal cancel;
  auto closing = asio::co_spawn(
      c.executor(),
      c.controller->handle(
          makeRequest({"POST", "/v1/sessions/" + c.session + "/close-editor",
                       JSON{{"expected_generation", 1}}, std::nullopt, c.clock + 60000})),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  for (int i = 0; i < 400 && !waiting; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting);
  // Posted, so emit runs on the executor where the coroutine waits rather than at the same time
  // from the test thread.
  asio::post(c.executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Terminal cancellation comes back as 500 controller_error, through the same rethrow path as
  // other failures.
  expectRefusal(closing.get(), 500, "controller_error", std::nullopt);
  c.onSleep = nullptr;
  c.editorGoes();
  // 200 here shows that closeBusy was cleared even though the request was cancelled.
  EXPECT_EQ(c.close().status, 200);
}

TEST(EditorClose, WaitsForTheSessionsRunningToolCall) {
  Closing c;
  const std::string token = accessToken(c, c.session);
  ASSERT_FALSE(token.empty());
  auto gate =
      std::make_shared<asio::steady_timer>(c.executor(), asio::steady_timer::time_point::max());
  // With as_tuple, cancelling the timer ends the wait with an error code instead of an exception,
  // and the call answers normally.
  c.studio->onCall([gate](const studio::FakeStudioPort::Call&) -> asio::awaitable<JSON> {
    co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return JSON{{"content", JSON::array()}};
  });
  auto running = startCall(c, c.session, token);
  // The session's operation is still dispatched, so the refusal comes before any window is looked
  // up.
  expectRefusal(c.close(), 409, "editor_close_busy", std::nullopt);
  EXPECT_EQ(c.presses(), 0u);

  asio::post(c.executor(), [gate] { gate->cancel(); });
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(running.get().status, 200);
  // The operation finishes on its own task; the close goes ahead once it has.
  c.view->onRequest([&c](const Request& r) -> asio::awaitable<void> {
    if (r.operation == "editor" && !r.arguments.at(1).empty()) c.editorGoes();
    co_return;
  });
  service::TunnelResponse closed;
  // Up to 200 tries, 5 ms apart, because the operation's finished state lands on its own task
  // after the answer.
  for (int i = 0; i < 200; ++i) {
    closed = c.close();
    if (text(bodyOf(closed), "code") != "editor_close_busy") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(closed.status, 200) << bodyOf(closed).encoded();
}

// A call that outlived its session keeps its editor busy: closing that
// editor for the next session would cut the call off midway, and the editor
// would not say who it shows until the call ends. Refused at once, as under
// the session's own call.
TEST(EditorClose, WaitsForACallThatOutlivedItsSession) {
  ControllerHarness c(true, true);
  const std::string connection =
      openConnection([&c](RequestShape shape) { return c.ask(std::move(shape)); });
  const std::string workspace =
      text(bodyOf(c.ask({"POST", "/v1/workspaces",
                         JSON{{"kind", "local_template"}, {"template", "baseplate"}}})),
           "id");
  // The first session opens the place file in Studio; its editor then shows it.
  c.studio->onOpen([&c](const studio::StudioLaunch::Place& place) {
    // The editor shows the launched file's name, which is what a file target is matched against.
    Editor editor{"e1", "42"};
    editor.file = std::filesystem::path(place.text).filename().string();
    c.studio->add(editor);
  });
  auto open = [&] {
    const JSON opened =
        bodyOf(c.ask({"POST", "/v1/sessions",
                      JSON{{"connection_id", connection}, {"workspace_id", workspace}}}));
    const std::string id = text(opened, "id");
    EXPECT_EQ(text(bodyOf(c.ask({"GET", "/v1/sessions/" + id})), "status"), "ready");
    return id;
  };
  const std::string first = open();
  const std::string token = accessToken(c, first);
  // The call holds the editor, and so would a probe of it, until the gate opens.
  auto open_ = std::make_shared<std::atomic<bool>>(false);
  // Polls a shared atomic flag every 2 ms, because the test thread opens the gate while the
  // controller's executor waits on it.
  auto gate = [open_]() -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!*open_) {
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  c.studio->onCall([gate](const studio::FakeStudioPort::Call&) -> asio::awaitable<JSON> {
    co_await gate();
    co_return JSON{{"content", JSON::array()}};
  });
  // Identify waits on the same gate, so a close that got as far as identifying would hang. The
  // refusal has to come from the outlived-call check before that.
  c.studio->onIdentify([gate](const std::string&) -> asio::awaitable<void> { co_await gate(); });
  auto running = startCall(c, first, token);
  // Stopping the first session while its call is gated leaves the call running in the editor that
  // the second session then uses.
  ASSERT_EQ(
      c.ask({"POST", "/v1/sessions/" + first + "/stop", JSON{{"expected_generation", 1}}}).status,
      200);
  const std::string second = open();

  service::TunnelResponse refused;
  try {
    // Any exception becomes a test failure instead of ending the test, so the gate below still
    // opens and the running call can finish.
    refused = c.send(makeRequest({"POST", "/v1/sessions/" + second + "/close-editor",
                                  JSON{{"expected_generation", 1}}, std::nullopt, c.clock + 60000}),
                     std::chrono::seconds(5));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  expectRefusal(refused, 409, "editor_close_busy", std::nullopt);
  // No request reached the capture program, so neither the lookup nor a press ran.
  EXPECT_TRUE(c.view->requests().empty());
  *open_ = true;
  EXPECT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace kelvane::host::controller
