#include "host/service/host_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "fake_tunnel_handler.h"
#include "host/foundation/system_log.h"
#include "host/studio/test_support/fake_studio_ports.h"
#include "link_test_support.h"
#include "tcp_relay.h"
#include "testing/dev_service/dev_service.h"

namespace kelvane::host::service {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::AgentRequest;
using kelvane::testing::DevService;
using kelvane::testing::DevServiceOptions;
using kelvane::testing::Endpoint;
using kelvane::testing::Scripted;
using test::Background;
using test::Recorded;

AgentRequest agentRequest(std::string method, std::string path) {
  AgentRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

class HostLoopTest : public ::testing::Test {
 protected:
  // Starts the development service with a registered, paired host.
  void startService(DevServiceOptions options = {}, std::chrono::milliseconds pollHold = 30ms) {
    options.pollHold = pollHold;
    service_ = std::make_unique<DevService>(options);
    auto fresh = foundation::Credentials::make(service_->origin());
    const auto host = service_->addHost(fresh.publicKey);
    fresh.paired = foundation::Credentials::Paired{host.hostId, host.controlToken,
                                                   host.robloxUserId, "2026-01-01T00:00:00.000Z"};
    credentials_ = fresh;
  }

  // Short waits after failures and after quick empty polls.
  static HostLoop::Options fast() {
    HostLoop::Options options;
    options.backoff = [](std::int64_t) { return 5ms; };
    options.idlePause = [] { return 5ms; };
    return options;
  }

  std::unique_ptr<HostLoop> makeLoop(HostLoop::Options options = fast()) {
    return std::make_unique<HostLoop>(
        runner_.executor(), *credentials_, "1.2.3", studio_, signIn_, handler_, log_, nullptr,
        []() -> boost::asio::awaitable<StudioFacts> {
          co_return StudioFacts{true, false, false};
        },
        [this](HelloStudio studio,
               std::optional<core::HelloAccount>) -> boost::asio::awaitable<void> {
          hellos_.add(std::move(studio));
          co_return;
        },
        [this](const HostState& s) {
          if (s.is<HostState::Revoked>() || s.is<HostState::Outdated>() ||
              s.is<HostState::Stopped>()) {
            stopsBeforeEnd_ = handler_->stops();
          }
          states_.add(s);
        },
        options);
  }

  std::unique_ptr<Background<HostState>> start(HostLoop& loop) {
    return std::make_unique<Background<HostState>>(runner_.executor(), loop.run());
  }

  bool waitForState(const std::function<bool(const HostState&)>& holds) {
    return states_.waitUntil(
        [&](const std::vector<HostState>& all) { return !all.empty() && holds(all.back()); });
  }
  static bool isOnline(const HostState& s) { return s.is<HostState::Online>(); }

  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (const auto& e : system_->entries()) lines.push_back(e.text);
    return lines;
  }
  bool logged(const std::string& part) const {
    const auto lines = logLines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  foundation::testing::AsyncTestRunner runner_{4};
  std::unique_ptr<DevService> service_;
  std::optional<foundation::Credentials> credentials_;
  std::shared_ptr<FakeTunnelHandler> handler_ = std::make_shared<FakeTunnelHandler>();
  std::shared_ptr<studio::FakeStudioPort> studio_ = std::make_shared<studio::FakeStudioPort>();
  std::shared_ptr<studio::FakeSignInPort> signIn_ = std::make_shared<studio::FakeSignInPort>();
  std::shared_ptr<foundation::CapturingSystemLog> system_ =
      std::make_shared<foundation::CapturingSystemLog>();
  std::shared_ptr<foundation::HostLog> log_ =
      std::make_shared<foundation::HostLog>(std::nullopt, false, foundation::LogLevel::debug,
                                            foundation::HostLog::Options{system_, {}, -1});
  Recorded<HostState> states_;
  Recorded<HelloStudio> hellos_;
  std::atomic<int> stopsBeforeEnd_{-1};
};

TEST_F(HostLoopTest, RefusesCredentialsWithoutAPairing) {
  auto unpaired = foundation::Credentials::make("https://kelvane.example");
  try {
    HostLoop loop(runner_.executor(), unpaired, "1", studio_, signIn_, handler_, log_, nullptr, {},
                  {}, {});
    FAIL() << "made a loop without a pairing";
  } catch (const HostApiError& e) {
    EXPECT_EQ(e.code(), "unpaired");
    EXPECT_EQ(e.status(), 0);
  }
}

TEST_F(HostLoopTest, ServesValidRequestsAndCountsThem) {
  DevServiceOptions options;
  options.inputOrigins = std::vector<std::string>{"https://assets.example"};
  startService(options);
  studio_->set({{"editor-1", "1234567"}});
  auto loop = makeLoop();
  auto running = start(*loop);
  ASSERT_TRUE(waitForState(isOnline));

  const auto hostId = credentials_->paired->hostId;
  service_->script(Endpoint::respond,
                   Scripted::answer(500, "unexpected"));  // the first answer is lost
  const auto first = service_->enqueue(hostId, agentRequest("GET", "/v1/places"));
  service_->enqueueRaw(
      hostId,
      R"({"id":"bad.id!","method":"GET","path":"/v1/x","headers":{},"deadline":"2030-01-01T00:00:00.000Z"})");
  const auto third = service_->enqueue(hostId, agentRequest("POST", "/v1/templates"));
  ASSERT_TRUE(waitForState([](const HostState& s) {
    return s.is<HostState::Online>() && s.as<HostState::Online>()->served == 2;
  }));
  running->cancel();
  EXPECT_EQ(running->get(), HostState::stopped());

  // Exactly the two valid requests were handled (in parallel, so in either
  // order) and answered; an answer that could not be delivered counts as
  // served all the same.
  auto handled = handler_->handled();
  std::sort(handled.begin(), handled.end());
  auto expected = std::vector<std::string>{first, third};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(handled, expected);
  EXPECT_EQ(service_->count(Endpoint::respond), 2u);
  EXPECT_NE(service_->response(first).has_value(), service_->response(third).has_value());
  EXPECT_TRUE(logged("Answer not delivered  code=unexpected"));
  // The first hello carried the capabilities and the Studio report; the origins went to the
  // handler.
  const auto hello = core::JSON::parse(service_->requests(Endpoint::hello).front().body);
  EXPECT_EQ(hello["capabilities"]->encoded(), R"(["templates","places","windows"])");
  EXPECT_EQ(hello["studio"]->encoded(),
            R"({"available":true,"robloxUserId":"1234567","signedOut":false})");
  EXPECT_EQ(handler_->allowed(),
            (std::vector<std::vector<std::string>>{{"https://assets.example"}}));
  EXPECT_EQ(handler_->stops(), 1);
  EXPECT_EQ(stopsBeforeEnd_, 1);

  // Every change was reported once, in order; the initial connecting(0) never.
  const auto seen = states_.values();
  ASSERT_EQ(seen.size(), 4u);
  const auto since = seen[0].as<HostState::Online>()->since;
  EXPECT_EQ(seen[0], HostState::online(since, 0));
  EXPECT_EQ(seen[1], HostState::online(since, 1));
  EXPECT_EQ(seen[2], HostState::online(since, 2));
  EXPECT_EQ(seen[3], HostState::stopped());
  EXPECT_EQ(loop->state(), HostState::stopped());
  EXPECT_TRUE(logged("Connected"));
}

TEST_F(HostLoopTest, RefreshesTheTokenOnceWhenHelloIsRefused) {
  startService();
  service_->script(Endpoint::hello, Scripted::answer(401, "unauthorized"));
  auto loop = makeLoop();
  auto running = start(*loop);
  ASSERT_TRUE(waitForState(isOnline));
  running->cancel();
  running->get();
  EXPECT_EQ(service_->count(Endpoint::token), 2u);
  EXPECT_EQ(service_->count(Endpoint::hello), 2u);
  EXPECT_EQ(hellos_.values().size(), 1u);  // only the accepted hello is handed on
}

TEST_F(HostLoopTest, WaitsAndReconnectsAfterLossesCountingAttempts) {
  startService();
  service_->script(Endpoint::hello, Scripted::answer(503, "rate_limited"));
  auto loop = makeLoop();
  auto running = start(*loop);
  ASSERT_TRUE(waitForState(isOnline));
  // The connection breaks in the middle of a poll's answer.
  Scripted broken = Scripted::raw(200, R"({"requests":[]})");
  broken.drop = Scripted::Drop::midBody;
  service_->script(Endpoint::poll, broken);
  ASSERT_TRUE(states_.waitUntil([](const std::vector<HostState>& all) {
    return std::count_if(all.begin(), all.end(), isOnline) >= 1 &&
           all.back().is<HostState::Online>() &&
           std::any_of(all.begin(), all.end(), [](const HostState& s) {
             auto w = s.as<HostState::Waiting>();
             return w && w->attempt == 2;
           });
  }));
  running->cancel();
  running->get();

  const auto seen = states_.values();
  ASSERT_GE(seen.size(), 6u);
  const auto* firstWait = seen[0].as<HostState::Waiting>();
  ASSERT_TRUE(firstWait);
  EXPECT_EQ(firstWait->attempt, 1);
  EXPECT_EQ(firstWait->reason, "rate_limited");
  EXPECT_EQ(seen[1], HostState::connecting(1));
  ASSERT_TRUE(seen[2].is<HostState::Online>());
  EXPECT_EQ(seen[2].as<HostState::Online>()->served, 0);
  const auto* secondWait = seen[3].as<HostState::Waiting>();
  ASSERT_TRUE(secondWait);
  EXPECT_EQ(secondWait->attempt, 2);  // the count goes on after being online
  EXPECT_EQ(secondWait->reason, "network");
  EXPECT_EQ(seen[4], HostState::connecting(2));
  ASSERT_TRUE(seen[5].is<HostState::Online>());
  EXPECT_NE(seen[5].as<HostState::Online>()->since, seen[2].as<HostState::Online>()->since);
  EXPECT_TRUE(logged("Connection lost"));
  EXPECT_TRUE(logged("reason=rate_limited"));
}

// A network change freezes every open connection (no FIN, no reset) while
// new ones pass. Once a poll's limit finds it, the loop is online again after
// one back-off, however many connections were pooled, and the agent's next
// request is answered: nothing goes out on a connection opened before the
// failure.
TEST_F(HostLoopTest, OnlineAgainAfterOneBackOffWhenTheOpenConnectionsFreeze) {
  startService();
  kelvane::testing::TcpRelay relay(service_->port());
  credentials_->server = relay.origin();
  HostLoop::Options options = fast();
  options.api.callTimeout = 2s;
  options.api.pollTimeout = 2s;
  auto loop = makeLoop(options);
  auto running = start(*loop);
  ASSERT_TRUE(waitForState(isOnline));
  const auto hostId = credentials_->paired->hostId;
  // Polls and answers leave connections in the pool.
  for (int i = 0; i < 3; ++i) {
    const auto id = service_->enqueue(hostId, agentRequest("GET", "/v1/places"));
    ASSERT_TRUE(service_->waitForResponse(id, 10s));
  }
  ASSERT_GE(relay.accepted(), 4u);

  // The service holds the next poll past the poll's limit, so that limit
  // finds the freeze whether that poll went out before it or after.
  const auto polls = service_->count(Endpoint::poll);
  service_->script(Endpoint::poll, Scripted::delayed(30s));
  ASSERT_TRUE(service_->waitForCount(Endpoint::poll, polls + 1, 10s));
  relay.freeze();
  const auto frozen = states_.values().size();

  auto lostThenOnline = [frozen](const std::vector<HostState>& all) {
    const auto since = all.begin() + static_cast<std::ptrdiff_t>(std::min(frozen, all.size()));
    const auto lost = std::find_if(since, all.end(),
                                   [](const HostState& s) { return s.is<HostState::Waiting>(); });
    return lost != all.end() && std::find_if(lost, all.end(), isOnline) != all.end();
  };
  ASSERT_TRUE(states_.waitUntil(lostThenOnline));
  const auto id = service_->enqueue(hostId, agentRequest("GET", "/v1/places"));
  EXPECT_TRUE(service_->waitForResponse(id, 10s));
  running->cancel();
  running->get();

  const auto seen = states_.values();
  const auto waits = std::count_if(seen.begin() + static_cast<std::ptrdiff_t>(frozen), seen.end(),
                                   [](const HostState& s) { return s.is<HostState::Waiting>(); });
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(logged("Connection lost  reason=network attempt=1 transport=timed_out"));
}

TEST_F(HostLoopTest, EndsOnRevocationAndOnANewerProtocol) {
  {
    startService();
    auto loop = makeLoop();
    auto running = start(*loop);
    ASSERT_TRUE(waitForState(isOnline));
    service_->revoke(credentials_->paired->hostId);
    EXPECT_EQ(running->get(), HostState::revoked());
    EXPECT_EQ(stopsBeforeEnd_, 1);
  }
  {
    DevServiceOptions options;
    options.helloProtocol = 2;
    startService(options);
    handler_ = std::make_shared<FakeTunnelHandler>();
    states_.clear();
    auto loop = makeLoop();
    auto running = start(*loop);
    EXPECT_EQ(running->get(), HostState::outdated(2));
    const auto seen = states_.values();
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), isOnline));
    EXPECT_EQ(handler_->allowed().size(), 1u);
    EXPECT_EQ(stopsBeforeEnd_, 1);
  }
  {
    startService();
    service_->script(Endpoint::poll, Scripted::answer(426, "protocol_unsupported"));
    auto loop = makeLoop();
    EXPECT_EQ(start(*loop)->get(), HostState::outdated(2));
  }
}

