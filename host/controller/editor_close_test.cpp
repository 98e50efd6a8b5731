#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/controller/view_test_support.h"
#include "host/foundation/cancelled.h"

namespace kelvane::host::controller {
namespace {

using namespace testing;

struct Closing : Bound {
  explicit Closing(bool withView = true) : Bound(withView) {}

  service::TunnelResponse close(std::optional<JSON> body = JSON{{"expected_generation", 1}}) {
    return ask({"POST", "/v1/sessions/" + session + "/close-editor", std::move(body)});
  }
  // Presses of the close button: editor requests that carry a key.
  std::size_t presses() const {
    std::size_t n = 0;
    for (const auto& r : viewRequests("editor")) n += r.arguments.at(1).empty() ? 0 : 1;
    return n;
  }
  // The editor's window goes away for good.
  void editorGoes() {
    studio->set({});
    view->change([](auto& s) { s.editorGone = true; });
  }
};

TEST(EditorClose, PressesWatchesAndStopsTheSession) {
  Closing c;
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
  EXPECT_EQ(c.sleeps, 0);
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
  auto alsoOpen = [](std::string name) {
    return [name](Closing& c) {
      Editor other{"studio-2", "42"};
      other.identity = studio::StudioIdentity{"42", "77", "78", "9", "User", {}};
      other.name = name;
      c.studio->add(other);
    };
  };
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
      expectRefusal(c.close(k.body), k.status, k.code, std::nullopt, k.name);
    }
    EXPECT_EQ(c.presses(), 0u) << k.name;
    EXPECT_EQ(c.sleeps, 0) << k.name;
  }

  Closing noView(false);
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
         c.onSleep = []() -> boost::asio::awaitable<void> { throw foundation::Cancelled(); };
       },
       500, "controller_error"},
      {"view port fails while watching",
       [](Closing& c) {
         c.view->onRequest([&c](const Request& r) -> boost::asio::awaitable<void> {
           if (r.operation == "editor" && !r.arguments.at(1).empty()) c.studio->set({});
           co_return;
         });
         c.view->change([](auto& s) { s.failures = {{"editorGone", "viewport_unavailable"}}; });
       },
       500, "controller_error"},
      {"Studio unreachable while watching",
       [](Closing& c) {
         c.view->onRequest([&c](const Request& r) -> boost::asio::awaitable<void> {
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
    c.editorGoes();
    EXPECT_EQ(c.close().status, 200) << k.name;
  }
}

}  // namespace
}  // namespace kelvane::host::controller
