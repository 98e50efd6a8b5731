// The browser end to end: headless Chromium offers, our peer answers and
// streams, and the page reports what its decoder made of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser.h"
#include "http_fixture.h"
#include "media_fixtures.h"
#include "peer.h"
#include "private_network.h"
#include "sdp.h"

namespace kelvane::vistrel::webrtc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls getStats every 100 ms for up to 15 s and stops at 45 decoded frames or a failed
// connection. It then posts the last snapshot to /result, or {error} if anything throws, so
// runBrowser's 45 s wait normally ends on a report.
const std::string kPage =
    std::string(R"(<!doctype html><meta charset="utf-8"><title>view</title><script>)") +
    kelvane::testing::kReceiveOnlyPeerScript + R"(
const post = (path, body) => fetch(path, {method: 'POST', body});
(async () => {
  try {
    const pc = await receiveOnlyPeer();
    let result = {};
    const start = performance.now();
    while (performance.now() - start < 15000) {
      await new Promise(r => setTimeout(r, 100));
      const stats = await pc.getStats();
      let inbound, transport;
      const byId = {};
      stats.forEach(s => {
        byId[s.id] = s;
        if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
        if (s.type === 'transport') transport = s;
      });
      const codec = inbound && byId[inbound.codecId] || {};
      result = {
        state: pc.connectionState,
        framesDecoded: inbound ? inbound.framesDecoded || 0 : 0,
        keyFramesDecoded: inbound ? inbound.keyFramesDecoded || 0 : 0,
        width: inbound ? inbound.frameWidth || 0 : 0,
        payloadType: codec.payloadType, mimeType: codec.mimeType, fmtp: codec.sdpFmtpLine,
        srtpCipher: transport && transport.srtpCipher, dtlsRole: transport && transport.dtlsRole,
      };
      if (result.framesDecoded >= 45 || pc.connectionState === 'failed') break;
    }
    pc.close();
    await post('/result', JSON.stringify(result));
  } catch (e) {
    await post('/result', JSON.stringify({error: String(e)}));
  }
})();
</script>)";

// 32 colon-separated hex bytes, 95 characters, the same length as a real sha-256 fingerprint
// value, so the replacement overwrites it exactly without changing the line's length.
const std::string kWrongFingerprint =
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:"
    "FF";

std::string withWrongFingerprint(std::string sdp) {
  size_t at = 0;
  while ((at = sdp.find("a=fingerprint:sha-256 ", at)) != std::string::npos) {
    // 22 is the length of the "a=fingerprint:sha-256 " prefix. The replaced value never contains
    // that prefix, so the next find moves on to the next media section's fingerprint line.
    at += 22;
    sdp.replace(at, kWrongFingerprint.size(), kWrongFingerprint);
  }
  return sdp;
}

// result stays null when no report arrived or the report was not valid JSON; endReasons collects
// each reason passed to the peer's end callback.
struct BrowserRun {
  nlohmann::json result;
  std::string answer;
  std::shared_ptr<Peer> peer;
  std::vector<std::string> endReasons;
  std::string browserLog;
};

// One page load: the browser offers, our peer answers (either description
// optionally given a wrong fingerprint) and streams until the page reports.
std::string withoutCandidates(const std::string& sdp) {
  // Copies each line, with its newline, unless it starts with "a=candidate:". For example
  // "v=0\na=candidate:1 ...\nm=video ..." becomes "v=0\nm=video ...". A last line with no newline
  // is kept as it is.
  std::string out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    end = end == std::string::npos ? sdp.size() : end + 1;
    if (sdp.compare(at, 12, "a=candidate:") != 0) out += sdp.substr(at, end - at);
    at = end;
  }
  return out;
}

BrowserRun runBrowser(bool wrongOfferFingerprint, bool wrongAnswerFingerprint,
                      bool dropOfferCandidates = false) {
  BrowserRun run;
  std::mutex mu;
  std::condition_variable cv;
  std::string result;
  std::atomic<int> keyRequests{0};
  std::atomic<bool> stop{false};
  std::thread feeder;

  testing::HttpFixture http([&](const std::string& method, const std::string& path,
                                const std::string& body) -> testing::HttpFixture::Response {
    // Any GET, whatever its path, is answered with the page.
    if (method == "GET") return {"text/html", kPage};
    if (path == "/offer") {
      PeerRequest r;
      r.sdp = wrongOfferFingerprint ? withWrongFingerprint(body) : body;
      if (dropOfferCandidates) r.sdp = withoutCandidates(r.sdp);
      r.fps = 30;
      r.delay = playoutDelay("immediate");
      // The first callback counts keyframe requests for the feeder; the second records end reasons
      // under mu, since it may run on another thread.
      auto created = Peer::create(
          r, [&] { keyRequests.fetch_add(1); },
          [&](Peer&, const std::string& reason) {
            std::lock_guard lock(mu);
            run.endReasons.push_back(reason);
          });
      std::lock_guard lock(mu);
      if (!created.peer) return {"text/plain", created.error};
      run.peer = created.peer;
      run.answer = created.answer;
      // The feeder holds its own copy of the peer and writes an access unit about every 33 ms.
      // Setting handled to asked means a burst of requests between two pictures yields one
      // keyframe.
      feeder = std::thread([&, p = run.peer] {
        testing::H264Source source(640, 360, 30, "main", 1000);
        int handled = 0;
        while (!stop) {
          const int asked = keyRequests.load();
          bool key = false;
          auto au = source.next(asked != handled, key);
          handled = asked;
          p->write(au, source.ptsUs(), key);
          std::this_thread::sleep_for(33ms);
        }
      });
      // Only the browser sees the altered answer; run.answer keeps the true one, which the first
      // test parses.
      return {"application/sdp",
              wrongAnswerFingerprint ? withWrongFingerprint(run.answer) : run.answer};
    }
    if (path == "/result") {
      std::lock_guard lock(mu);
      result = body;
      cv.notify_all();
    }
    return {"text/plain", "ok"};
  });

  {
    kelvane::testing::Browser browser("http://127.0.0.1:" + std::to_string(http.port()) +
                                      "/page.html");
    {
      std::unique_lock lock(mu);
      // Returns on timeout with result still empty; the tests then fail with the browser log.
      cv.wait_for(lock, 45s, [&] { return !result.empty(); });
    }
    stop = true;
    // The feeder must be joined before this function returns, because it captures locals by
    // reference; it is not joinable if no offer ever arrived.
    if (feeder.joinable()) feeder.join();
    // Read before the Browser destructor kills the browser and deletes its profile.
    run.browserLog = browser.logTail();
  }
  if (run.peer) run.peer->end("host");
  std::lock_guard lock(mu);
  // With exceptions off, a malformed body parses to a discarded value that is not an object, so
  // the tests' is_object assertion reports it instead of throwing here.
  if (!result.empty()) run.result = nlohmann::json::parse(result, nullptr, false);
  return run;
}