TEST_F(HostLoopTest, PollsOnlyWithRoomForMoreRequests) {
  startService();
  const auto hostId = credentials_->paired->hostId;
  handler_->hold();
  // Queued before the loop starts: the first two polls bring 16 and 15. The
  // third, sent with 31 in flight, waits a while at the service before it
  // takes what is queued, so it brings a whole batch of 16. The wait is long
  // enough for the twenty below to be queued on a slow (sanitized) build.
  std::vector<std::string> ids;
  for (int i = 0; i < 31; ++i) ids.push_back(service_->enqueue(hostId, AgentRequest{}));
  service_->script(Endpoint::poll, Scripted{});
  service_->script(Endpoint::poll, Scripted{});
  service_->script(Endpoint::poll, Scripted::delayed(2s));

  auto loop = makeLoop();
  auto running = start(*loop);
  ASSERT_TRUE(service_->waitForCount(Endpoint::poll, 3, 10s));
  for (int i = 0; i < 20; ++i) ids.push_back(service_->enqueue(hostId, AgentRequest{}));
  ASSERT_TRUE(test::eventually([&] { return handler_->inFlight() == 47; })) << handler_->inFlight();

  // With 47 in flight no further poll goes out.
  EXPECT_FALSE(service_->waitForCount(Endpoint::poll, 4, 300ms));

  handler_->release();
  for (const auto& id : ids) ASSERT_TRUE(service_->waitForResponse(id, 10s)) << id;
  running->cancel();
  running->get();
  EXPECT_EQ(handler_->maxInFlight(), 47);
}

