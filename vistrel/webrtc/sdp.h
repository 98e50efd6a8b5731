#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::vistrel::webrtc {

// One m= section of a session description, with the attributes the viewer
// peer reads. Attributes that may also stand at session level are merged in
// by parseSdp so readers need not look in two places.
struct MediaSection {
  std::string kind;   // "video", "audio", "application"
  std::string port;   // as written
  std::string proto;  // e.g. "UDP/TLS/RTP/SAVPF"
  std::vector<std::string> formats;
  std::string mid;
  std::string direction = "sendrecv";
  std::map<int, std::string> rtpmap;  // payload type -> "H264/90000"
  std::map<int, std::string> fmtp;    // payload type -> parameters
  std::map<int, std::vector<std::string>> rtcpFb;
  struct Extmap {
    int id = 0;
    std::string uri;
    std::string direction;  // after the "/", empty without one
  };
  std::vector<Extmap> extmaps;
  std::vector<std::string> candidates;  // "candidate:..." values
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprintAlgorithm;  // lower case, e.g. "sha-256"
  std::string fingerprint;           // hex pairs as written
  std::string setup;
  bool rtcpMux = false;
  std::vector<uint32_t> ssrcs;  // a=ssrc ids, first seen order, no repeats

  // The id the section gives `uri`, 0 when absent.
  int extmapId(std::string_view uri) const;
};

struct SessionDescription {
  std::vector<MediaSection> media;
  std::vector<std::string> bundle;  // mids of the BUNDLE group(s), if any
};

// Parses SDP text (CRLF or LF lines). Returns the reason on malformed input:
// a missing "v=0" first line, a line that is not "<letter>=<value>", or an
// m= line with fewer than four fields.
struct SdpResult {
  std::optional<SessionDescription> description;
  std::string error;
};
SdpResult parseSdp(std::string_view text);

// `fmtpOf`: "a=b; c=d" into a table; keys lower-cased, values kept, a part
// without "=" maps to "", a later duplicate wins.
std::map<std::string, std::string> fmtpOf(std::string_view line);

// "high", "main" or "baseline" from the profile-level-id of an fmtp line.
std::string profileOf(std::string_view line);

// One H.264 format we offer, in priority order.
struct H264Profile {
  int payloadType;
  std::string profileLevelId;
};
const std::vector<H264Profile>& h264Profiles();

// The format parameters we send for a profile-level-id.
std::string h264Fmtp(std::string_view profileLevelId);

// The RTCP feedback we ask for, in order.
const std::vector<std::string>& h264Feedback();

// Rows of h264Profiles the offer's first video section accepts, in table
// order, each under the browser's payload type. Empty when the offer does not
// parse or takes none.
std::vector<H264Profile> preferences(std::string_view offer);

inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// What goes into our answer besides the offer itself.
struct AnswerParams {
  H264Profile codec;
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;  // sha-256, upper-case hex pairs
  std::string setup;        // "active" or "passive"
  uint32_t ssrc = 0;
  std::string cname;
  int transportCcId = 0;  // 0: not negotiated
  int playoutDelayId = 0;
  std::vector<std::string> candidates;  // "candidate:..." values
  uint64_t sessionId = 0;
};

// The answer's text: the first video section carries our one codec, every
// other section is rejected with port 0 and left out of the bundle.
std::string writeAnswer(const SessionDescription& offer, size_t videoIndex, const AnswerParams& p);

// The id of header extension `uri` that our answer may use: the offer's id
// unless the offerer only sends it ("/sendonly") or not at all
// ("/inactive"), since we only send; 0 when none (RFC 8285).
int sendableExtension(const MediaSection& offer, std::string_view uri);

// Index of the first video section, if any.
std::optional<size_t> firstVideo(const SessionDescription& d);

}  // namespace kelvane::vistrel::webrtc
