/*
 * Exercises the viewport routes through the Bound harness, on a fake view port whose answers and
 * failures each test sets with change and whose requests it reads back by operation. Table-driven
 * cases check how offers read fps, quality and playout, and the order in which body, generation
 * and session are judged. They also check which status and code each refusal carries, and when the
 * frame route falls back from the capture program to Studio's screen_capture tool. Viewer closes
 * run apart from the request that causes them, so tests poll the port's log with bounded sleeps,
 * and expiry is driven by setting the harness clock. The last test calls decodeImage directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base64url.h"
#include "host/controller/engine_capture.h"
#include "host/controller/view_test_support.h"

namespace kelvane::host::controller {
namespace {

using namespace testing;
using core::JSON;
using Request = studio::FakeViewPort::Request;

// Each case sends one offer and reads what reached the fake view port as text: argument 1 is the
// frame rate, 2 the quality and 3 the playout.
TEST(ViewportOffer, ReadsFrameRateQualityAndPlayoutFromTheQuery) {
  Bound c;
  struct Case {
    std::string query;
    std::string fps, quality, playout;
  };
  // Traced through fpsOf: "1.5" rounds to 2, "0.4" rounds to 0 and is raised to 1, and "1e1" reads
  // as 10. "HD" and "Short" are not the exact lower-case words, so they stay standard and
  // adaptive.
  const std::vector<Case> cases = {
      {"", "30", "standard", "adaptive"},
      {"&fps=0", "30", "standard", "adaptive"},
      {"&fps=0.4", "1", "standard", "adaptive"},
      {"&fps=-7", "1", "standard", "adaptive"},
      {"&fps=12.5", "13", "standard", "adaptive"},
      {"&fps=31", "30", "standard", "adaptive"},
      {"&fps=x", "30", "standard", "adaptive"},
      {"&fps=1e1", "10", "standard", "adaptive"},
      {"&fps=%2012", "30", "standard", "adaptive"},  // leading space is not a number
      {"&fps=inf", "30", "standard", "adaptive"},
      {"&quality=hd&playout=immediate&fps=1.5", "2", "hd", "immediate"},
      {"&quality=HD&playout=short", "30", "standard", "short"},
      {"&playout=Short", "30", "standard", "adaptive"},
  };
  for (const auto& c_ : cases) {
    // The count taken before each offer shows that exactly one new offer reached the port.
    const auto before = c.viewRequests("offer").size();
    const auto answer = c.offer("expected_generation=1" + c_.query);
    ASSERT_EQ(answer.status, 201) << c_.query << " " << bodyOf(answer).encoded();
    const auto offers = c.viewRequests("offer");
    ASSERT_EQ(offers.size(), before + 1) << c_.query;
    EXPECT_EQ(offers.back().arguments.at(1), c_.fps) << c_.query;
    EXPECT_EQ(offers.back().arguments.at(2), c_.quality) << c_.query;
    EXPECT_EQ(offers.back().arguments.at(3), c_.playout) << c_.query;
  }
}

// Cases marked unknownSession target a session that does not exist, so a 400 there proves the body
// or generation was judged first. No refused case may reach the view port.
TEST(ViewportOffer, JudgesBodyAndGenerationBeforeTheSession) {
  Bound c;
  JSON nine = JSON::array();
  for (int i = 0; i < 9; ++i) nine.push(JSON{{"urls", "stun:127.0.0.1:3478"}});
  struct Case {
    const char* name;
    std::string query;
    std::optional<JSON> body;
    bool unknownSession;
    int status;
    const char* code;
  };
  // With a valid body and query the unknown session gives 404, and the known session with no
  // generation gives 409 stale_generation.
  const std::vector<Case> cases = {
      {"no body", "expected_generation=1", std::nullopt, true, 400, "invalid_request"},
      {"body not an object", "expected_generation=1", JSON::array(), true, 400, "invalid_request"},
      {"sdp of 9", "expected_generation=1", JSON{{"sdp", "123456789"}}, true, 400,
       "invalid_request"},
      {"nine ice servers", "expected_generation=1",
       JSON{{"sdp", "v=0 offer sdp"}, {"ice_servers", nine}}, true, 400, "invalid_request"},
      {"ice servers null", "expected_generation=1",
       JSON{{"sdp", "v=0 offer sdp"}, {"ice_servers", nullptr}}, true, 400, "invalid_request"},
      {"generation not whole", "expected_generation=1.5", JSON{{"sdp", "v=0 offer sdp"}}, true, 400,
       "invalid_request"},
      {"unknown session", "expected_generation=1", JSON{{"sdp", "v=0 offer sdp"}}, true, 404,
       "not_found"},
      {"no generation", "", JSON{{"sdp", "v=0 offer sdp"}}, false, 409, "stale_generation"},
  };
  for (const auto& k : cases) {
    const auto answer = c.offer(k.query, k.body, k.unknownSession ? "nosuchsession" : "");
    EXPECT_EQ(answer.status, k.status) << k.name << " " << bodyOf(answer).encoded();
    EXPECT_EQ(text(bodyOf(answer), "code"), k.code) << k.name;
  }
  EXPECT_TRUE(c.viewRequests("offer").empty());
  // Absent servers go to the capture program as an empty list.
  ASSERT_EQ(c.offer().status, 201);
  // Argument 4 carries the ICE servers as JSON text.
  EXPECT_EQ(c.viewRequests("offer").at(0).arguments.at(4), "[]");
}

// The fake view port answers with fixed values, peer-00000001 among them, and the route passes
// them through unchanged.
TEST(ViewportOffer, AnswersAndAViewerIsClosedOnlyByItsOwnSession) {
  Bound c;
  const auto answer = c.offer();
  ASSERT_EQ(answer.status, 201);
  EXPECT_EQ(answer.headers.at("content-type"), "application/json");
  EXPECT_EQ(bodyOf(answer), (JSON{{"sdp", "v=0"},
                                  {"peer", "peer-00000001"},
                                  {"profile", "42e01f"},
                                  {"fps", 30},
                                  {"min_kbps", 300},
                                  {"max_kbps", 3000}}));

  // Neither a wrong session nor an unknown peer reaches the view port.
  expectRefusal(c.drop("othersession", "peer-00000001"), 404, "not_found", std::nullopt);
  expectRefusal(c.drop(c.session, "peer-unknown1"), 404, "not_found", std::nullopt);
  EXPECT_TRUE(c.viewRequests("closePeer").empty());

  // The capture program failing the close does not keep the viewer ours.
  c.view->change([](auto& s) { s.failures = {{"closePeer", "viewport_unavailable"}}; });
  const auto dropped = c.drop(c.session, "peer-00000001");
  EXPECT_EQ(dropped.status, 204);
  EXPECT_TRUE(dropped.headers.empty());
  EXPECT_FALSE(dropped.body);
  EXPECT_EQ(c.viewRequests("closePeer").size(), 1u);
  // The peer was forgotten despite the failed close, so dropping it again is 404.
  EXPECT_EQ(c.drop(c.session, "peer-00000001").status, 404);
}

// Each port failure on offer keeps its code and the session id; only viewport_viewer_limit becomes
// 429.
TEST(ViewportOffer, CaptureProgramRefusalsCarryTheSession) {
  Bound c;
  struct Case {
    const char* failure;
    int status;
  };
  for (const Case k : {Case{"viewport_viewer_limit", 429}, Case{"viewport_not_ready", 409}}) {
    c.view->change([&](auto& s) { s.failures = {{"offer", k.failure}}; });
    expectRefusal(c.offer(), k.status, k.failure, c.session, k.failure);
  }
  c.view->change([](auto& s) { s.failures.clear(); });
  // A refused offer recorded no peer, so the peer the fake names cannot be dropped.
  expectRefusal(c.drop(c.session, "peer-00000001"), 404, "not_found", std::nullopt);
}

// false builds the harness without a view port. The session still opens, and every viewport route
// refuses with the session's id, except drop, which simply finds no peer.
TEST(Viewport, WithoutAViewPortEveryRouteIsUnavailable) {
  Bound c(false);
  expectRefusal(c.offer(), 409, "viewport_unavailable", c.session, "offer");
  for (auto [method, route] :
       {std::pair{"POST", "warm"}, std::pair{"GET", "frame"}, std::pair{"GET", "engine-frame"}}) {
    expectRefusal(c.ask({method, "/v1/sessions/" + c.session + "/viewport/" + route +
                                     "?expected_generation=1"}),
                  409, "viewport_unavailable", c.session, route);
  }
  expectRefusal(c.drop(c.session, "peer-00000001"), 404, "not_found", std::nullopt);
}

// The peers the capture program was asked to close, sorted, once `count`
// of those closes (which run on their own) came or a bounded while passed.
std::vector<std::string> closedPeers(const Bound& c, std::size_t count) {
  // 400 tries of 5 ms bound the wait at about two seconds. The result is sorted because the closes
  // may arrive in any order.
  for (int i = 0; i < 400 && c.viewRequests("closePeer").size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> closed;
  for (const auto& r : c.viewRequests("closePeer")) closed.push_back(r.arguments.at(0));
  std::sort(closed.begin(), closed.end());
  return closed;
}

// The 60-second session and the bound session, which ends at kStart + 3600000, each close only
// their own viewer at their own time as the test moves the clock.
TEST(Viewport, ViewersEndAtTheirSessionsExpiryWithNoRequestComing) {
  Bound c;
  // Beside the hour-long session, one of a minute on another editor.
  Editor obby{"studio-1", "42"};
  obby.identity = studio::StudioIdentity{"42", "1818", "1003", "9", "User", {}};
  obby.name = "Obby (placeId: 1818)";
  Editor other{"studio-2", "42"};
  other.identity = studio::StudioIdentity{"42", "1819", "1003", "9", "User", {}};
  other.name = "Other (placeId: 1819)";
  c.studio->set({obby, other});
  const auto workspace =
      text(bodyOf(c.ask({"POST", "/v1/workspaces", cloudWorkspace("1819")})), "id");
  const auto opened = bodyOf(c.ask(
      {"POST", "/v1/sessions",
       JSON{{"connection_id", c.connection}, {"workspace_id", workspace}, {"ttl_seconds", 60}}}));
  ASSERT_EQ(text(opened, "status"), "ready") << opened.encoded();
  const std::string minute = text(opened, "id");
  // The minute's viewer comes first: the timer for its end must then wait
  // for the hour's viewer too.
  ASSERT_EQ(c.offer("expected_generation=1", JSON{{"sdp", "v=0 offer sdp"}}, minute).status, 201);
  // The next viewer is named peer-00000002, so each session owns a distinct peer.
  c.view->change([](auto& s) { s.answer.peer = "peer-00000002"; });
  ASSERT_EQ(c.offer().status, 201);

  // Not a moment early.
  c.clock = kStart + 59999;
  // A short wait in which an early close would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(c.viewRequests("closePeer").empty());
  // At the minute, with no request coming, its viewer ends; the hour's goes on.
  c.clock = kStart + 60000;
  EXPECT_EQ(closedPeers(c, 1), std::vector<std::string>{"peer-00000001"});
  // The expired session stays, answering its view as expired.
  EXPECT_EQ(text(bodyOf(c.ask({"GET", "/v1/sessions/" + minute})), "status"), "expired");
  // Its viewer was forgotten when it was closed, so dropping it now is 404.
  expectRefusal(c.drop(minute, "peer-00000001"), 404, "not_found", std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The hour-long session's viewer is still open.
  EXPECT_EQ(c.viewRequests("closePeer").size(), 1u);
  // At the hour the other viewer ends too.
  c.clock = kStart + 3600000;
  EXPECT_EQ(closedPeers(c, 2), (std::vector<std::string>{"peer-00000001", "peer-00000002"}));
  EXPECT_EQ(text(bodyOf(c.ask({"GET", "/v1/sessions/" + c.session})), "status"), "expired");
}

// After stopAll the viewer is closed and waitingUntil returns to 0. Moving the clock past the
// session's hour then closes nothing more.
TEST(Viewport, StoppingTheControllerLeavesNoTimerWaiting) {
  Bound c;
  ASSERT_EQ(c.offer().status, 201);
  // Polls until the harness reports 1, with the same two-second bound as closedPeers.
  for (int i = 0; i < 400 && c.waitingUntil != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(c.waitingUntil, 1) << "no timer waits for the session's expiry";
  c.run(c.controller->stopAll());
  EXPECT_EQ(closedPeers(c, 1), std::vector<std::string>{"peer-00000001"});
  for (int i = 0; i < 400 && c.waitingUntil != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(c.waitingUntil, 0);
  // Its time comes and goes with nothing more done.
  c.clock = kStart + 3600000;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.viewRequests("closePeer").size(), 1u);
}

// Stopping a session closes every viewer it owns and forgets them.
TEST(Viewport, EndingASessionClosesItsViewers) {
  Bound c;
  ASSERT_EQ(c.offer().status, 201);
  c.view->change([](auto& s) { s.answer.peer = "peer-00000002"; });
  ASSERT_EQ(c.offer().status, 201);
  ASSERT_EQ(c.stop().status, 200);
  // The closes run on their own; give them a bounded while.
  for (int i = 0; i < 200 && c.viewRequests("closePeer").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> closed;
  for (const auto& r : c.viewRequests("closePeer")) closed.push_back(r.arguments.at(0));
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"peer-00000001", "peer-00000002"}));
  expectRefusal(c.drop(c.session, "peer-00000001"), 404, "not_found", std::nullopt);
}

// The onRequest hook stops the session while the offer is in flight. The route must then close the
// peer the port just answered and refuse the offer.
TEST(Viewport, AnOfferAnsweredAfterItsSessionEndedLeavesNoViewer) {
  Bound c;
  c.view->onRequest([&c](const Request& r) -> boost::asio::awaitable<void> {
    if (r.operation != "offer") co_return;
    // The session is stopped while the capture program works on the offer.
    auto stop = makeRequest({"POST", "/v1/sessions/" + c.session + "/stop",
                             JSON{{"expected_generation", 1}}, std::nullopt, c.clock + 60000});
    const auto stopped = co_await c.controller->handle(stop);
    EXPECT_EQ(stopped.status, 200);
  });
  expectRefusal(c.offer(), 409, "session_not_ready", c.session);
  // Clears the hook so later requests run plainly.
  c.view->onRequest(nullptr);
  for (int i = 0; i < 200 && c.viewRequests("closePeer").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Exactly one close, for the peer the offer created.
  ASSERT_EQ(c.viewRequests("closePeer").size(), 1u);
  EXPECT_EQ(c.viewRequests("closePeer").at(0).arguments.at(0), "peer-00000001");
  expectRefusal(c.drop(c.session, "peer-00000001"), 404, "not_found", std::nullopt);
}

// Steps through a visible window, then a minimized one, a missing one, and a visible one whose
// warm fails, setting each state through change before the request.
TEST(Viewport, WarmNeedsAVisibleWindow) {
  Bound c;
  const std::string path = "/v1/sessions/" + c.session + "/viewport/warm?expected_generation=1";
  const auto warmed = c.ask({"POST", path});
  EXPECT_EQ(warmed.status, 202);
  EXPECT_EQ(bodyOf(warmed), (JSON{{"warm", true}}));
  // The view port was asked for the window "Obby" of the editor the harness bound.
  EXPECT_EQ(c.viewRequests("target").at(0).arguments.at(0), "Obby");
  // As the case labels show, each pair is found first and minimized second.
  c.view->change([](auto& s) { s.target = {true, true}; });
  expectRefusal(c.ask({"POST", path}), 409, "viewport_unavailable", c.session, "minimized");
  c.view->change([](auto& s) { s.target = {false, false}; });
  expectRefusal(c.ask({"POST", path}), 409, "viewport_unavailable", c.session, "not found");
  c.view->change([](auto& s) {
    s.target = {true, false};
    s.failures = {{"warm", "viewport_viewer_limit"}};
  });
  expectRefusal(c.ask({"POST", path}), 429, "viewport_viewer_limit", c.session, "warm fails");
}

// Each case gets a fresh harness, sets the port's target, failures and minimized state, and
// answers Studio's screen_capture with the small JPEG. code names either the refusal or the source
// of the picture.
TEST(ViewportFrame, TakesTheCaptureProgramFrameOrFallsBackToStudio) {
  const auto jpeg = smallJpeg();
  struct Case {
    const char* name;
    std::string route;
    studio::ViewTarget target;
    std::vector<std::pair<std::string, std::string>> failures;
    bool minimized;
    int status;
    const char* code;  // or the picture's source: "view" or "engine"
  };
  // A failing target or frame, or a window not found, falls back to Studio. A minimized target
  // also falls back, and then the minimized check before Studio's capture refuses it. engine-frame
  // never asks the port for a frame, and a port failure in its minimized check keeps its own code.
  const std::vector<Case> cases = {
      {"frame", "frame", {true, false}, {}, false, 200, "view"},
      {"frame fails",
       "frame",
       {true, false},
       {{"frame", "viewport_no_frame"}},
       false,
       200,
       "engine"},
      {"target fails",
       "frame",
       {true, false},
       {{"target", "viewport_unavailable"}},
       false,
       200,
       "engine"},
      {"not found", "frame", {false, false}, {}, false, 200, "engine"},
      {"minimized", "frame", {true, true}, {}, true, 409, "viewport_minimized"},
      {"engine", "engine-frame", {true, false}, {}, false, 200, "engine"},
      {"engine, minimized", "engine-frame", {true, false}, {}, true, 409, "viewport_minimized"},
      {"engine, view port fails",
       "engine-frame",
       {true, false},
       {{"minimized", "viewport_viewer_limit"}},
       false,
       429,
       "viewport_viewer_limit"},
  };
  for (const auto& k : cases) {
    Bound c;
    c.view->change([&](auto& s) {
      s.target = k.target;
      s.failures = k.failures;
      s.minimized = k.minimized;
    });
    // Studio's tool answers every call with the same small JPEG.
    c.studio->onCall([&jpeg](const auto&) -> boost::asio::awaitable<JSON> {
      co_return screenCaptureResult(jpeg);
    });
    const auto answer = c.ask(
        {"GET", "/v1/sessions/" + c.session + "/viewport/" + k.route + "?expected_generation=1"});
    const auto calls = c.studio->calls();
    if (k.status != 200) {
      expectRefusal(answer, k.status, k.code, c.session, k.name);
      continue;
    }
    ASSERT_EQ(answer.status, 200) << k.name << " " << bodyOf(answer).encoded();
    EXPECT_EQ(answer.headers.at("content-type"), "image/jpeg") << k.name;
    const auto bytes = core::Base64::decode(answer.body.value_or("")).value_or(core::Bytes{});
    if (std::string_view(k.code) == "view") {
      // The fake port's own frame is the four bytes FF D8 FF D9. The empty Studio log confirms it
      // was the source.
      EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9})) << k.name;
      EXPECT_TRUE(calls.empty()) << k.name;
    } else {
      ASSERT_EQ(calls.size(), 1u) << k.name;
      EXPECT_EQ(calls[0].name, "screen_capture");
      EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(6000));
      EXPECT_EQ(text(calls[0].arguments, "studio_id"), "studio-1");
      const auto captureId = text(calls[0].arguments, "capture_id");
      // 8 characters of prefix and 36 of UUID make 44.
      EXPECT_TRUE(captureId.starts_with("Kelvane_") && captureId.size() == 44) << captureId;
      // Only the part after the prefix is upper-cased, so the id is compared with itself
      // upper-cased from index 8.
      EXPECT_EQ(captureId, [&] {
        std::string upper = captureId;
        for (std::size_t i = 8; i < upper.size(); ++i)
          upper[i] = static_cast<char>(std::toupper(upper[i]));
        return upper;
      }());
      // Studio's picture went through downscaling, so only its start marker is checked.
      ASSERT_GE(bytes.size(), 4u) << k.name;
      EXPECT_EQ(bytes[0], 0xFF);
      EXPECT_EQ(bytes[1], 0xD8);
    }
  }
}

TEST(ViewportFrame, AskedWithoutAGenerationOrAfterTheSessionEnded) {
  Bound c;
  const std::string path = "/v1/sessions/" + c.session + "/viewport/frame";
  // Without expected_generation the frame route refuses before any capture.
  expectRefusal(c.ask({"GET", path}), 409, "stale_generation", c.session);
  // The session ends while the picture is taken: the picture is not handed out.
  c.view->onRequest([&c](const Request& r) -> boost::asio::awaitable<void> {
    // The stop runs inside the fake frame request, after viewerSession has passed and before the
    // route's final readySession check.
    if (r.operation != "frame") co_return;
    auto stop = makeRequest({"POST", "/v1/sessions/" + c.session + "/stop",
                             JSON{{"expected_generation", 1}}, std::nullopt, c.clock + 60000});
    co_await c.controller->handle(stop);
  });
  expectRefusal(c.ask({"GET", path + "?expected_generation=1"}), 409, "session_not_ready",
                c.session);
  c.view->onRequest(nullptr);
}

// The PNG and WebP here are only the header bytes decodeImage checks, zero-filled elsewhere. The
// JPEG is a start marker, one byte and an end marker.
TEST(EngineCapture, DecodesOnlyCanonicalPicturesOfTheirOwnType) {
  std::vector<std::uint8_t> png(24, 0);
  png[0] = 0x89;
  std::copy_n("PNG", 3, png.begin() + 1);
  std::copy_n("IHDR", 4, png.begin() + 12);
  std::vector<std::uint8_t> webp(20, 0);
  std::copy_n("RIFF", 4, webp.begin());
  std::copy_n("WEBP", 4, webp.begin() + 8);
  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0x00, 0xFF, 0xD9};
  const auto b64 = [](const std::vector<std::uint8_t>& b) { return core::Base64::encode(b); };
  struct Case {
    const char* name;
    std::string type;
    std::string text;
    bool good;
  };
  // The line break fails because re-encoding would not give the same text. gif is not an accepted
  // type, and PNG bytes declared as jpeg fail the marker check.
  const std::vector<Case> cases = {
      {"png", "image/png", b64(png), true},
      {"png, 23 bytes", "image/png", b64({png.begin(), png.end() - 1}), false},
      {"webp", "image/webp", b64(webp), true},
      {"jpeg", "image/jpeg", b64(jpeg), true},
      {"jpeg without its end", "image/jpeg", b64({jpeg.begin(), jpeg.end() - 1}), false},
      {"png called jpeg", "image/jpeg", b64(png), false},
      {"gif", "image/gif", b64(png), false},
      {"line break", "image/jpeg", b64(jpeg).insert(4, "\n"), false},
      {"empty", "image/jpeg", "", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(decodeImage(k.type, k.text).has_value(), k.good) << k.name;
  }
  // The unpadded form of a picture whose base64 needs padding is not canonical.
  std::string unpadded = b64(jpeg);
  // Five bytes encode to eight characters, ending in one '=' of padding.
  ASSERT_EQ(unpadded.back(), '=');
  while (unpadded.back() == '=') unpadded.pop_back();
  EXPECT_FALSE(decodeImage("image/jpeg", unpadded));

  // Canonical base64 of a JPEG just over 20 MiB is refused from its length
  // alone, before it is decoded.
  std::string overlong = "/9gA";  // FF D8 00
  // The text totals 4 + (27962032 - 8) + 4 = 27962032 characters, four past maxImageBase64's
  // 27962028.
  overlong.append(27962032 - 8, 'A');
  overlong += "AP/Z";  // 00 FF D9
  EXPECT_FALSE(decodeImage("image/jpeg", overlong));
  // The same start and end with nothing between pass, so the length alone made the difference.
  EXPECT_TRUE(decodeImage("image/jpeg", "/9gAAP/Z"));
}

}  // namespace
}  // namespace kelvane::host::controller