TEST_F(HostLoopTest, StudioChangeSaysHelloOnlyWhileOnline) {
  startService();
  auto loop = makeLoop();
  runner_.run(loop->studioChanged());
  EXPECT_EQ(service_->count(Endpoint::hello), 0u);  // still connecting

  auto running = start(*loop);
  ASSERT_TRUE(waitForState(isOnline));
  ASSERT_EQ(service_->count(Endpoint::hello), 1u);
  studio_->set({{"editor-1", "0"}});
  signIn_->set(studio::SignInMark{studio::SignInMark::State::signedOut, 1});
  runner_.run(loop->studioChanged());
  EXPECT_EQ(service_->count(Endpoint::hello), 2u);
  const auto hello = core::JSON::parse(service_->requests(Endpoint::hello).back().body);
  EXPECT_EQ(hello["studio"]->encoded(),
            R"({"available":true,"robloxUserId":"0","signedOut":true})");

  // A refused hello of a Studio change leaves the connection as it was.
  service_->script(Endpoint::hello, Scripted::answer(500, "unexpected"));
  const auto before = loop->state();
  runner_.run(loop->studioChanged());
  EXPECT_EQ(loop->state(), before);
  EXPECT_TRUE(logged("Studio hello not delivered"));

  running->cancel();
  running->get();
  const auto hellos = service_->count(Endpoint::hello);
  runner_.run(loop->studioChanged());
  EXPECT_EQ(service_->count(Endpoint::hello), hellos);  // ended
}

