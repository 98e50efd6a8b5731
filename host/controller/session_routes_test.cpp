/*
 * Tests the local controller's request routes from outside: workspace creation, opening sessions
 * and binding them to Studio editors, stopping and expiry, session and window listings, the work
 * summary reported to the daemon, and place uploads. Most tests build a Sessions harness and drive
 * it with ask, open, view and stop. Its fake Studio port is given a list of editors, and the tests
 * read back how many launches, closes, listings and identity probes it recorded. Time moves with
 * pass, and h.clock is set directly to move only the wall clock. Table-driven tests run their
 * cases in order and tag each failure with the case name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "host/controller/controller_test_support.h"
#include "host/controller/local_controller.h"
#include "host/controller/session_test_support.h"
#include "host/controller/work_summary.h"

namespace kelvane::host::controller {
namespace {

using namespace testing;
using core::JSON;
using Editor = studio::FakeStudioPort::Editor;
using studio::StudioIdentity;

// Posts each body to /v1/workspaces. A refusal must answer with exactly one code field. A success
// must read "ready" and echo only the kind in data, never the target. Cloud ids must be decimal,
// nonzero, without a leading zero and at most 20 digits. The creator type is case-sensitive and
// needs an id. Window ids take 1 to 200 characters. Upload ids longer than 100 characters are
// malformed. A capitalised template name or an upload that was never made is well-formed but
// refused with 409.
TEST(Workspaces, CheckEachKindsFields) {
  // One character past the 200 that the "window" case accepts.
  const std::string id201(201, 'n');
  // Builds a live_cloud_place body from three raw JSON values, so each case can break one field
  // while the others stay valid.
  auto cloud = [](JSON creator, JSON place, JSON universe) {
    return JSON{
        {"kind", "live_cloud_place"},
        {"target", JSON{{"creator", creator}, {"place_id", place}, {"universe_id", universe}}}};
  };
  // The lowercase "user" type is accepted; the "User" case shows the comparison does not fold
  // case.
  const JSON user{{"type", "user"}, {"id", "9"}};
  struct Case {
    const char* name;
    JSON body;
    int status;
    const char* code;
  };
  // A null code marks a case expected to succeed.
  const std::vector<Case> cases = {
      {"cloud", cloudWorkspace(), 200, nullptr},
      {"cloud, 20 digits from 9", cloud(user, "99999999999999999999", "1"), 200, nullptr},
      {"cloud, group creator", cloud(JSON{{"type", "group"}, {"id", "1"}}, "1", "1"), 200, nullptr},
      {"cloud, leading zero", cloud(user, "01818", "1003"), 400, "invalid_request"},
      {"cloud, zero", cloud(user, "0", "1003"), 400, "invalid_request"},
      {"cloud, 21 digits", cloud(user, "123456789012345678901", "1"), 400, "invalid_request"},
      {"cloud, creator type capitalised", cloud(JSON{{"type", "User"}, {"id", "9"}}, "1", "1"), 400,
       "invalid_request"},
      {"cloud, creator without id", cloud(JSON{{"type", "user"}}, "1", "1"), 400,
       "invalid_request"},
      {"cloud, no creator",
       JSON{{"kind", "live_cloud_place"},
            {"target", JSON{{"place_id", "1"}, {"universe_id", "1"}}}},
       400, "invalid_request"},
      {"cloud, empty target", JSON{{"kind", "live_cloud_place"}, {"target", JSON::object()}}, 400,
       "invalid_request"},
      {"cloud reads only its own fields",
       JSON{{"kind", "live_cloud_place"}, {"target", 5}, {"place_upload_id", "nothing"}}, 400,
       "invalid_request"},
      {"window", JSON{{"kind", "open_window"}, {"native_id", std::string(200, 'n')}}, 200, nullptr},
      {"window, 201 characters", JSON{{"kind", "open_window"}, {"native_id", id201}}, 400,
       "invalid_request"},
      {"window, empty id", JSON{{"kind", "open_window"}, {"native_id", ""}}, 400,
       "invalid_request"},
      {"template capitalised", JSON{{"kind", "local_template"}, {"template", "Baseplate"}}, 409,
       "host_target_unsupported"},
      {"template not a string", JSON{{"kind", "local_template"}, {"template", 1}}, 400,
       "invalid_request"},
      {"upload never made", JSON{{"kind", "local_place"}, {"place_upload_id", "u1"}}, 409,
       "place_upload_used"},
      {"upload id too long",
       JSON{{"kind", "local_place"}, {"place_upload_id", std::string(101, 'u')}}, 400,
       "invalid_request"},
      {"unknown kind", JSON{{"kind", "cloud"}}, 400, "invalid_request"},
      {"no kind", JSON{{"native_id", "x"}}, 400, "invalid_request"},
      {"empty object", JSON::object(), 400, "invalid_request"},
      {"not an object", JSON::array({1}), 400, "invalid_request"},
  };
  Sessions h;
  for (const auto& c : cases) {
    const auto answer = h.ask({"POST", "/v1/workspaces", c.body});
    EXPECT_EQ(answer.status, c.status) << c.name;
    const JSON body = bodyOf(answer);
    if (c.code) {
      // Comparing the whole body shows that error answers carry nothing besides the code.
      EXPECT_EQ(body, (JSON{{"code", c.code}})) << c.name;
    } else {
      // Comparing the encoded form checks that the status is a JSON string, not just text that
      // reads "ready".
      EXPECT_EQ(body["status"]->encoded(), "\"ready\"") << c.name;
      EXPECT_EQ(*body["data"], (JSON{{"kind", *c.body["kind"]}})) << c.name;
    }
  }
}

// The ttl must be an integral number from 60 to 86400 inclusive. 600.0 counts as integral, while
// 61.5 and the string "600" are refused. authority_mode must be a known string, so null is
// refused. The test also checks the defaults of a bare open and how bad connection or workspace
// ids are answered.
TEST(OpenSession, ChecksItsBodyAndNames) {
  Sessions h;
  // A window workspace for a window that is not open, so every accepted open fails at once.
  const std::string ws = h.workspace(JSON{{"kind", "open_window"}, {"native_id", "w1"}});
  struct Case {
    const char* name;
    JSON body;
    int status;
  };
  const std::vector<Case> cases = {
      {"ttl 59", JSON{{"ttl_seconds", 59}}, 400},
      {"ttl 86401", JSON{{"ttl_seconds", 86401}}, 400},
      {"ttl 1.5", JSON{{"ttl_seconds", 61.5}}, 400},
      {"ttl as text", JSON{{"ttl_seconds", "600"}}, 400},
      {"mode null", JSON{{"authority_mode", nullptr}}, 400},
      {"mode full", JSON{{"authority_mode", "full"}}, 400},
      {"ttl 60", JSON{{"ttl_seconds", 60}}, 200},
      {"ttl 86400", JSON{{"ttl_seconds", 86400}}, 200},
      {"ttl 600.0", JSON{{"ttl_seconds", 600.0}}, 200},
      {"managed inspection", JSON{{"authority_mode", "managed_inspection"}}, 200},
  };
  for (const auto& c : cases) {
    // No window w1 is open: each session fails at once and blocks nothing.
    const auto answer = h.open(ws, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << bodyOf(answer).encoded();
  }
  // A bare open uses the defaults: full_studio authority and a one-hour ttl. expires_at is
  // reported in whole seconds by integer division of the millisecond time.
  const JSON view = bodyOf(h.open(ws));
  EXPECT_EQ(text(*view["data"], "authority_mode"), "full_studio");
  EXPECT_EQ(*(*view["data"])["expires_at"], JSON((kStart + 3600000) / 1000));
  EXPECT_EQ(text(view, "status"), "failed");
  EXPECT_EQ(text(view, "diagnostic"), "native_studio_closed");
  // A window workspace never asks Studio to launch anything, even when its window is missing.
  EXPECT_TRUE(h.studio->opened().empty());

  // An unknown connection or workspace answers 404, while a connection id of the wrong JSON type
  // answers 400.
  EXPECT_EQ(
      h.ask({"POST", "/v1/sessions", JSON{{"connection_id", "x"}, {"workspace_id", ws}}}).status,
      404);
  EXPECT_EQ(
      h.ask({"POST", "/v1/sessions", JSON{{"connection_id", h.connection}, {"workspace_id", "x"}}})
          .status,
      404);
  EXPECT_EQ(
      h.ask({"POST", "/v1/sessions", JSON{{"connection_id", 1}, {"workspace_id", ws}}}).status,
      400);
}

// A cloud place already shown by an editor binds at once with no launch. Otherwise Studio is
// launched exactly once, and a later view binds the editor that shows up.
TEST(Binding, CloudSessionBindsOrLaunchesOnce) {
  Sessions h;
  const std::string ws = h.workspace(cloudWorkspace());
  // Open already: ready at once, bound to the first editor showing the place.
  h.studio->set({cloudEditor("other", "77"), cloudEditor("first"), cloudEditor("second")});
  JSON view = bodyOf(h.open(ws));
  EXPECT_EQ(text(view, "status"), "ready");
  // The "other" editor shows place 77 and is passed over, and "first" wins over "second" by list
  // order.
  EXPECT_EQ(text(*(*view["data"])["attestation"], "native_id"), "first");
  EXPECT_TRUE(h.studio->opened().empty());
  // Stopping frees the place, so the same workspace can open again below.
  h.stop(text(view, "id"), JSON{{"expected_generation", 1}});

  // Not open: one launch, however many refreshes, then ready when it appears.
  h.studio->set({});
  view = bodyOf(h.open(ws));
  const std::string id = text(view, "id");
  EXPECT_EQ(text(view, "status"), "starting");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text(h.view(id), "status"), "starting");
  // The launch is for the workspace's place id 1818.
  EXPECT_EQ(h.studio->opened(), std::vector{studio::StudioLaunch::Place::cloud("1818")});
  h.studio->set({cloudEditor("late")});
  // The refresh done by view finds the new editor and binds it without launching again.
  EXPECT_EQ(text(h.view(id), "status"), "ready");
  EXPECT_EQ(h.studio->opened().size(), 1u);
}

// The ready time-out is 180000 ms and is measured on time passed, not on the wall clock. At
// exactly 180000 ms the session is still starting, and 1 ms later it fails. Sign-in marks count
// only when the harness launched Studio, and only if they were made at or after the launch time: a
// sign-out at kStart fails the session, while one at kStart - 1 does not.
TEST(Binding, StartingSessionsGiveUp) {
  struct Case {
    const char* name;
    bool launch;
    std::int64_t after;  // ms after opening, for the second refresh
    std::optional<studio::SignInMark> mark;
    std::string status;
    std::string diagnostic;
    std::int64_t wallSet = 0;  // the wall clock set this far, besides the time passed
  };
  using Mark = studio::SignInMark;
  const std::vector<Case> cases = {
      {"exactly the ready time-out", false, 180000, std::nullopt, "starting", ""},
      {"past the ready time-out", false, 180001, std::nullopt, "failed", "native_bind_timeout"},
      {"the wall clock set ten minutes ahead", false, 10, std::nullopt, "starting", "", 600000},
      {"the wall clock set back", false, 180001, std::nullopt, "failed", "native_bind_timeout",
       -600000},
      {"signed out at the launch", true, 10, Mark{Mark::State::signedOut, kStart}, "failed",
       "studio_signed_out"},
      {"signed out after the launch", true, 10, Mark{Mark::State::signedOut, kStart + 5}, "failed",
       "studio_signed_out"},
      {"signed out before the launch", true, 10, Mark{Mark::State::signedOut, kStart - 1},
       "starting", ""},
      {"signed in after the launch", true, 10, Mark{Mark::State::signedIn, kStart + 5}, "starting",
       ""},
      {"sign-out ignored without a launch", false, 10, Mark{Mark::State::signedOut, kStart + 5},
       "starting", ""},
  };
  for (const auto& c : cases) {
    // The flag decides whether the controller launches Studio for a place no editor shows.
    Sessions h(c.launch);
    const std::string id = text(bodyOf(h.open(h.workspace(cloudWorkspace()))), "id");
    // The mark is set after the open, so its time is compared with a launch made at the start
    // time.
    h.signIn->set(c.mark);
    h.pass(c.after);
    // pass has moved time forward already; adding to h.clock then shifts only the wall clock, and
    // the time-out must ignore that shift.
    h.clock += c.wallSet;
    const JSON view = h.view(id);
    EXPECT_EQ(text(view, "status"), c.status) << c.name;
    EXPECT_EQ(text(view, "diagnostic"), c.diagnostic) << c.name;
  }
}

// If the launch throws, the open answers 500 with controller_error. The session is still created,
// and it holds the place from then on.
TEST(Binding, FailedCloudLaunchIsNotRepeated) {
  Sessions h;
  // The hook throws to stand for a machine where Studio cannot be started.
  h.studio->onOpen([](const studio::StudioLaunch::Place&) {
    throw std::runtime_error("Roblox Studio is not installed here");
  });
  const std::string ws = h.workspace(cloudWorkspace());
  const auto first = h.open(ws);
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(bodyOf(first), (JSON{{"code", "controller_error"}}));
  // The session stays, starting, and blocks its place; it is never launched again.
  const auto again = h.open(ws);
  // The second open is refused because the first session, still starting, holds the place, and the
  // refusal names that session.
  EXPECT_EQ(again.status, 409);
  const std::string id = text(bodyOf(again), "session_id");
  EXPECT_EQ(text(h.view(id), "status"), "starting");
  // opened() records the launch attempt even though it threw; the count stays at one.
  EXPECT_EQ(h.studio->opened().size(), 1u);
}

// A ready session keeps its editor while that editor shows any place, and fails only once the
// editor disappears from the listing.
TEST(Binding, ReadySessionFailsWhenItsEditorGoes) {
  Sessions h;
  h.studio->set({cloudEditor("e1")});
  const std::string id = text(bodyOf(h.open(h.workspace(cloudWorkspace()))), "id");
  // Another place in the same editor keeps it ready.
  h.studio->set({cloudEditor("e1", "55")});
  // 3000 ms is enough to make the next view ask Studio again rather than reuse cached identities.
  h.pass(3000);
  EXPECT_EQ(text(h.view(id), "status"), "ready");
  h.studio->set({});
  const JSON view = h.view(id);
  EXPECT_EQ(text(view, "status"), "failed");
  EXPECT_EQ(text(view, "diagnostic"), "native_studio_closed");
  // Ended sessions are not refreshed: Studio is not asked again.
  const int listings = h.studio->listings();
  h.view(id);
  EXPECT_EQ(h.studio->listings(), listings);
}

// Only one live session may hold a place. Concurrent opens race for it, and a window bound to an
// editor already held by a session is refused the same way.
TEST(Sessions, OneLiveSessionPerPlace) {
  Sessions h;
  h.studio->set({cloudEditor("e1"), cloudEditor("e2", "1818")});
  const std::string ws = h.workspace(cloudWorkspace());
  // Two opens at once: one session, one refusal naming it.
  auto a = boost::asio::co_spawn(
      h.executor(),
      h.controller->handle(makeRequest(
          {"POST", "/v1/sessions", JSON{{"connection_id", h.connection}, {"workspace_id", ws}}})),
      boost::asio::use_future);
  auto b = boost::asio::co_spawn(
      h.executor(),
      h.controller->handle(makeRequest(
          {"POST", "/v1/sessions", JSON{{"connection_id", h.connection}, {"workspace_id", ws}}})),
      boost::asio::use_future);
  std::vector<service::TunnelResponse> answers{a.get(), b.get()};
  // The answers are sorted by status, so the check does not depend on which request finished
  // first.
  std::sort(answers.begin(), answers.end(),
            [](const auto& x, const auto& y) { return x.status < y.status; });
  ASSERT_EQ(answers[0].status, 200);
  ASSERT_EQ(answers[1].status, 409);
  const std::string first = text(bodyOf(answers[0]), "id");
  EXPECT_EQ(bodyOf(answers[1]), (JSON{{"code", "place_open"}, {"session_id", first}}));

  // Another universe is another place; a window bound elsewhere still conflicts.
  EXPECT_EQ(h.open(h.workspace(cloudWorkspace("1818", "1004"))).status, 200);
  const auto window = h.open(h.workspace(JSON{{"kind", "open_window"}, {"native_id", "e1"}}));
  EXPECT_EQ(window.status, 409);
  EXPECT_EQ(text(bodyOf(window), "session_id"), first);

  // Once the first has ended, the place is free again.
  EXPECT_EQ(h.stop(first, JSON{{"expected_generation", 1}}).status, 200);
  EXPECT_EQ(h.open(ws).status, 200);

  // While an editor is taken, an open asks Studio who shows the place
  // first, and another open runs meanwhile: still one session, though no
  // editor shows the place yet.
  Sessions t(false);
  // e9 is taken by the session on place 77, so opening 1818 must probe identities. With launching
  // off, that open can only end up starting.
  t.studio->set({cloudEditor("e9", "77"), cloudEditor("e1", "5")});
  ASSERT_EQ(text(bodyOf(t.open(t.workspace(cloudWorkspace("77")))), "status"), "ready");
  const std::string place = t.workspace(cloudWorkspace());
  const auto racing = makeRequest(
      {"POST", "/v1/sessions", JSON{{"connection_id", t.connection}, {"workspace_id", place}}});
  service::TunnelResponse meanwhile;
  // The probe hook runs the racing request to completion while the outer open is still waiting on
  // its probe. The racer wins the place with 200, and the outer open, once it resumes, is refused
  // with a 409 that names it.
  t.studio->onIdentify([&](const std::string&) -> boost::asio::awaitable<void> {
    // The hook clears itself first, so the nested request's own probes do not start yet another
    // request.
    t.studio->onIdentify(nullptr);
    meanwhile = co_await t.controller->handle(racing);
  });
  const auto later = t.open(place);
  ASSERT_EQ(meanwhile.status, 200) << bodyOf(meanwhile).encoded();
  EXPECT_EQ(later.status, 409);
  EXPECT_EQ(bodyOf(later),
            (JSON{{"code", "place_open"}, {"session_id", text(bodyOf(meanwhile), "id")}}));
}

// An editor held by one session makes the place it shows unavailable: the open is refused with
// place_open naming the holder, unless a free editor shows the place. Identities cached by the
// windows route are reused while younger than 3000 ms and asked again at 3000 ms.
TEST(Sessions, OneLiveSessionPerEditor) {
  const JSON windowE1{{"kind", "open_window"}, {"native_id", "e1"}};
  // A first session takes editor e1, the windows route caches every
  // editor's identity, and then a session is opened on cloud place 1818.
  struct Case {
    const char* name;
    JSON first;                   // the workspace of the session that takes e1
    std::vector<Editor> editors;  // open as the first session binds
    std::vector<Editor> later;    // open when the place is asked for; empty: the same
    std::int64_t laterMs;         // from the caching to the open
    bool firstStopped;
    const char* bindsTo;  // none: refused "place_open" naming the first session
    bool launch = false;
    bool firstViewed = false;  // the first session's view reads e1 again before the open
  };
  // The default editor shows place 1818; the same id with "5" shows another place.
  const Editor e1 = cloudEditor("e1");
  const Editor e1Elsewhere = cloudEditor("e1", "5");
  const std::vector<Case> cases = {
      {"the held editor shows the place", windowE1, {e1}, {}, 0, false, nullptr},
      {"a free editor shows it too", windowE1, {e1, cloudEditor("e2")}, {}, 0, false, "e2"},
      {"identities 2999 ms old still count",
       windowE1,
       {e1, cloudEditor("e4", "5")},
       {e1Elsewhere, cloudEditor("e4")},
       2999,
       false,
       nullptr},
      {"identities 3000 ms old are asked again: the place moved to a free editor",
       windowE1,
       {e1, cloudEditor("e4", "5")},
       {e1Elsewhere, cloudEditor("e4")},
       3000,
       false,
       "e4"},
      {"launching on, the held editor asked again still shows the place",
       windowE1,
       {e1},
       {},
       3000,
       false,
       nullptr,
       true},
      {"the held editor asked lately, a free one showing the place asked 3000 ms ago",
       windowE1,
       {e1, cloudEditor("e2")},
       {},
       3000,
       false,
       "e2",
       false,
       true},
      {"the window session that held it stopped", windowE1, {e1}, {}, 0, true, "e1"},
      {"the cloud session that held it stopped", cloudWorkspace(), {e1}, {}, 0, true, "e1"},
  };
  for (const auto& c : cases) {
    Sessions h(c.launch);
    h.studio->set(c.editors);
    const JSON first = bodyOf(h.open(h.workspace(c.first)));
    ASSERT_EQ(text(first, "status"), "ready") << c.name;
    // Listing windows fills the identity cache, and laterMs is counted from this moment.
    ASSERT_EQ(h.ask({"GET", "/v1/windows"}).status, 200) << c.name;
    // The new editor list only matters once the cache is stale or an editor is asked again.
    if (!c.later.empty()) h.studio->set(c.later);
    h.pass(c.laterMs);
    // This view re-reads e1, so e1's identity is fresh while e2's cached one is 3000 ms old; the
    // open still finds e2 and binds it.
    if (c.firstViewed) {
      ASSERT_EQ(text(h.view(text(first, "id")), "status"), "ready") << c.name;
    }
    if (c.firstStopped) {
      ASSERT_EQ(h.stop(text(first, "id"), JSON{{"expected_generation", 1}}).status, 200);
    }
    const auto cloud = h.open(h.workspace(cloudWorkspace()));
    // A refusal must also leave Studio without any launch request.
    if (!c.bindsTo) {
      EXPECT_EQ(cloud.status, 409) << c.name;
      EXPECT_EQ(bodyOf(cloud), (JSON{{"code", "place_open"}, {"session_id", text(first, "id")}}))
          << c.name;
      EXPECT_TRUE(h.studio->opened().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(cloud.status, 200) << c.name << bodyOf(cloud).encoded();
    EXPECT_EQ(text(bodyOf(cloud), "status"), "ready") << c.name;
    EXPECT_EQ(text(*(*bodyOf(cloud)["data"])["attestation"], "native_id"), c.bindsTo) << c.name;
  }
  {
    // A starting session does not bind an editor that another session has
    // taken meanwhile; it binds once that one is over.
    Sessions h(false);
    // With launching off and no editor present, the cloud session stays starting.
    const std::string cloud = text(bodyOf(h.open(h.workspace(cloudWorkspace()))), "id");
    h.studio->set({cloudEditor("e1")});
    // The window session takes e1 although e1 shows 1818, because it asked for that window by id.
    const JSON window = bodyOf(h.open(h.workspace(windowE1)));
    ASSERT_EQ(text(window, "status"), "ready");
    EXPECT_EQ(text(h.view(cloud), "status"), "starting");
    const auto listed = bodyOf(h.ask({"GET", "/v1/windows"}));
    // The windows route reports e1 as held by the window session, not by the cloud session.
    EXPECT_EQ(text((*listed.asArray())[0], "session_id"), text(window, "id"));
    h.stop(text(window, "id"), JSON{{"expected_generation", 1}});
    // Once the window session stops, the next refresh binds the starting cloud session to e1.
    EXPECT_EQ(text(h.view(cloud), "status"), "ready");
  }
  {
    // Studio unreachable when the editors are asked again: the open fails
    // and leaves no session behind to hold the place.
    Sessions h(false);
    // e9 is held by the session on 77, so the next open has to list and probe editors.
    h.studio->set({cloudEditor("e9", "77"), cloudEditor("e1")});
    ASSERT_EQ(text(bodyOf(h.open(h.workspace(cloudWorkspace("77")))), "status"), "ready");
    const std::string ws = h.workspace(cloudWorkspace());
    // The listing fails, so the open answers 503.
    h.studio->failListing();
    EXPECT_EQ(h.open(ws).status, 503);
    h.studio->set({cloudEditor("e9", "77"), cloudEditor("e1")});
    // The listing works again and the open succeeds, which shows the failed open left no session
    // holding the place.
    EXPECT_EQ(text(bodyOf(h.open(ws)), "status"), "ready");
  }
}

// A held editor that fails its probe is judged by the identity it last gave. If that was the
// place, the open is refused; if not, the open goes on. An editor that does not answer never fails
// the open, and no editor is probed twice.
TEST(Sessions, AnEditorThatDoesNotAnswerNeitherFailsNorHoldsUpAnOpen) {
  // A window session takes e1, the windows route caches every editor's
  // identity, and 3.5 s later a session is opened on cloud place 1818.
  auto failing = [](Editor e) {
    e.identifyFails = true;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Editor> editors;  // open as the window session binds
    std::vector<Editor> later;    // open when the place is asked for
    std::int64_t probeMs;         // how long each identity probe takes
    int status;
    const char* state;    // "ready" on `bindsTo`, or "starting" with Studio asked to open it
    const char* bindsTo;  // for "ready"
  };
  const std::vector<Case> cases = {
      {"the held editor does not answer; no editor shows the place",
       {cloudEditor("e1", "5")},
       {failing(cloudEditor("e1", "5"))},
       0,
       200,
       "starting",
       nullptr},
      {"the held editor does not answer; a free editor shows the place",
       {cloudEditor("e1", "5"), cloudEditor("e4", "5")},
       {failing(cloudEditor("e1", "5")), cloudEditor("e4")},
       0,
       200,
       "ready",
       "e4"},
      {"the held editor does not answer; it was last seen on the place",
       {cloudEditor("e1")},
       {failing(cloudEditor("e1"))},
       0,
       409,
       nullptr,
       nullptr},
      {"the held editor answers; it is still on the place",
       {cloudEditor("e1")},
       {},
       0,
       409,
       nullptr,
       nullptr},
      {"probes take 5 s each",
       {cloudEditor("e1", "5"), cloudEditor("e2", "5"), cloudEditor("e3", "5")},
       {},
       5000,
       200,
       "starting",
       nullptr},
  };
  for (const auto& c : cases) {
    Sessions h;
    h.studio->set(c.editors);
    const JSON first =
        bodyOf(h.open(h.workspace(JSON{{"kind", "open_window"}, {"native_id", "e1"}})));
    ASSERT_EQ(text(first, "status"), "ready") << c.name;
    ASSERT_EQ(h.ask({"GET", "/v1/windows"}).status, 200) << c.name;
    if (!c.later.empty()) h.studio->set(c.later);
    // 3500 ms makes the cached identities stale, so the open probes again.
    h.pass(3500);
    const std::string ws = h.workspace(cloudWorkspace());
    std::vector<std::string> asked;
    // The hook records each probed id and advances time by probeMs to stand for a slow probe.
    h.studio->onIdentify([&](const std::string& nativeId) -> boost::asio::awaitable<void> {
      asked.push_back(nativeId);
      h.pass(c.probeMs);
      co_return;
    });
    const auto cloud = h.open(ws);
    h.studio->onIdentify(nullptr);

    // Each editor is probed at most once during the open.
    for (const auto& e : asked) {
      EXPECT_EQ(std::count(asked.begin(), asked.end(), e), 1) << c.name << ": " << e;
    }
    EXPECT_EQ(cloud.status, c.status) << c.name << ": " << bodyOf(cloud).encoded();
    // The rest of the checks assume the expected status, so a mismatch skips them.
    if (cloud.status != c.status) continue;
    if (c.status == 409) {
      EXPECT_EQ(bodyOf(cloud), (JSON{{"code", "place_open"}, {"session_id", text(first, "id")}}))
          << c.name;
      EXPECT_TRUE(h.studio->opened().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(text(bodyOf(cloud), "status"), c.state) << c.name;
    if (c.bindsTo) {
      EXPECT_EQ(text(*(*bodyOf(cloud)["data"])["attestation"], "native_id"), c.bindsTo) << c.name;
      EXPECT_TRUE(h.studio->opened().empty()) << c.name;
    } else {
      EXPECT_EQ(
          h.studio->opened(),
          std::vector<studio::StudioLaunch::Place>{studio::StudioLaunch::Place::cloud("1818")})
          << c.name;
    }
  }
}

// e4's identity from before it went silent must not bind a session or be attested. While e4 may
// still show the place, Studio is not launched. The next view uses whatever e4 reports by then.
// The window case answers 503 yet leaves a session that is found by listing.
TEST(Sessions, WhatASilentEditorShowedBeforeNeitherBindsNorAttests) {
  // The windows route sees e4 on cloud place 1818. e4 then opens place 8181
  // and answers nothing for a while, as Studio does while it loads a place,
  // and 3.5 s later a session is opened. Then e4 answers again.
  Editor silent = cloudEditor("e4", "8181");
  silent.identifyFails = true;
  struct Case {
    const char* name;
    bool held;  // a window session holds e1, which shows place 5 and answers
    JSON workspace;
    int status;            // of the open
    Editor answers;        // e4 once it answers again
    const char* then;      // the session's state at the next look
    const char* attested;  // the place that look attests, if any
    bool launched;         // whether Studio was asked to open 1818 by then
  };
  const std::vector<Case> cases = {
      {"no editor held; e4 comes back on another place", false, cloudWorkspace(), 200,
       cloudEditor("e4", "8181"), "starting", nullptr, true},
      {"an editor held; e4 comes back on the place", true, cloudWorkspace(), 200, cloudEditor("e4"),
       "ready", "1818", false},
      {"a window open on e4", false, JSON{{"kind", "open_window"}, {"native_id", "e4"}}, 503,
       cloudEditor("e4", "8181"), "ready", "8181", false},
  };
  for (const auto& c : cases) {
    Sessions h;
    std::vector<Editor> editors;
    if (c.held) editors.push_back(cloudEditor("e1", "5"));
    editors.push_back(cloudEditor("e4"));
    h.studio->set(editors);
    if (c.held) {
      const JSON first =
          bodyOf(h.open(h.workspace(JSON{{"kind", "open_window"}, {"native_id", "e1"}})));
      ASSERT_EQ(text(first, "status"), "ready") << c.name;
    }
    ASSERT_EQ(h.ask({"GET", "/v1/windows"}).status, 200) << c.name;
    // e4 now shows 8181 and fails its probe.
    editors.back() = silent;
    h.studio->set(editors);
    h.pass(3500);
    const std::string ws = h.workspace(c.workspace);
    std::vector<std::string> asked;
    h.studio->onIdentify([&](const std::string& nativeId) -> boost::asio::awaitable<void> {
      asked.push_back(nativeId);
      co_return;
    });
    const auto opened = h.open(ws);
    h.studio->onIdentify(nullptr);

    // e4 is probed exactly once during the open.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "e4"), 1) << c.name;
    ASSERT_EQ(opened.status, c.status) << c.name << ": " << bodyOf(opened).encoded();
    if (c.status == 200) {
      EXPECT_EQ(text(bodyOf(opened), "status"), "starting") << c.name;
      EXPECT_EQ((*bodyOf(opened)["data"])["attestation"], nullptr) << c.name;
    } else {
      EXPECT_EQ(bodyOf(opened), (JSON{{"code", "studio_unavailable"}})) << c.name;
    }
    // While e4 may still show the place, Studio is not asked to open it.
    EXPECT_TRUE(h.studio->opened().empty()) << c.name;

    // The session stays, and the next look takes what e4 says by then.
    editors.back() = c.answers;
    h.studio->set(editors);
    std::string id = text(bodyOf(opened), "id");
    // An error answer carries no id, so the session left behind is found through the listing.
    if (id.empty()) {
      const JSON listed = bodyOf(h.ask({"GET", "/v1/sessions"}));
      ASSERT_TRUE(listed.isArray()) << c.name << ": " << listed.encoded();
      ASSERT_EQ(listed.asArray()->size(), 1u) << c.name;
      id = text((*listed.asArray())[0], "id");
    }
    const JSON later = h.view(id);
    EXPECT_EQ(text(later, "status"), c.then) << c.name;
    const JSON* attestation = (*later["data"])["attestation"];
    if (c.attested) {
      ASSERT_NE(attestation, nullptr) << c.name;
      EXPECT_EQ(text(*attestation, "place_id"), c.attested) << c.name;
    } else {
      EXPECT_EQ(attestation, nullptr) << c.name;
    }
    // A launch happens only in the first case, once e4 is seen on another place.
    EXPECT_EQ(h.studio->opened().size(), c.launched ? 1u : 0u) << c.name;
  }
}

// Probes of e3 and e4 each advance time 20000 ms, and e1 either does the same or waits forever.
// The deadline is set so the open must answer before it, still starting and having asked Studio to
// launch 1818.
TEST(Sessions, AnOpenAnswersBeforeItsDeadline) {
  // A window session holds e1, and none of e1, e3 and e4 answers: e3 and e4
  // each take Studio's 20 s to give up, and e1 either does too or never
  // answers at all. A place no editor shows is opened with 40 s and a bit
  // left before the last moment its answer is any use.
  struct Case {
    const char* name;
    std::int64_t bitMs;  // the time left after e3's and e4's probes
    bool e1Hangs;
  };
  const std::vector<Case> cases = {
      {"no time is left for e1", 0, false},
      {"e1 is asked with 50 ms left and never answers", 50, true},
  };
  for (const auto& c : cases) {
    Sessions h;
    h.studio->set({cloudEditor("e1", "5"), cloudEditor("e3", "5"), cloudEditor("e4", "5")});
    const JSON first =
        bodyOf(h.open(h.workspace(JSON{{"kind", "open_window"}, {"native_id", "e1"}})));
    ASSERT_EQ(text(first, "status"), "ready") << c.name;
    ASSERT_EQ(h.ask({"GET", "/v1/windows"}).status, 200) << c.name;
    std::vector<Editor> silent;
    for (const char* id : {"e1", "e3", "e4"}) {
      silent.push_back(cloudEditor(id, "5"));
      silent.back().identifyFails = true;
    }
    h.studio->set(silent);
    h.pass(3500);
    const std::string ws = h.workspace(cloudWorkspace());

    // A timer that expires at the latest possible time never fires, so awaiting it stands for a
    // probe that never answers.
    auto gate = std::make_shared<boost::asio::steady_timer>(
        h.executor(), boost::asio::steady_timer::time_point::max());
    // The hook copies the shared timer pointer, which keeps the timer alive while a hung probe is
    // suspended on it.
    h.studio->onIdentify([&, gate](const std::string& nativeId) -> boost::asio::awaitable<void> {
      if (c.e1Hangs && nativeId == "e1") {
        co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return;
      }
      h.pass(20000);
    });
    // After the two 20000 ms probes, only openReserveMs plus bitMs remains before the deadline.
    const std::int64_t deadline = h.clock + 40000 + LocalController::openReserveMs + c.bitMs;
    const auto opened = h.ask({"POST",
                               "/v1/sessions",
                               JSON{{"connection_id", h.connection}, {"workspace_id", ws}},
                               {},
                               deadline});
    h.studio->onIdentify(nullptr);

    // h.clock is read after the answer, so this shows the answer came before the deadline.
    EXPECT_LT(h.clock, deadline) << c.name;
    ASSERT_EQ(opened.status, 200) << c.name << ": " << bodyOf(opened).encoded();
    EXPECT_EQ(text(bodyOf(opened), "status"), "starting") << c.name;
    EXPECT_EQ(h.studio->opened(),
              std::vector<studio::StudioLaunch::Place>{studio::StudioLaunch::Place::cloud("1818")})
        << c.name;
  }
}

// Covers stop's checks in order: unknown id, malformed body, then stale generation. Repeated stops
// answer the same and close Studio once. Studio is closed only when the host launched it. An
// expired session reads "expired" until an hour after expiry and is gone 1 ms later.
TEST(Sessions, StopAndExpiry) {
  Sessions h;
  const std::string ws = h.workspace(cloudWorkspace());
  // The continuous clock reading at the launch is recorded with it, and the close below must carry
  // 123456.
  h.continuous = 123456;
  const std::string launched = text(bodyOf(h.open(ws)), "id");  // nothing open: launched
  // The wall clock set back meanwhile: the launch is still known by the
  // boot clock, as the process's start is.
  h.clock -= 10000;

  // An unknown id answers 404 even though the body is not an object.
  EXPECT_EQ(h.stop("nobody", JSON::array()).status, 404);
  // expected_generation is required, and close_studio, when present, cannot be null.
  EXPECT_EQ(h.stop(launched, JSON::object()).status, 400);
  EXPECT_EQ(h.stop(launched, JSON{{"expected_generation", 1}, {"close_studio", nullptr}}).status,
            400);
  // Generation 2 does not match the session's first generation, so the stop is refused as stale.
  const auto stale = h.stop(launched, JSON{{"expected_generation", 2}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(bodyOf(stale), (JSON{{"code", "stale_generation"}}));

  // Stopping twice answers the same both times and closes Studio only once.
  for (int i = 0; i < 2; ++i) {
    const auto stopped = h.stop(launched, JSON{{"expected_generation", 1}, {"close_studio", true}});
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(text(bodyOf(stopped), "status"), "stopped");
  }
  // Closed once, the launch the host made.
  ASSERT_EQ(h.studio->closed().size(), 1u);
  EXPECT_EQ(h.studio->closed()[0],
            (studio::StudioLaunch{studio::StudioLaunch::Place::cloud("1818"), 123456}));

  // A session bound to a Studio the user opened never closes it.
  h.studio->set({cloudEditor("mine")});
  const std::string bound = text(bodyOf(h.open(ws)), "id");
  h.stop(bound, JSON{{"expected_generation", 1}, {"close_studio", true}});
  EXPECT_EQ(h.studio->closed().size(), 1u);

  // Expired: reads "expired" and stop changes nothing; an hour past its
  // expiry it is still listed, a millisecond later it is gone.
  const std::string brief =
      text(bodyOf(h.open(h.workspace(cloudWorkspace("5")), JSON{{"ttl_seconds", 60}})), "id");
  // Exactly 60000 ms reaches the expiry time, and the session already reads expired.
  h.pass(60000);
  EXPECT_EQ(text(h.view(brief), "status"), "expired");
  EXPECT_EQ(text(bodyOf(h.stop(brief, JSON{{"expected_generation", 1}, {"close_studio", true}})),
                 "status"),
            "expired");
  EXPECT_EQ(h.studio->closed().size(), 1u);
  h.pass(3600000);
  EXPECT_EQ(text(h.view(brief), "status"), "expired");
  // One millisecond past an hour after expiry, the session is dropped.
  h.pass(1);
  EXPECT_EQ(h.ask({"GET", "/v1/sessions/" + brief}).status, 404);
}

}  // namespace
}  // namespace kelvane::host::controller

namespace kelvane::host::controller {
namespace {

using namespace testing;
using core::JSON;
using Editor = studio::FakeStudioPort::Editor;

// Checks the full view of a ready session. The attestation carries the editor's identity and
// state, and it expires a minute after the look in whole seconds, or with the session if less than
// a minute is left. An editor without identity gives no attestation, and an expired session is not
// refreshed.
TEST(SessionView, StatusDiagnosticAndAttestation) {
  Sessions h;
  // The session expires 999 ms after a whole second; more than a minute left.
  h.clock = kStart + 1;
  Editor play = cloudEditor("e1", "1818", "Obby");
  // Play mode shows up as the attestation state "play".
  play.mode = studio::OpenStudio::Mode::play;
  h.studio->set({play});
  const JSON view = bodyOf(h.open(h.workspace(cloudWorkspace()), JSON{{"ttl_seconds", 3600}}));
  const std::string id = text(view, "id");
  EXPECT_EQ(view,
            (JSON{{"id", id},
                  {"generation", 1},
                  {"status", "ready"},
                  {"diagnostic", nullptr},
                  {"relaunches", 0},
                  {"data", JSON{{"profile_id", "host_test"},
                                {"authority_mode", "full_studio"},
                                {"expires_at", (kStart + 1 + 3600000) / 1000},
                                {"attestation", JSON{{"native_id", "e1"},
                                                     {"user_id", "42"},
                                                     {"place_id", "1818"},
                                                     {"universe_id", "1003"},
                                                     {"creator_id", "9"},
                                                     {"creator_type", "User"},
                                                     {"state", "play"},
                                                     {"team_create_connected", false},
                                                     {"expires_at", kStart / 1000 + 60}}}}}}));

  // Under a minute left: the attestation ends with the session.
  h.clock = kStart + 3600000 - 30000;
  const JSON late = h.view(id);
  // Thirty seconds before the session ends, the attestation expiry is capped at the session's own
  // expires_at.
  EXPECT_EQ(*(*(*late["data"])["attestation"])["expires_at"], JSON((kStart + 1 + 3600000) / 1000));

  // An editor without identity gives no attestation; an expired session reads
  // "expired" and asks Studio nothing.
  h.studio->set({Editor{"e1", std::nullopt}});
  // Waiting 3000 ms makes the view read the new identity-less editor instead of the cache.
  h.pass(3000);
  EXPECT_EQ((*h.view(id)["data"])["attestation"], nullptr);
  // Setting the clock exactly at the expiry is enough for "expired".
  h.clock = kStart + 1 + 3600000;
  const int listings = h.studio->listings();
  const JSON expired = h.view(id);
  EXPECT_EQ(text(expired, "status"), "expired");
  EXPECT_EQ((*expired["data"])["attestation"], nullptr);
  EXPECT_EQ(h.studio->listings(), listings);
}

// The session list is sorted by id as strings, and listing does not ask Studio for editors.
TEST(SessionView, ListedInIdOrderWithoutRefresh) {
  Sessions h;
  std::vector<std::string> ids;
  for (const char* place : {"1", "2", "3"}) {
    ids.push_back(text(bodyOf(h.open(h.workspace(cloudWorkspace(place)))), "id"));
  }
  const int listings = h.studio->listings();
  const JSON listed = bodyOf(h.ask({"GET", "/v1/sessions"}));
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(listed.asArray()->size(), 3u);
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(text((*listed.asArray())[i], "id"), ids[i]);
  EXPECT_EQ(h.studio->listings(), listings);
}

// Only editors with an identity get a row, so four editors give three rows, kept in listing order.
// The name drops a " (placeId: N)" suffix, and a file name wins over the title. session_id names
// the bound session or is null.
TEST(Windows, RowsForIdentifiedEditors) {
  Sessions h;
  Editor named = cloudEditor("e1", "1818", "Obby");
  Editor unnamed = cloudEditor("e2", "7", "");
  // An empty name was passed above, so the title is set explicitly after construction.
  unnamed.name = "Baseplate (placeId: 7)";
  Editor file{"e3", "42"};
  // The identity is replaced so this editor stands for a place loaded from a file.
  file.identity = placeIdentity("42", "0", "0");
  file.file = "Place-0123abcd.rbxl";
  file.name = "Ignored (placeId: 1)";
  file.mode = studio::OpenStudio::Mode::play;
  const Editor anonymous{"e4", std::nullopt};
  h.studio->set({named, unnamed, anonymous, file});
  const std::string bound = text(bodyOf(h.open(h.workspace(cloudWorkspace()))), "id");

  const JSON rows = bodyOf(h.ask({"GET", "/v1/windows"}));
  ASSERT_EQ(rows.asArray()->size(), 3u);
  const auto& r = *rows.asArray();
  EXPECT_EQ(r[0], (JSON{{"native_id", "e1"},
                        {"name", "Obby"},
                        {"mode", "edit"},
                        {"user_id", "42"},
                        {"place_id", "1818"},
                        {"universe_id", "1003"},
                        {"creator_id", "9"},
                        {"creator_type", "User"},
                        {"from_file", false},
                        {"session_id", bound}}));
  EXPECT_EQ(text(r[1], "name"), "Baseplate");
  EXPECT_EQ(*r[1]["session_id"], JSON());
  EXPECT_EQ(text(r[2], "name"), "Place-0123abcd.rbxl");
  EXPECT_EQ(text(r[2], "mode"), "play");
  EXPECT_EQ(*r[2]["from_file"], JSON(true));

  // Within 3000 ms the identities come from the cache.
  const int asked = h.studio->identifications();
  h.pass(2999);
  h.ask({"GET", "/v1/windows"});
  EXPECT_EQ(h.studio->identifications(), asked);
  // A stopped session no longer names its editor.
  h.stop(bound, JSON{{"expected_generation", 1}});
  EXPECT_EQ(*(*bodyOf(h.ask({"GET", "/v1/windows"})).asArray())[0]["session_id"], JSON());
}

// A trailing " (placeId: N)" is stripped only when N is non-empty, all digits, and ends the title.
// A file name takes priority over any title, and an editor without a name gives an empty title.
TEST(Windows, Titles) {
  const std::vector<std::pair<studio::OpenStudio, std::string>> cases = {
      {{"n", {}, {}, "Baseplate (placeId: 1818)"}, "Baseplate"},
      {{"n", {}, {}, "Baseplate (placeId: 18a)"}, "Baseplate (placeId: 18a)"},
      {{"n", {}, {}, "Baseplate (placeId: 1818) copy"}, "Baseplate (placeId: 1818) copy"},
      {{"n", {}, {}, "Baseplate (placeId: )"}, "Baseplate (placeId: )"},
      {{"n", {}, {}, "Baseplate"}, "Baseplate"},
      {{"n", {}, {}, std::nullopt}, ""},
      {{"n", {}, "Place-1.rbxl", "Baseplate (placeId: 1818)"}, "Place-1.rbxl"},
  };
  for (const auto& [editor, title] : cases) {
    EXPECT_EQ(studioWindowTitle(editor), title) << editor.name.value_or("<none>");
  }
}

// For file targets, the extension is dropped. Then a "-" followed by eight lowercase hex digits is
// dropped, but only when something comes before it. Uppercase or seven digits are kept, and only
// the last dot starts the extension. Cloud and window targets take the given name, or none if none
// is given.
TEST(WorkSummary, PlaceNames) {
  const std::vector<std::pair<Target, std::optional<std::string>>> cases = {
      {FileTarget{"Obby-0123abcd.rbxl", "/p"}, "Obby"},
      {FileTarget{"-0123abcd.rbxlx", "/p"}, "-0123abcd"},
      {FileTarget{"Obby-0123ABCD.rbxl", "/p"}, "Obby-0123ABCD"},
      {FileTarget{"Obby-0123abc.rbxl", "/p"}, "Obby-0123abc"},
      {FileTarget{"a.b-0123abcd.rbxl", "/p"}, "a.b"},
      {FileTarget{"Plain", "/p"}, "Plain"},
      {CloudTarget{"1", "2"}, "Named"},
      {WindowTarget{"w"}, "Named"},
  };
  for (const auto& [target, name] : cases) {
    EXPECT_EQ(workPlaceName(target, "Named"), name) << targetKey(target);
  }
  EXPECT_EQ(workPlaceName(CloudTarget{"1", "2"}, std::nullopt), std::nullopt);
}

// workSummary skips stopped sessions and orders the rest by openedAt, then id, so c, a, b. A
// starting session is opening, dated by its start. A ready session with a running operation is
// working, named by that operation's tool and dated by its start. Otherwise it is idle, named by
// the newest-started finished operation and dated by its finish. Sessions at their expiry time are
// left out.
TEST(WorkSummary, FollowsSessionsAndTheirNewestOperation) {
  ControllerTables t;
  auto session = [](std::string id, std::int64_t openedAt, SessionState state) {
    Session s;
    s.id = std::move(id);
    s.target = CloudTarget{"1", "2"};
    s.expiresAt = kStart + 100000;
    s.openedAt = openedAt;
    s.state = std::move(state);
    return s;
  };
  auto op = [](std::string id, std::string sessionId, std::int64_t startedAt,
               std::optional<std::int64_t> finishedAt, std::string tool) {
    Operation o;
    o.id = std::move(id);
    o.sessionId = std::move(sessionId);
    o.startedAt = startedAt;
    o.finishedAt = finishedAt;
    // Operations with a finish time count as succeeded, and the others as still dispatched.
    o.state = finishedAt ? OperationState::succeeded : OperationState::dispatched;
    // The tool name the summary reports is read from the input's name field.
    o.input = JSON{{"name", tool}, {"arguments", JSON::object()}};
    return o;
  };
  t.store(session("b", kStart, Ready{"n1"}));
  t.store(session("a", kStart, Starting{kStart - 5}));
  t.store(session("c", kStart - 1, Ready{"n2"}));
  t.store(session("gone", kStart - 2, Stopped{}));
  // Only n1 has a cached identity, so only session b is named, as "Obby".
  t.storeIdentity("n1", CachedIdentity{kStart, placeIdentity("1", "1", "2", "Obby")});
  // For b: a finished later call loses to an older running one.
  t.store(op("o1", "b", kStart + 10, std::nullopt, "execute_luau"));
  t.store(op("o2", "b", kStart + 20, kStart + 30, "screen_capture"));
  // For c: of two finished, the later start wins.
  t.store(op("o3", "c", kStart + 5, kStart + 50, "first"));
  // o4 started after o3 but finished before it; the later start wins, so the summary is dated
  // kStart + 40.
  t.store(op("o4", "c", kStart + 6, kStart + 40, "second"));

  using Phase = core::StudioWork::Phase;
  auto iso = [](std::int64_t ms) { return core::ISOTime::string(ms); };
  const std::vector<core::StudioWork> expected = {
      {std::nullopt, Phase::idle, "second", iso(kStart + 40)},
      {std::nullopt, Phase::opening, std::nullopt, iso(kStart - 5)},
      {"Obby", Phase::working, "execute_luau", iso(kStart + 10)},
  };
  EXPECT_EQ(workSummary(t, kStart), expected);
  EXPECT_TRUE(workSummary(t, kStart + 100000).empty());
}

// onWork fires only when the work summary changes: the open, the bind, and the stop each fire
// once. Creating a workspace and viewing an unchanged session do not.
TEST(WorkSummary, TellsTheDaemonOnlyOfChanges) {
  std::atomic<int> told{0};
  foundation::testing::AsyncTestRunner runner(2);
  auto studio = std::make_shared<studio::FakeStudioPort>();
  ControllerOptions options(kToken, "host_test", studio, "/p", "/i", nullptr, true);
  std::atomic<std::int64_t> clock{kStart};
  // The controller reads time through this atomic, which the test advances.
  options.now = [&clock] { return clock.load(); };
  options.onWork = [&told] { ++told; };
  auto controller = std::make_shared<LocalController>(runner.executor(), std::move(options));
  auto ask = [&](RequestShape shape) {
    // Each request gets a deadline one minute past the current clock.
    shape.deadline = clock + 60000;
    return runner.run(controller->handle(makeRequest(std::move(shape))));
  };
  const std::string connection = openConnection(ask);
  const std::string ws = text(bodyOf(ask({"POST", "/v1/workspaces", cloudWorkspace()})), "id");
  EXPECT_EQ(told, 0);
  const std::string id = text(
      bodyOf(
          ask({"POST", "/v1/sessions", JSON{{"connection_id", connection}, {"workspace_id", ws}}})),
      "id");
  EXPECT_EQ(told, 1);  // opening
  ask({"GET", "/v1/sessions/" + id});
  EXPECT_EQ(told, 1);  // still opening: nothing new
  studio->set({cloudEditor("e1", "1818", "Obby")});
  ask({"GET", "/v1/sessions/" + id});
  EXPECT_EQ(told, 2);  // ready and idle, named by its identity
  const auto work = runner.run(controller->work());
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].place, "Obby");
  ask({"POST", "/v1/sessions/" + id + "/stop", JSON{{"expected_generation", 1}}});
  EXPECT_EQ(told, 3);  // nothing left
  EXPECT_TRUE(runner.run(controller->work()).empty());
}

}  // namespace
}  // namespace kelvane::host::controller

namespace kelvane::host::controller {
namespace {

using namespace testing;
using core::JSON;
using Editor = studio::FakeStudioPort::Editor;

// Starts with the eight-byte prefix that the upload route reads as rbxl, then pads with 0x01 bytes
// to the requested size. A size below eight would cut the prefix.
std::string binaryPlace(std::size_t size) {
  std::string bytes = "<roblox!";
  bytes.resize(size, '\x01');
  return bytes;
}

// The place is sent base64-encoded. The idempotency key header is added after makeRequest, so
// resign runs on the request afterwards.
service::TunnelResponse put(ControllerHarness& h, std::string_view bytes,
                            std::optional<std::string> key = {}) {
  RequestShape shape{"PUT", "/v1/places", {}, core::Base64::encode(bytes)};
  shape.deadline = h.clock + 60000;
  auto request = makeRequest(shape);
  if (key) {
    request.headers["idempotency-key"] = *key;
    resign(request);
  }
  // A place of 16 MiB is checked, decoded and written: slow under a
  // sanitizer on a busy machine.
  return h.send(request, std::chrono::seconds(60));
}

// Counts the entries in a folder. A missing folder sets the error code, which ends the loop and
// gives 0 instead of throwing.
std::size_t filesIn(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// Refusals come in this order of meaning: empty is 422, over 16 MiB is 413, and an unknown leading
// tag is 415. Refusals write no file. A repeated idempotency key replays the first answer. XML
// places may start with a byte-order mark and whitespace. A workspace takes an upload once and
// leaves its file in place.
TEST(Places, UploadsAreCheckedStoredAndTakenOnce) {
  Sessions h;
  const std::string folder = h.places / "places";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"empty", "", 422, "place_empty"},
      {"one byte too many", binaryPlace(16 * 1024 * 1024 + 1), 413, "place_too_large"},
      {"JSON text", R"({"roblox": true})", 415, "unsupported_place_format"},
      {"a tag that only starts alike", "  <robloxian>", 415, "unsupported_place_format"},
  };
  for (const auto& c : cases) {
    const auto answer = put(h, c.bytes);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(bodyOf(answer), (JSON{{"code", c.code}})) << c.name;
  }
  EXPECT_EQ(filesIn(folder), 0u);
  // No body at all reads as empty.
  EXPECT_EQ(h.ask({"PUT", "/v1/places"}).status, 422);

  const auto big = put(h, binaryPlace(16 * 1024 * 1024), "k1");
  ASSERT_EQ(big.status, 200);
  EXPECT_EQ(*bodyOf(big)["bytes"], JSON(16 * 1024 * 1024));
  EXPECT_EQ(text(bodyOf(big), "format"), "rbxl");
  // The second put carries different bytes, yet gets the first answer unchanged.
  EXPECT_EQ(put(h, binaryPlace(10), "k1"), big);  // the first answer, no second file
  EXPECT_EQ(filesIn(folder), 1u);
  const auto xml = put(h, "\xEF\xBB\xBF\n <roblox version=\"4\"></roblox>");
  EXPECT_EQ(text(bodyOf(xml), "format"), "rbxlx");

  // Taken once; the file stays for Studio to open.
  const JSON local{{"kind", "local_place"}, {"place_upload_id", text(bodyOf(big), "id")}};
  EXPECT_EQ(h.ask({"POST", "/v1/workspaces", local}).status, 200);
  const auto again = h.ask({"POST", "/v1/workspaces", local});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(bodyOf(again), (JSON{{"code", "place_upload_used"}}));
  // The stored files are the big upload and the XML upload; the workspace did not remove its file.
  EXPECT_EQ(filesIn(folder), 2u);
}

// An upload lasts 1800000 ms. A swept upload reads as already used and its file is deleted. An
// upload that expires between the sweep and the handler is refused as expired and also loses its
// file.
TEST(Places, ExpiredUploadsLoseTheirFile) {
  Sessions h;
  const std::string folder = h.places / "places";
  // Swept: half an hour later the upload and its file are gone.
  const std::string swept = text(bodyOf(put(h, binaryPlace(100))), "id");
  // Exactly half an hour, so the sweep removes the upload before the request is handled.
  h.pass(1800000);
  const auto late =
      h.ask({"POST", "/v1/workspaces", JSON{{"kind", "local_place"}, {"place_upload_id", swept}}});
  EXPECT_EQ(bodyOf(late), (JSON{{"code", "place_upload_used"}}));
  EXPECT_EQ(filesIn(folder), 0u);

  // Expiring between the sweep and the handler: refused, and the file goes too.
  const std::string racing = text(bodyOf(put(h, binaryPlace(100))), "id");
  EXPECT_EQ(filesIn(folder), 1u);
  // Readings of the boot clock: the check with the sweep, then the handler.
  h.pass(1800000 - 1);
  RequestShape shape{"POST", "/v1/workspaces",
                     JSON{{"kind", "local_place"}, {"place_upload_id", racing}}};
  shape.deadline = h.clock + 60000;
  const auto request = makeRequest(shape);
  // Each boot-clock reading now advances 1 ms, so the handler's later reading falls on the expiry.
  h.bootTick = 1;
  const auto expired = h.send(request);
  h.bootTick = 0;
  EXPECT_EQ(bodyOf(expired), (JSON{{"code", "place_upload_expired"}}));
  EXPECT_EQ(filesIn(folder), 0u);
}

// Every baseplate workspace writes its own template file of the same size under a different name.
// A session is bound to the editor whose file name matches its own file, and closing Studio names
// that file. A failed file launch answers 200 with native_launch_failed rather than 500.
TEST(Places, BaseplateAndFileSessions) {
  Sessions h;
  const JSON baseplate{{"kind", "local_template"}, {"template", "baseplate"}};
  const std::string first = h.workspace(baseplate);
  const std::string second = h.workspace(baseplate);
  EXPECT_NE(first, second);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(h.places / "places"))) {
    EXPECT_EQ(std::filesystem::file_size(entry.path()), 1842u);
    names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);

  // Not open: the file is opened in Studio once; the editor showing that file
  // name binds the session, whatever another editor holds.
  const std::string id = text(bodyOf(h.open(first)), "id");
  ASSERT_EQ(h.studio->opened().size(), 1u);
  const auto opened = h.studio->opened()[0];
  EXPECT_EQ(opened.kind, studio::StudioLaunch::Place::Kind::file);
  const std::string name = std::filesystem::path(opened.text).filename().string();
  Editor other{"e0", "42"};
  // This editor shows a different file and must not bind, even though it is listed first.
  other.file = "Baseplate-00000000.rbxlx";
  Editor mine{"e1", "42"};
  mine.file = name;
  h.studio->set({other, mine});
  const JSON view = h.view(id);
  EXPECT_EQ(text(view, "status"), "ready");
  EXPECT_EQ(text(*(*view["data"])["attestation"], "native_id"), "e1");
  h.stop(id, JSON{{"expected_generation", 1}, {"close_studio", true}});
  ASSERT_EQ(h.studio->closed().size(), 1u);
  EXPECT_EQ(h.studio->closed()[0].place, studio::StudioLaunch::Place::file(opened.text));

  // A file that Studio cannot open fails its session, and the request succeeds.
  h.studio->onOpen([](const studio::StudioLaunch::Place&) {
    throw std::runtime_error("Roblox Studio is not installed here");
  });
  const auto failed = h.open(second);
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(text(bodyOf(failed), "diagnostic"), "native_launch_failed");
}

}  // namespace
}  // namespace kelvane::host::controller
