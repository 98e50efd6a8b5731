#include "peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chromium_offer.h"
#include "h264.h"
#include "media_fixtures.h"
#include "private_network.h"
#include "receiver.h"
#include "sdp.h"
#include "wait_scale.h"

namespace kelvane::vistrel::webrtc {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::scaled;

// A sender peer and our receiver joined over loopback, with a feeder thread
// that encodes one picture per frame interval and writes it to the peer.
class Link {
 public:
  Link(Receiver::Options rxOptions, PeerRequest request, PeerTimings timings = {},
       bool accept = true, std::shared_ptr<KeyframeGate> keyframes = nullptr) {
    std::string error;
    rx = Receiver::create(std::move(rxOptions), error);
    if (!rx) throw std::runtime_error(error);
    request.sdp = rx->offer();
    auto created = Peer::create(
        request, [this] { keyRequests.fetch_add(1); },
        [this](Peer&, const std::string& reason) {
          std::lock_guard lock(mu);
          endReasons.push_back(reason);
        },
        {}, timings, std::move(keyframes));
    if (!created.peer) throw std::runtime_error(created.error);
    peer = std::move(created.peer);
    answer = created.answer;
    if (accept && !rx->accept(answer, error)) throw std::runtime_error(error);
  }
  ~Link() {
    stop = true;
    if (feeder.joinable()) feeder.join();
    peer->end("host");
    rx->close();
  }

  void startFeeding(int fps) {
    feeder = std::thread([this, fps] {
      testing::H264Source source(320, 240, fps);
      int handled = 0;
      while (!stop) {
        const int asked = keyRequests.load();
        bool key = false;
        auto au = source.next(asked != handled, key);
        if (asked != handled) keyUnitsAfterRequest.fetch_add(key ? 1 : 0);
        handled = asked;
        peer->write(au, source.ptsUs(), key);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps));
      }
    });
  }

  std::vector<std::string> reasons() {
    std::lock_guard lock(mu);
    return endReasons;
  }

  std::unique_ptr<Receiver> rx;
  std::shared_ptr<Peer> peer;
  std::string answer;
  std::atomic<int> keyRequests{0};
  std::atomic<int> keyUnitsAfterRequest{0};
  std::atomic<bool> stop{false};
  std::thread feeder;
  std::mutex mu;
  std::vector<std::string> endReasons;
};

TEST(PeerLoopback, StreamsDecodableVideoUnderTheAnsweredFormat) {
  REQUIRE_PRIVATE_NETWORK();
  struct Case {
    std::string playout;
    bool offered;
    bool wantElements;
  };
  for (const Case& c : std::vector<Case>{
           {"short", true, true}, {"short", false, false}, {"adaptive", true, false}}) {
    SCOPED_TRACE(c.playout + (c.offered ? " offered" : " not offered"));
    Receiver::Options options;
    options.playoutDelay = c.offered;
    PeerRequest request;
    request.fps = 30;
    request.delay = playoutDelay(c.playout);
    Link link(options, request);
    link.startFeeding(30);
    ASSERT_TRUE(link.rx->waitFor([&] { return link.rx->stats().frames >= 20; }, scaled(10s)))
        << "state " << stateName(link.rx->state()) << " " << link.rx->failure();
    EXPECT_TRUE(link.peer->connected());
    EXPECT_EQ(link.peer->profile(), "main");

    auto answer = parseSdp(link.answer);
    ASSERT_TRUE(answer.description);
    EXPECT_EQ(answer.description->media[0].extmapId(kPlayoutDelayUri) != 0, c.wantElements);
    const auto stats = link.rx->stats();
    EXPECT_EQ(std::to_string(stats.payloadType), answer.description->media[0].formats[0]);
    EXPECT_EQ(stats.payloadType, 116);
    EXPECT_EQ(stats.transportWideNumbers, stats.packets) << "every packet carries its number";
    EXPECT_EQ(stats.malformed, 0u);

    auto units = link.rx->takeAccessUnits();
    ASSERT_FALSE(units.empty());
    auto first = nalTypes(units[0].data);
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], 7);
    EXPECT_EQ(first[1], 8);
    EXPECT_TRUE(units[0].key) << "units before the first keyframe are not sent";
    EXPECT_EQ(stats.playoutDelayElements, c.wantElements ? units.size() : 0u)
        << "one element on the first packet of each unit";
    testing::H264Decoder decoder;
    int pictures = 0;
    for (const auto& u : units) {
      const int n = decoder.decode(u.data);
      ASSERT_GE(n, 0);
      pictures += n;
    }
    EXPECT_GE(pictures, static_cast<int>(units.size()) - 2);  // the decoder may hold one back
    ASSERT_TRUE(link.rx->waitFor([&] { return link.peer->stats().feedbacks > 0; }, scaled(2s)));
    EXPECT_GE(link.peer->bitrate(), link.peer->minBps());
    EXPECT_LE(link.peer->bitrate(), link.peer->maxBps());
  }
}