TEST_F(HostLoopTest, SaysHelloAgainAfterItsIntervalFromThePollLoop) {
  startService();
  HostLoop::Options options = fast();
  options.helloEvery = 0ms;
  auto loop = makeLoop(options);
  auto running = start(*loop);
  ASSERT_TRUE(service_->waitForCount(Endpoint::hello, 3, 10s));
  running->cancel();
  running->get();
  EXPECT_GE(service_->count(Endpoint::poll), 2u);
}

boost::asio::awaitable<bool> sayStudioChanged(HostLoop& loop) {
  co_await loop.studioChanged();
  co_return true;
}

// Studio runs one script at a time in an editor, so a probe of an editor
// busy with a long script answers only after it. A hello that waits on such
// a probe must not hold up the requests of other sessions, nor let a second
// hello start beside it.
TEST_F(HostLoopTest, AHelloWaitingOnStudioHoldsUpNoRequest) {
  startService();
  const auto hostId = credentials_->paired->hostId;
  studio_->set({{"editor-1", "7"}});
  test::Gate probes;
  studio_->onIdentify([&probes](const std::string&) { return probes.pass(); });
  std::atomic<std::int64_t> ms{0};
  HostLoop::Options options = fast();
  options.monotonic = [&ms] {
    return foundation::BootClock::time_point(std::chrono::milliseconds(ms.load()));
  };
  auto loop = makeLoop(options);
  auto running = start(*loop);
  // Once polls go out, the first hello's time has been taken.
  ASSERT_TRUE(service_->waitForCount(Endpoint::poll, 1, 10s));
  ASSERT_EQ(service_->count(Endpoint::hello), 1u);

  // The next poll is followed by a hello, whose probe of the editor hangs.
  probes.close();
  ms = 30000;
  ASSERT_TRUE(test::eventually([&] { return probes.held() == 1; }));
  const auto id = service_->enqueue(hostId, AgentRequest{});
  EXPECT_TRUE(service_->waitForResponse(id, 10s).has_value());

  // Polls go on; no hello starts beside the one under way, a Studio change's
  // included, until it has ended. Changes meanwhile wait for one hello.
  std::vector<std::unique_ptr<Background<bool>>> changes;
  for (int i = 0; i < 3; ++i) {
    changes.push_back(
        std::make_unique<Background<bool>>(runner_.executor(), sayStudioChanged(*loop)));
  }
  const auto polls = service_->count(Endpoint::poll);
  ASSERT_TRUE(service_->waitForCount(Endpoint::poll, polls + 3, 10s));
  EXPECT_EQ(probes.held(), 1);
  EXPECT_EQ(service_->count(Endpoint::hello), 1u);

  probes.open();
  for (auto& changed : changes) EXPECT_TRUE(changed->get());
  ASSERT_TRUE(service_->waitForCount(Endpoint::hello, 3, 10s));
  for (const auto& hello : service_->requests(Endpoint::hello)) {
    EXPECT_EQ((*core::JSON::parse(hello.body)["studio"]).encoded(),
              R"({"available":true,"robloxUserId":"7","signedOut":false})");
  }
  // The periodic hello is not repeated before its interval has passed again.
  const auto later = service_->count(Endpoint::poll);
  ASSERT_TRUE(service_->waitForCount(Endpoint::poll, later + 3, 10s));
  EXPECT_EQ(service_->count(Endpoint::hello), 3u);
  running->cancel();
  EXPECT_EQ(running->get(), HostState::stopped());
}

