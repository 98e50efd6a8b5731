/*
 * Tests SDP handling around a browser's H.264 video offer. It covers ranking codec rows by
 * profile, reading fmtp parameters, naming profiles, and writing an answer that carries one codec
 * and rejects other sections. It also checks that extension direction, BUNDLE and mid follow the
 * offer, and that malformed text is refused. The helpers build minimal offers with one recvonly
 * video section, so each case varies only the rows under test.
 */
#include "sdp.h"

#include <gtest/gtest.h>

#include "chromium_offer.h"

namespace kelvane::vistrel::webrtc {
namespace {

// The formats list is copied verbatim, so a case can list payload types without rows or with
// out-of-range numbers; the section's mid is 0.
std::string videoOffer(const std::string& formats, const std::string& extra) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF " +
         formats + "\r\na=mid:0\r\na=recvonly\r\n" + extra;
}

// Produces one rtpmap and one fmtp line for pt; packetization mode defaults to 1.
std::string h264(int pt, const std::string& plid, int mode = 1) {
  return "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\na=fmtp:" + std::to_string(pt) +
         " level-asymmetry-allowed=1;packetization-mode=" + std::to_string(mode) +
         ";profile-level-id=" + plid + "\r\n";
}

TEST(RtcPreferences, ChoosesTheMostPreferredRowUnderTheBrowsersPayloadType) {
  struct Case {
    const char* name;
    std::string offer;
    int wantPt;  // 0: nothing acceptable
    std::string wantPlid;
  };
  // The cases read as follows. High profile is preferred over baseline, and only-mode-0 or
  // unknown-profile offers give nothing. The level is not matched, so 42001e is answered as
  // 42001f. Hex and codec-name case are ignored, and the answer is lower case. Of two rows with
  // one profile the first listed wins, and a format above 255 is skipped. A row lacking rtpmap or
  // with a five-digit id is unusable.
  const std::vector<Case> cases = {
      {"browser offer", testing::kBrowserOffer, 116, "4d001f"},
      {"high beats baseline", videoOffer("97 98", h264(97, "42e01f") + h264(98, "640c1f")), 98,
       "640c1f"},
      {"mode 0 only", videoOffer("97 98", h264(97, "42e01f", 0) + h264(98, "640c1f", 0)), 0, ""},
      {"f4 only", videoOffer("97", h264(97, "f4001f")), 0, ""},
      {"level ignored", videoOffer("97", h264(97, "42001e")), 97, "42001f"},
      {"upper-case id", videoOffer("97", h264(97, "4D001F")), 97, "4d001f"},
      {"first of twins", videoOffer("97 98", h264(97, "42e01f") + h264(98, "42e028")), 97,
       "42e01f"},
      {"codec name any case",
       videoOffer("97",
                  "a=rtpmap:97 h264/90000\r\na=fmtp:97 packetization-mode=1;"
                  "profile-level-id=42e01f\r\n"),
       97, "42e01f"},
      {"format not a byte", videoOffer("300 97", h264(300, "640c1f") + h264(97, "42e01f")), 97,
       "42e01f"},
      {"no rtpmap", videoOffer("97", "a=fmtp:97 packetization-mode=1;profile-level-id=640c1f\r\n"),
       0, ""},
      {"five-digit id", videoOffer("97", h264(97, "42e01")), 0, ""},
      {"not sdp", "hello", 0, ""},
      {"no video", "v=0\r\nm=audio 9 RTP/AVP 0\r\n", 0, ""},
  };
  for (const auto& c : cases) {
    // preferences lists acceptable rows best first; only the head is checked, and an empty list
    // means nothing was acceptable.
    auto p = preferences(c.offer);
    if (c.wantPt == 0) {
      EXPECT_TRUE(p.empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(p.empty()) << c.name;
    EXPECT_EQ(p[0].payloadType, c.wantPt) << c.name;
    EXPECT_EQ(p[0].profileLevelId, c.wantPlid) << c.name;
  }
}

TEST(RtcFmtp, ReadsPartsAndNamesProfiles) {
  // Keys are trimmed and lower-cased while values keep their case. A key without '=' maps to an
  // empty value, and a repeated key keeps its last value, here 2.
  auto t = fmtpOf(" Packetization-Mode=1 ; profile-level-id=4D001F;flag;a=b=c;a=2");
  EXPECT_EQ(t["packetization-mode"], "1");
  EXPECT_EQ(t["profile-level-id"], "4D001F");
  EXPECT_EQ(t["flag"], "");
  EXPECT_EQ(t["a"], "2");
  const std::vector<std::pair<std::string, std::string>> profiles = {
      {"profile-level-id=640c1f", "high"},     {"profile-level-id=4D001f", "main"},
      {"profile-level-id=42e01f", "baseline"}, {"profile-level-id=64001", "baseline"},
      {"packetization-mode=1", "baseline"},
  };
  // A malformed five-digit id and a line with no id both fall back to baseline; otherwise case
  // does not affect the name.
  for (const auto& [line, want] : profiles) EXPECT_EQ(profileOf(line), want) << line;
}

TEST(RtcAnswer, CarriesOneCodecAndRejectsOtherSections) {
  auto offer = parseSdp(testing::kBrowserOffer);
  ASSERT_TRUE(offer.description) << offer.error;
  // The browser offer places its video second, so index 1 is expected and the answer keeps that
  // position.
  auto vi = firstVideo(*offer.description);
  ASSERT_EQ(vi, 1u);
  const auto& v = offer.description->media[1];
  EXPECT_EQ(v.iceUfrag, "vIdE");
  EXPECT_EQ(v.fingerprintAlgorithm, "sha-256");
  EXPECT_EQ(v.extmapId(kTransportCcUri), 4);
  EXPECT_EQ(v.candidates.size(), 2u);
  AnswerParams p;
  p.codec = {116, "4d001f"};
  p.iceUfrag = "uf";
  p.icePwd = "pw";
  p.fingerprint = "AA:BB";
  p.setup = "active";
  p.ssrc = 1234;
  p.cname = "c";
  p.transportCcId = 4;
  p.candidates = {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host"};
  // Every offered section is answered; only the one at vi is accepted, and the others get port 0.
  const std::string a = writeAnswer(*offer.description, *vi, p);
  auto parsed = parseSdp(a);
  ASSERT_TRUE(parsed.description) << parsed.error;
  const auto& m = parsed.description->media;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].port, "0");
  EXPECT_EQ(m[2].port, "0");
  // Only the chosen payload type survives, with its fmtp and a fixed rtcp-fb list; the rtx check
  // further down confirms no retransmission format is added.
  EXPECT_EQ(m[1].formats, std::vector<std::string>{"116"});
  EXPECT_EQ(m[1].rtpmap.size(), 1u);
  EXPECT_EQ(m[1].fmtp.at(116),
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f");
  EXPECT_EQ(m[1].rtcpFb.at(116),
            (std::vector<std::string>{"nack", "nack pli", "ccm fir", "transport-cc"}));
  EXPECT_EQ(m[1].direction, "sendonly");
  EXPECT_EQ(m[1].mid, "1");
  EXPECT_EQ(m[1].setup, "active");
  EXPECT_TRUE(m[1].rtcpMux);
  EXPECT_EQ(m[1].extmapId(kTransportCcUri), 4);
  // An extmapId of 0 means the answer carries no such extension.
  EXPECT_EQ(m[1].extmapId(kPlayoutDelayUri), 0);
  EXPECT_EQ(m[1].ssrcs, std::vector<uint32_t>{1234});
  EXPECT_NE(a.find("a=group:BUNDLE 1\r\n"), std::string::npos);
  EXPECT_NE(a.find("a=msid:studio video\r\n"), std::string::npos);
  EXPECT_NE(a.find("a=end-of-candidates\r\n"), std::string::npos);
  EXPECT_EQ(a.find("rtx"), std::string::npos);
}

// The answer's form follows what the offer asked for: an extension the
// browser will receive is answered for our sending, one it only sends or
// disabled is left out, and a BUNDLE group and a mid are answered only when
// offered.
TEST(RtcAnswer, ExtensionDirectionsAndBundleFollowTheOffer) {
  const std::string tcc = std::string(kTransportCcUri);
  struct Case {
    const char* name;
    std::string session;     // session-level lines
    std::string extmap;      // the offer's transport-cc id with its direction
    std::string wantExtmap;  // the answer's, empty: none
    bool wantBundle;
    std::string mid = "0";  // the video section's, empty: no mid line
  };
  const std::vector<Case> cases = {
      {"no direction", "a=group:BUNDLE 0\r\n", "4", "a=extmap:4 " + tcc, true},
      {"sendrecv", "a=group:BUNDLE 0\r\n", "4/sendrecv", "a=extmap:4 " + tcc, true},
      {"browser receives only", "a=group:BUNDLE 0\r\n", "4/recvonly", "a=extmap:4/sendonly " + tcc,
       true},
      {"browser sends only", "a=group:BUNDLE 0\r\n", "4/sendonly", "", true},
      {"inactive", "a=group:BUNDLE 0\r\n", "4/inactive", "", true},
      {"no bundle offered", "", "4", "a=extmap:4 " + tcc, false},
      {"bundle of other sections", "a=group:BUNDLE 1 2\r\n", "4", "a=extmap:4 " + tcc, false},
      {"no mid offered", "", "4", "a=extmap:4 " + tcc, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + c.session +
                             "m=video 9 UDP/TLS/RTP/SAVPF 97\r\n" +
                             (c.mid.empty() ? "" : "a=mid:" + c.mid + "\r\n") + "a=recvonly\r\n" +
                             h264(97, "42e01f") + "a=extmap:" + c.extmap + " " + tcc + "\r\n";
    auto offer = parseSdp(text);
    ASSERT_TRUE(offer.description) << offer.error;
    const MediaSection& video = offer.description->media[0];
    AnswerParams p;
    p.codec = {97, "42e01f"};
    p.setup = "active";
    // sendableExtension gives the offered id when the browser will receive the extension and 0
    // otherwise, and that value decides whether the answer writes an extmap line.
    p.transportCcId = sendableExtension(video, kTransportCcUri);
    const std::string a = writeAnswer(*offer.description, 0, p);
    EXPECT_EQ(p.transportCcId, c.wantExtmap.empty() ? 0 : 4);
    const auto at = a.find("a=extmap:");
    // Cuts the first extmap line up to its CRLF, or takes an empty string when none was written,
    // for comparison with the expected line.
    EXPECT_EQ(at == std::string::npos ? "" : a.substr(at, a.find("\r\n", at) - at), c.wantExtmap);
    EXPECT_EQ(a.find("a=group:BUNDLE 0\r\n") != std::string::npos, c.wantBundle);
    // Without an offered group naming section 0, no group line of any kind may appear.
    EXPECT_EQ(a.find("a=group:") != std::string::npos, c.wantBundle);
    const auto mid = a.find("a=mid:");
    EXPECT_EQ(mid == std::string::npos ? "" : a.substr(mid, a.find("\r\n", mid) - mid),
              c.mid.empty() ? "" : "a=mid:" + c.mid);
    auto parsed = parseSdp(a);
    ASSERT_TRUE(parsed.description) << parsed.error;
    EXPECT_EQ(parsed.description->media[0].extmapId(kTransportCcUri), p.transportCcId);
  }
}

TEST(RtcSdp, RefusesMalformedText) {
  for (const char* bad :
       {"", "x=0\r\n", "v=0\r\nnot a line\r\n", "v=0\r\nm=video 9\r\n", "v=1\r\n"}) {
    EXPECT_FALSE(parseSdp(bad).description) << bad;
  }
  // Bare LF line endings and a video section with no attributes are accepted.
  EXPECT_TRUE(parseSdp("v=0\nm=video 9 RTP/AVP 96\n").description);
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