TEST(ChromiumInterop, BrowserDecodesTheStreamUnderTheAnsweredPayloadType) {
  REQUIRE_PRIVATE_NETWORK();
  // Skips when the browser binary is missing or not executable.
  if (access(kelvane::testing::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  BrowserRun run = runBrowser(false, false);
  const auto& r = run.result;
  ASSERT_TRUE(r.is_object()) << "no result from the page; browser log:\n" << run.browserLog;
  std::fprintf(stderr, "page result: %s\n", r.dump().c_str());
  ASSERT_FALSE(r.contains("error")) << r.dump();
  // 45 is the page's own stopping count, so this holds only if the page stopped on frames rather
  // than after 15 s.
  EXPECT_GE(r.value("framesDecoded", 0), 45) << r.dump();
  EXPECT_GE(r.value("keyFramesDecoded", 0), 1) << r.dump();
  EXPECT_EQ(r.value("width", 0), 640) << r.dump();
  EXPECT_EQ(r.value("mimeType", ""), "video/H264") << r.dump();
  auto parsed = parseSdp(run.answer);
  ASSERT_TRUE(parsed.description);
  auto vi = firstVideo(*parsed.description);
  ASSERT_TRUE(vi);
  // A browser may decode a stream sent under a payload type it did not
  // agree to: the decoded one must be the answered one.
  const std::string answeredPt = parsed.description->media[*vi].formats.at(0);
  EXPECT_EQ(std::to_string(r.value("payloadType", -1)), answeredPt) << r.dump();
  EXPECT_NE(r.value("fmtp", "").find("profile-level-id=4d001f"), std::string::npos) << r.dump();
  ASSERT_TRUE(run.peer);
  EXPECT_EQ(run.peer->profile(), "main");
  EXPECT_GT(run.peer->stats().feedbacks, 0u) << "the browser sends transport-wide feedback";
}

// A browser whose candidates we cannot use (".local" names) still connects:
// its checks reach our candidates and its address is learned from them.
TEST(ChromiumInterop, ConnectsWithoutTheBrowsersCandidates) {
  REQUIRE_PRIVATE_NETWORK();
  if (access(kelvane::testing::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // The third argument drops every candidate line from the browser's offer before our peer sees
  // it.
  BrowserRun run = runBrowser(false, false, true);
  const auto& r = run.result;
  ASSERT_TRUE(r.is_object()) << "no result from the page; browser log:\n" << run.browserLog;
  EXPECT_EQ(r.value("state", ""), "connected") << r.dump();
  EXPECT_GE(r.value("framesDecoded", 0), 45) << r.dump();
}

TEST(ChromiumInterop, AWrongFingerprintOnEitherSideFailsTheConnection) {
  REQUIRE_PRIVATE_NETWORK();
  if (access(kelvane::testing::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // true alters the browser's offer fingerprint; false alters our answer's, so each side in turn
  // sees a certificate that does not match.
  for (bool wrongOffer : {true, false}) {
    SCOPED_TRACE(wrongOffer ? "the browser's certificate against its offer"
                            : "our certificate against our answer");
    BrowserRun run = runBrowser(wrongOffer, !wrongOffer);
    const auto& r = run.result;
    ASSERT_TRUE(r.is_object()) << "no result from the page; browser log:\n" << run.browserLog;
    EXPECT_EQ(r.value("state", ""), "failed") << r.dump();
    // A default of -1 makes a missing framesDecoded fail rather than pass as 0.
    EXPECT_EQ(r.value("framesDecoded", -1), 0) << r.dump();
    ASSERT_TRUE(run.peer);
    EXPECT_FALSE(run.peer->connected());
    if (wrongOffer) {
      // Asserted only when our side rejects the browser's certificate: exactly one "failed"
      // reason, so the later end("host") in runBrowser must add no second one.
      EXPECT_EQ(run.endReasons, std::vector<std::string>{"failed"});
    }
  }
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