boost::asio::awaitable<void> passAtOnce() { co_return; }

// A hello for a change of Studio belongs to the connection it was asked
// under: it gives up when that connection ends or the loop stops, and the
// next connection's first hello does not wait behind it.
TEST_F(HostLoopTest, AChangeHelloEndsWithItsConnection) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "the loop stops" : "a poll fails");
    startService();
    states_.clear();
    studio_->set({{"editor-1", "7"}});
    test::Gate probes;
    probes.close();
    std::atomic<bool> holdNext{false};
    studio_->onIdentify([&probes, &holdNext](const std::string&) {
      return holdNext.exchange(false) ? probes.pass() : passAtOnce();
    });
    auto loop = makeLoop();
    auto running = start(*loop);
    ASSERT_TRUE(waitForState(isOnline));

    // The change's hello waits on Studio.
    holdNext = true;
    Background<bool> changed(runner_.executor(), sayStudioChanged(*loop));
    ASSERT_TRUE(test::eventually([&] { return probes.held() == 1; }));
    if (stop) {
      running->cancel();
      EXPECT_EQ(running->get(), HostState::stopped());
    } else {
      service_->script(Endpoint::poll, Scripted::answer(500, "unexpected"));
      EXPECT_TRUE(states_.waitUntil([](const std::vector<HostState>& all) {
        const auto lost = std::find_if(
            all.begin(), all.end(), [](const HostState& s) { return s.is<HostState::Waiting>(); });
        return lost != all.end() && std::find_if(lost, all.end(), isOnline) != all.end();
      }));
    }
    probes.open();
    EXPECT_TRUE(changed.get());
    // The first hello of each connection, and nothing for the change.
    EXPECT_EQ(service_->count(Endpoint::hello), stop ? 1u : 2u);
    if (!stop) {
      running->cancel();
      EXPECT_EQ(running->get(), HostState::stopped());
    }
    studio_->onIdentify(nullptr);
  }
}