TEST(RtcPlayoutDelay, OnlyKnownWordsAskForOne) {
  EXPECT_EQ(playoutDelay("immediate"), (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(playoutDelay("short"), (std::array<uint8_t, 3>{0x00, 0x10, 0x01}));
  for (const char* word : {"adaptive", "", "Short", "immediate "}) EXPECT_FALSE(playoutDelay(word));
}

// Browsers NACK packets that only came late as well as lost ones: one that
// the feedback already reported received is not sent again. Keyframe
// requests reach the stream once per throttle interval, a long one here so
// that a busy machine cannot stretch or shrink the gaps the test leaves.
TEST(PeerLoopback, RetransmitsOnNackAndSendsKeyframesOnRequest) {
  REQUIRE_PRIVATE_NETWORK();
  Receiver::Options options;
  options.drop = {40};
  PeerRequest request;
  request.fps = 30;
  PeerTimings timings;
  timings.keyframeThrottle = 1000ms;
  Link link(options, request, timings);
  link.startFeeding(30);
  ASSERT_TRUE(link.rx->waitFor([&] { return !link.rx->stats().dropped.empty(); }, scaled(10s)));
  const uint16_t lost = link.rx->stats().dropped[0];
  const uint16_t arrived = static_cast<uint16_t>(lost - 1);
  // Feedback sent after the packet arrived has reached the peer.
  const auto feedbacks = link.peer->stats().feedbacks;
  ASSERT_TRUE(
      link.rx->waitFor([&] { return link.peer->stats().feedbacks >= feedbacks + 2; }, scaled(2s)));
  const auto nacked = link.peer->stats().nacked;
  link.rx->sendNack({arrived});
  ASSERT_TRUE(link.rx->waitFor([&] { return link.peer->stats().nacked > nacked; }, scaled(2s)));
  // Queued after any resend of the first, so its arrival shows that one left.
  link.rx->sendNack({lost});
  ASSERT_TRUE(link.rx->waitFor(
      [&] {
        auto r = link.rx->stats().repeated;
        return std::find(r.begin(), r.end(), lost) != r.end() &&
               link.peer->stats().retransmissions >= 1;
      },
      scaled(2s)));
  const auto settled = link.peer->stats().feedbacks;
  ASSERT_TRUE(
      link.rx->waitFor([&] { return link.peer->stats().feedbacks >= settled + 2; }, scaled(2s)));
  EXPECT_EQ(link.peer->stats().retransmissions, 1u) << "only the lost packet went again";

  // A picture loss indication, then a full intra request within the interval.
  const auto before = link.peer->stats().keyframeRequests;
  const auto keysBefore = link.rx->stats().keyframes;
  link.rx->sendPictureLoss();
  ASSERT_TRUE(link.rx->waitFor([&] { return link.peer->stats().keyframeRequests == before + 1; },
                               scaled(1s)));
  link.rx->sendFullIntraRequest();
  ASSERT_TRUE(
      link.rx->waitFor([&] { return link.rx->stats().keyframes > keysBefore; }, scaled(1s)));
  // Feedback sent after the request has been read, so the request was too.
  const auto read = link.peer->stats().feedbacks;
  ASSERT_TRUE(
      link.rx->waitFor([&] { return link.peer->stats().feedbacks >= read + 2; }, scaled(1s)));
  EXPECT_EQ(link.peer->stats().keyframeRequests, before + 1);
  EXPECT_GE(link.keyUnitsAfterRequest.load(), 1) << "the next unit after a request is a keyframe";
  // One after the interval counts again.
  std::this_thread::sleep_for(timings.keyframeThrottle + 100ms);
  link.rx->sendPictureLoss();
  ASSERT_TRUE(link.rx->waitFor([&] { return link.peer->stats().keyframeRequests == before + 2; },
                               scaled(1s)));
}

TEST(PeerLoopback, ViewersOfOneStreamShareOnePacketisation) {
  REQUIRE_PRIVATE_NETWORK();
  PeerRequest request;
  request.fps = 30;
  Link a({}, request), b({}, request);
  ASSERT_TRUE(
      a.rx->waitFor([&] { return a.peer->connected() && b.peer->connected(); }, scaled(10s)));
  testing::H264Source source(320, 240, 30);
  int handled = 0;
  for (int i = 0; i < 30; ++i) {
    const int asked = a.keyRequests.load() + b.keyRequests.load();
    bool key = false;
    auto au = source.next(asked != handled, key);
    handled = asked;
    SharedPayloads shared;
    a.peer->write(au, source.ptsUs(), key, shared);
    const SharedPayloads first = shared;
    b.peer->write(au, source.ptsUs(), key, shared);
    if (first) {
      EXPECT_EQ(shared, first) << "the second viewer reuses the first one's payloads";
    }
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(a.rx->waitFor([&] { return a.rx->stats().frames >= 20; }, scaled(5s)));
  ASSERT_TRUE(b.rx->waitFor([&] { return b.rx->stats().frames >= 20; }, scaled(5s)));
  auto ua = a.rx->takeAccessUnits(), ub = b.rx->takeAccessUnits();
  ASSERT_FALSE(ua.empty());
  // Both started at the same keyframe, so each unit reached both alike.
  const size_t n = std::min(ua.size(), ub.size());
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(ua[i].data, ub[i].data) << i;
}

// Viewers of one stream share its keyframes: a request while another
// viewer's is still to be met adds none, and one after the keyframe came
// counts again.
TEST(PeerLoopback, ViewersOfOneStreamShareTheirKeyframeRequests) {
  REQUIRE_PRIVATE_NETWORK();
  PeerRequest request;
  request.fps = 30;
  // A request stays to be met for as long as the test takes.
  auto keyframes = std::make_shared<KeyframeGate>(KeyframeGate::kOwnGapUs, 600'000'000);
  Link a({}, request, {}, true, keyframes), b({}, request, {}, true, keyframes);
  // Each viewer that starts asks, once connected.
  ASSERT_TRUE(a.rx->waitFor([&] { return a.keyRequests.load() == 1 && b.keyRequests.load() == 1; },
                            scaled(10s)));
  testing::H264Source source(320, 240, 30);
  auto picture = [&](bool forceKey) {
    bool key = false;
    auto au = source.next(forceKey, key);
    SharedPayloads shared;
    a.peer->write(au, source.ptsUs(), key, shared);
    b.peer->write(au, source.ptsUs(), key, shared);
    std::this_thread::sleep_for(20ms);
  };
  // A keyframe to both; then, once both have it, pictures for long enough
  // that it is no longer on its way.
  auto keyframeToBoth = [&] {
    const uint64_t ka = a.rx->stats().keyframes, kb = b.rx->stats().keyframes;
    picture(true);
    ASSERT_TRUE(a.rx->waitFor([&] { return a.rx->stats().keyframes > ka; }, scaled(5s)));
    ASSERT_TRUE(b.rx->waitFor([&] { return b.rx->stats().keyframes > kb; }, scaled(5s)));
    for (int i = 0; i < 40; ++i) picture(false);
  };
  // Pictures until the peer read what the receiver sent before its next
  // feedbacks.
  auto read = [&](Link& l) {
    const auto f = l.peer->stats().feedbacks;
    const auto until = std::chrono::steady_clock::now() + scaled(5s);
    while (l.peer->stats().feedbacks < f + 2 && std::chrono::steady_clock::now() < until)
      picture(false);
    ASSERT_GE(l.peer->stats().feedbacks, f + 2);
  };
  keyframeToBoth();
  a.rx->sendPictureLoss();
  read(a);
  ASSERT_EQ(a.keyRequests.load(), 2);
  b.rx->sendPictureLoss();
  read(b);
  EXPECT_EQ(b.keyRequests.load(), 1) << "met by the keyframe the other viewer asked for";
  keyframeToBoth();
  b.rx->sendPictureLoss();
  read(b);
  EXPECT_EQ(b.keyRequests.load(), 2);
  EXPECT_EQ(a.keyRequests.load(), 2);
}

TEST(PeerLoopback, APacerWithNothingToSendDoesNotWake) {
  REQUIRE_PRIVATE_NETWORK();
  PeerRequest request;
  request.fps = 30;
  Link link({}, request);
  link.startFeeding(30);
  ASSERT_TRUE(link.rx->waitFor([&] { return link.rx->stats().frames >= 10; }, scaled(10s)));
  link.stop = true;
  link.feeder.join();
  // The last unit drains within a few ticks; from then on nothing is queued.
  std::this_thread::sleep_for(200ms);
  const auto before = link.peer->stats().pacerWakes;
  EXPECT_GT(before, 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(link.peer->stats().pacerWakes, before);
}

TEST(PeerLoopback, SenderReportsGoCompoundWithTheAnswersCname) {
  REQUIRE_PRIVATE_NETWORK();
  PeerTimings timings;
  timings.senderReport = 100ms;
  PeerRequest request;
  request.fps = 30;
  Link link({}, request, timings);
  link.startFeeding(30);
  // Without rtcp-rsize in the answer every RTCP datagram must be compound,
  // with the source's CNAME.
  ASSERT_EQ(link.answer.find("rtcp-rsize"), std::string::npos);
  ASSERT_TRUE(
      link.rx->waitFor([&] { return link.rx->stats().reportCnames.size() >= 3; }, scaled(10s)));
  const auto at = link.answer.find(" cname:") + 7;
  const std::string cname = link.answer.substr(at, link.answer.find("\r\n", at) - at);
  ASSERT_FALSE(cname.empty());
  for (const auto& c : link.rx->stats().reportCnames) EXPECT_EQ(c, cname);
}

TEST(PeerLoopback, CertificateNotMatchingTheFingerprintFails) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string wrong =
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
      "EE:FF";
  {
    // Our side checks the browser's certificate.
    Receiver::Options options;
    options.fakeFingerprint = wrong;
    Link link(options, PeerRequest{});
    ASSERT_TRUE(link.rx->waitFor([&] { return !link.reasons().empty(); }, scaled(10s)));
    EXPECT_EQ(link.reasons(), std::vector<std::string>{"failed"});
    EXPECT_FALSE(link.peer->connected());
  }
  {
    // And the browser's side checks ours.
    Link link({}, PeerRequest{}, {}, false);
    std::string answer = link.answer;
    const auto at = answer.find("a=fingerprint:sha-256 ") + 22;
    answer.replace(at, wrong.size(), wrong);
    std::string error;
    ASSERT_TRUE(link.rx->accept(answer, error)) << error;
    ASSERT_TRUE(
        link.rx->waitFor([&] { return link.rx->state() == ConnectionState::Failed; }, scaled(10s)));
    EXPECT_FALSE(link.peer->connected());
  }
}

TEST(PeerLoopback, EndsOnceWhenNeverConnected) {
  REQUIRE_PRIVATE_NETWORK();
  PeerTimings timings;
  timings.connectTimeout = 300ms;
  Link link({}, PeerRequest{}, timings, false);
  ASSERT_TRUE(link.rx->waitFor([&] { return !link.reasons().empty(); }, scaled(5s)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(link.reasons(), std::vector<std::string>{"connect_timeout"});
}

TEST(PeerLoopback, ABrowserThatTakesTheAnswerLateStillConnects) {
  REQUIRE_PRIVATE_NETWORK();
  // Our checks succeed at once (the browser answers them before it has our
  // answer), but its own checks, which pick the pair, wait for the answer
  // to come back through the service: later than the ICE agent's own idle
  // wait, well within the connection's limits.
  Link link({}, PeerRequest{}, {}, false);
  std::this_thread::sleep_for(7s);
  ASSERT_TRUE(link.reasons().empty()) << link.reasons().front();
  std::string error;
  ASSERT_TRUE(link.rx->accept(link.answer, error)) << error;
  EXPECT_TRUE(link.rx->waitFor([&] { return link.peer->connected(); }, scaled(10s)));
  EXPECT_TRUE(link.reasons().empty());
}

TEST(PeerLoopback, SilentBrowserTurnsDisconnectedThenFailed) {
  REQUIRE_PRIVATE_NETWORK();
  Receiver::Options quiet;
  quiet.feedbackInterval = 0ms;  // the receiver sends nothing once connected
  PeerTimings timings;
  // Long enough that a loaded machine finishing the handshake late is not
  // taken for silence.
  timings.disconnectedAfter = 1s;
  timings.failedAfter = 3s;
  std::vector<std::string> states;
  std::mutex statesMu;
  std::string error;
  auto rx = Receiver::create(quiet, error);
  ASSERT_TRUE(rx) << error;
  std::vector<std::string> reasons;
  PeerRequest r;
  r.sdp = rx->offer();
  auto created = Peer::create(
      r, {},
      [&](Peer&, const std::string& reason) {
        std::lock_guard lock(statesMu);
        reasons.push_back(reason);
      },
      [&](const std::string& line) {
        std::lock_guard lock(statesMu);
        states.push_back(line.substr(line.find(": ") + 2));
      },
      timings);
  ASSERT_TRUE(created.peer) << created.error;
  ASSERT_TRUE(rx->accept(created.answer, error)) << error;
  ASSERT_TRUE(rx->waitFor(
      [&] {
        std::lock_guard lock(statesMu);
        return !reasons.empty();
      },
      scaled(15s)));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(statesMu);
  EXPECT_EQ(reasons, std::vector<std::string>{"failed"});
  // The failed timeout runs after the disconnected one: 1 s + 3 s of
  // silence. The failed line is followed by why.
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected", "disconnected", "failed",
                                              "failure: nothing received for 4000 ms", "closed"}));
  EXPECT_TRUE(created.peer->connected()) << "connected stays set";
}

TEST(PeerLoopback, GrantedRatesAndBounds) {
  REQUIRE_PRIVATE_NETWORK();
  struct Case {
    int64_t fps;
    std::string quality;
    int wantFps;
    int64_t wantMax;
  };
  for (const Case& c : std::vector<Case>{{0, "standard", 30, 2'500'000},
                                         {-5, "hd", 30, 8'000'000},
                                         {60, "HD", 30, 2'500'000},
                                         {15, "hd", 15, 8'000'000}}) {
    PeerRequest r;
    r.fps = c.fps;
    r.quality = c.quality;
    Link link({}, r, {}, false);
    EXPECT_EQ(link.peer->fps(), c.wantFps);
    EXPECT_EQ(link.peer->maxBps(), c.wantMax);
    EXPECT_EQ(link.peer->minBps(), 150'000);
    EXPECT_EQ(link.peer->bitrate(), 1'000'000);
    EXPECT_EQ(link.peer->id().size(), 16u);
  }
}

TEST(PeerNegotiation, RefusesOffersItCannotServe) {
  const std::string base = testing::kBrowserOffer;
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    size_t at;
    while ((at = s.find(from)) != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    std::string offer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"garbage", "offer refused: "},
      {replaced("packetization-mode=1", "packetization-mode=0"),
       "the browser takes none of these H.264 profiles"},
      {replaced("a=recvonly\r\na=rtcp-mux", "a=sendonly\r\na=rtcp-mux"),
       "the offer has no video to receive: "},
      {replaced("a=fingerprint:", "a=x-fingerprint:"), "offer refused: "},
      {replaced("a=ice-pwd:", "a=x-ice-pwd:"), "offer refused: "},
  };
  for (const auto& c : cases) {
    PeerRequest r;
    r.sdp = c.offer;
    bool ended = false;
    auto created = Peer::create(r, {}, [&](Peer&, const std::string&) { ended = true; });
    EXPECT_FALSE(created.peer);
    EXPECT_EQ(created.error.rfind(c.error, 0), 0u) << created.error;
    EXPECT_FALSE(ended);
  }
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