// The report of every hello, the first included, leaves unasked an editor
// running one of the controller's calls, and counts it as it last was.
TEST_F(HostLoopTest, AHelloDoesNotAskAnEditorBusyWithTheControllersCall) {
  startService();
  studio_->set({{"editor-1", "7"}});
  handler_->setBusy(
      {{"editor-1", LastIdentity{studio::StudioIdentity{"42", "1", "1", "1", "User", {}}, 1}}});
  test::Gate probes;
  probes.close();
  studio_->onIdentify([&probes](const std::string&) { return probes.pass(); });
  auto loop = makeLoop();
  auto running = start(*loop);
  ASSERT_TRUE(waitForState(isOnline));
  EXPECT_EQ(probes.held(), 0);
  const auto hello = core::JSON::parse(service_->requests(Endpoint::hello).front().body);
  EXPECT_EQ(hello["studio"]->encoded(),
            R"({"available":true,"robloxUserId":"42","signedOut":false})");
  running->cancel();
  EXPECT_EQ(running->get(), HostState::stopped());
}

// A hello said beside the polls ends the connection when it fails, as one
// said between two polls did.
TEST_F(HostLoopTest, AFailedPeriodicHelloEndsTheConnection) {
  struct Case {
    Scripted answer;
    std::optional<HostState> ends;  // none: waits, then connects again
  };
  const std::vector<Case> cases = {
      {Scripted::answer(503, "rate_limited"), std::nullopt},
      {Scripted::answer(403, "host_revoked"), HostState::revoked()},
      {Scripted::answer(426, "protocol_unsupported"), HostState::outdated(2)},
  };
  for (const auto& c : cases) {
    startService();
    states_.clear();
    HostLoop::Options options = fast();
    options.helloEvery = 0ms;
    auto loop = makeLoop(options);
    auto running = start(*loop);
    ASSERT_TRUE(waitForState(isOnline));
    service_->script(Endpoint::hello, c.answer);
    if (c.ends) {
      EXPECT_EQ(running->get(), *c.ends) << *c.answer.status;
      continue;
    }
    EXPECT_TRUE(states_.waitUntil([](const std::vector<HostState>& all) {
      const auto lost = std::find_if(all.begin(), all.end(), [](const HostState& s) {
        const auto* w = s.as<HostState::Waiting>();
        return w && w->attempt == 1 && w->reason == "rate_limited";
      });
      return lost != all.end() && std::find_if(lost, all.end(), isOnline) != all.end();
    }));
    running->cancel();
    running->get();
  }
}

// The loop's owner frees it once run() has returned: a hello beside the
// polls must have ended by then, even through a second cancellation.
TEST_F(HostLoopTest, RunEndsOnlyAfterTheHelloBesideThePolls) {
  startService();
  studio_->set({{"editor-1", "7"}});
  test::Gate probes;
  studio_->onIdentify([&probes](const std::string&) { return probes.pass(); });
  HostLoop::Options options = fast();
  options.helloEvery = 0ms;
  for (const bool ignoresCancel : {false, true}) {
    auto loop = makeLoop(options);
    auto running = start(*loop);
    ASSERT_TRUE(waitForState(isOnline));
    const int before = probes.held();
    probes.close(ignoresCancel);
    ASSERT_TRUE(test::eventually([&] { return probes.held() == before + 1; }));
    running->cancel();
    if (ignoresCancel) {
      running->cancel();
      EXPECT_FALSE(running->finishedWithin(200ms));
    }
    probes.open();
    EXPECT_EQ(running->get(), HostState::stopped());
  }
}

TEST_F(HostLoopTest, CancellingEndsALongPollAtOnceAndWaitsForRequestTasks) {
  DevServiceOptions options;
  startService(options);
  service_->script(Endpoint::poll, Scripted::delayed(120s));
  handler_->hold(/*ignoreCancel=*/true);
  auto loop = makeLoop();
  auto running = start(*loop);
  ASSERT_TRUE(waitForState(isOnline));
  ASSERT_TRUE(service_->waitForCount(Endpoint::poll, 1, 10s));
  running->cancel();
  EXPECT_EQ(running->get(20s), HostState::stopped());  // long before the poll would end
  EXPECT_FALSE(logged("Connection lost"));

  // A request task that outlives its cancellation holds run() up until it ends.
  service_->clearScripts();
  auto loop2 = makeLoop();
  auto running2 = start(*loop2);
  const auto id = service_->enqueue(credentials_->paired->hostId, AgentRequest{});
  ASSERT_TRUE(test::eventually([&] { return handler_->inFlight() == 1; }));
  running2->cancel();
  EXPECT_FALSE(running2->finishedWithin(200ms));
  handler_->release();
  EXPECT_EQ(running2->get(), HostState::stopped());
}

TEST_F(HostLoopTest, ASecondCancellationDoesNotEndRunBeforeItsRequests) {
  startService();
  handler_->hold(/*ignoreCancel=*/true);
  auto loop = makeLoop();
  auto running = start(*loop);
  service_->enqueue(credentials_->paired->hostId, AgentRequest{});
  ASSERT_TRUE(test::eventually([&] { return handler_->inFlight() == 1; }));
  // The first cancellation ends the loop; the second lands in its final waits.
  running->cancel();
  ASSERT_TRUE(waitForState([](const HostState& s) { return s.is<HostState::Stopped>(); }));
  running->cancel();
  EXPECT_FALSE(running->finishedWithin(200ms));
  handler_->release();
  EXPECT_EQ(running->get(), HostState::stopped());
  EXPECT_EQ(handler_->inFlight(), 0);
}

// The loop's monotonic clock, moved only by the loop's own sleeps and by a
// fixed step at each reading; it notes each sleep and how many polls the
// service had answered by then.
class PollPace {
 public:
  explicit PollPace(const DevService& service) : service_(service) {}

  HostLoop::Options options(HostLoop::Options options, std::chrono::milliseconds step = 0ms) {
    options.idlePause = [] { return idlePause(); };
    options.monotonic = [this, step] {
      return foundation::BootClock::time_point(
          std::chrono::milliseconds(ms_.fetch_add(static_cast<std::int64_t>(step.count()))));
    };
    options.sleep = [this](foundation::BootClock::duration d) { return sleep(this, d); };
    return options;
  }

  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(ms_.load()); }
  // (polls answered, length) of every sleep, in order.
  std::vector<std::pair<std::size_t, std::chrono::milliseconds>> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  static boost::asio::awaitable<void> sleep(PollPace* self, foundation::BootClock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    self->ms_ += ms.count();
    std::lock_guard lock(self->mutex_);
    self->sleeps_.emplace_back(self->service_.count(Endpoint::poll), ms);
    co_return;
  }

  const DevService& service_;
  std::atomic<std::int64_t> ms_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::chrono::milliseconds>> sleeps_;
};

// A service that holds no poll answers every empty poll at once: the loop
// paces itself (a few polls a second at most, with jitter) instead of
// sending the next at once; polls that hand on requests still follow each
// other at once. Time is the injected clock's.
TEST_F(HostLoopTest, PacesPollsThatComeBackEmptyAtOnce) {
  startService({}, 0ms);
  const auto hostId = credentials_->paired->hostId;
  // Two polls' worth, queued before the loop starts.
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(service_->enqueue(hostId, AgentRequest{}));
  PollPace pace(*service_);
  auto loop = makeLoop(pace.options(fast()));
  auto running = start(*loop);
  ASSERT_TRUE(service_->waitForCount(Endpoint::poll, 14, 20s));
  for (const auto& id : ids) ASSERT_TRUE(service_->waitForResponse(id, 10s)) << id;
  running->cancel();
  EXPECT_EQ(running->get(), HostState::stopped());

  const auto polls = service_->count(Endpoint::poll);
  const auto sleeps = pace.sleeps();
  ASSERT_FALSE(sleeps.empty()) << polls << " polls without a pause";
  // The two polls that brought requests were each followed by the next at
  // once: the first pause came after the third poll, the first empty one.
  EXPECT_EQ(sleeps.front().first, 3u);
  // From there on at most two polls a second, each pause about a second,
  // and not all alike.
  const std::size_t empty = polls - 2;
  EXPECT_LE(empty, 1 + static_cast<std::size_t>(pace.elapsed() / 500ms))
      << empty << " empty polls in " << pace.elapsed().count() << " ms";
  std::set<std::int64_t> lengths;
  for (const auto& [answered, length] : sleeps) {
    EXPECT_GE(length, 500ms);
    EXPECT_LE(length, 2s);
    lengths.insert(length.count());
  }
  EXPECT_GT(lengths.size(), 1u) << "no jitter";
}

// An empty poll that the service held for a second or more is followed by
// the next at once: an idle host keeps its long poll open all the time.
TEST_F(HostLoopTest, PollsAgainAtOnceAfterAnEmptyPollTheServiceHeld) {
  startService({}, 0ms);
  PollPace pace(*service_);
  // Each reading of the clock moves it a second on: every poll "took" one.
  auto loop = makeLoop(pace.options(fast(), 1s));
  auto running = start(*loop);
  ASSERT_TRUE(service_->waitForCount(Endpoint::poll, 5, 20s));
  running->cancel();
  running->get();
  EXPECT_TRUE(pace.sleeps().empty());
}

// The owner frees the loop as soon as run() has returned, while a later
// cancellation may still be on its way to the loop's strand.
TEST_F(HostLoopTest, ACancellationThatArrivesAfterTheEndTouchesNoFreedLoop) {
  startService();
  std::shared_ptr<HostLoop> loop = makeLoop();
  boost::asio::cancellation_signal cancel;
  // Held on the strand: the second cancellation queues behind the loop's end.
  handler_->whileStopping = [&cancel] {
    std::thread([&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); }).join();
    std::this_thread::sleep_for(200ms);
  };
  std::promise<HostState> ended;
  boost::asio::co_spawn(runner_.executor(), loop->run(),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&loop, &ended](std::exception_ptr, HostState state) {
                              loop.reset();
                              ended.set_value(std::move(state));
                            }));
  ASSERT_TRUE(waitForState(isOnline));
  boost::asio::post(runner_.executor(),
                    [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), HostState::stopped());
  std::this_thread::sleep_for(200ms);  // time for the queued cancellation to run
}

}  // namespace
}  // namespace kelvane::host::service
