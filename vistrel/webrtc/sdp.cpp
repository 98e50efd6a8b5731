/*
 * Parses SDP text line by line into a SessionDescription, passing each a= line to applyAttribute.
 * applyAttribute fills the current media section or, before the first m= line, a session-level
 * Shared record. After the last line, parseSdp copies those session values into every section that
 * lacks its own. On top of that sit helpers that match an offer's H.264 formats to a fixed table
 * by profile-level-id prefix, and writeAnswer, which answers the chosen video section and rejects
 * the rest. The callers' path is parseSdp, then firstVideo, preferences and sendableExtension to
 * choose, then writeAnswer.
 */
#include "sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <sstream>

namespace kelvane::vistrel::webrtc {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Only spaces separate fields, and runs of them collapse: "a  b" gives {"a", "b"}. A tab stays
// inside a field.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<int> readInt(std::string_view s, int max) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12x", "" and "-1" all fail, as does anything above `max`.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

// "<pt> <rest>" after an attribute name.
std::optional<std::pair<int, std::string_view>> ptAndRest(std::string_view v) {
  // "96 H264/90000" gives {96, "H264/90000"}. A value with no space is read whole as the payload
  // type, with an empty rest.
  size_t sp = v.find(' ');
  auto pt = readInt(v.substr(0, sp), 255);
  if (!pt) return std::nullopt;
  return std::pair{*pt, sp == std::string_view::npos ? std::string_view() : trim(v.substr(sp + 1))};
}

// Values seen before the first m= line, held until parseSdp copies them into the sections.
struct Shared {
  std::string ufrag, pwd, fpAlg, fp, setup;
};

// A null `m` means no m= line has been seen yet. Only ICE credentials, fingerprint and setup are
// kept at that level; the early return drops every other attribute. Within a section, a later line
// of the same kind overwrites an earlier one, except rtcp-fb, extmap, candidate and ssrc, which
// accumulate.
void applyAttribute(std::string_view name, std::string_view value, MediaSection* m,
                    Shared& session) {
  if (name == "ice-ufrag") {
    (m ? m->iceUfrag : session.ufrag) = std::string(value);
  } else if (name == "ice-pwd") {
    (m ? m->icePwd : session.pwd) = std::string(value);
  } else if (name == "fingerprint") {
    auto f = fields(value);
    // A fingerprint is kept only as exactly two fields, "<algorithm> <hex>".
    if (f.size() == 2) {
      (m ? m->fingerprintAlgorithm : session.fpAlg) = lower(f[0]);
      (m ? m->fingerprint : session.fp) = std::string(f[1]);
    }
  } else if (name == "setup") {
    (m ? m->setup : session.setup) = lower(value);
  } else if (!m) {
    return;
  } else if (name == "mid") {
    m->mid = std::string(value);
  } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
    // The direction is the attribute name itself, so the last of these four lines in a section
    // wins.
    m->direction = std::string(name);
  } else if (name == "rtcp-mux") {
    m->rtcpMux = true;
  } else if (name == "rtpmap") {
    if (auto r = ptAndRest(value)) m->rtpmap[r->first] = std::string(r->second);
  } else if (name == "fmtp") {
    if (auto r = ptAndRest(value)) m->fmtp[r->first] = std::string(r->second);
  } else if (name == "rtcp-fb") {
    if (auto r = ptAndRest(value)) m->rtcpFb[r->first].emplace_back(r->second);
  } else if (name == "extmap") {
    auto f = fields(value);
    if (f.size() >= 2) {
      // "3/recvonly <uri>" gives id 3 with direction "recvonly". Any fields after the URI are
      // ignored.
      const size_t slash = f[0].find('/');
      auto id = readInt(f[0].substr(0, slash), 4095);
      if (id)
        m->extmaps.push_back(
            {*id, std::string(f[1]),
             slash == std::string_view::npos ? std::string() : lower(f[0].substr(slash + 1))});
    }
  } else if (name == "candidate") {
    // The prefix goes back on because splitting at the colon removed it from the value.
    m->candidates.push_back("candidate:" + std::string(value));
  } else if (name == "ssrc") {
    // Only the leading id is kept, once: "ssrc:1 cname:x" followed by "ssrc:1 msid:y" yields the
    // single entry 1.
    auto f = fields(value);
    uint32_t id = 0;
    if (!f.empty()) {
      auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), id);
      if (ec == std::errc() && p == f[0].data() + f[0].size() &&
          std::find(m->ssrcs.begin(), m->ssrcs.end(), id) == m->ssrcs.end())
        m->ssrcs.push_back(id);
    }
  }
}

}  // namespace

int MediaSection::extmapId(std::string_view uri) const {
  // The first entry with that URI wins.
  for (const auto& e : extmaps)
    if (e.uri == uri) return e.id;
  return 0;
}

SdpResult parseSdp(std::string_view text) {
  SessionDescription d;
  Shared session;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Lines end at '\n', and a trailing '\r' is cut off, so CRLF and LF text both parse.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // This check runs before the v=0 check, so a malformed first line is reported as malformed.
    // Only lowercase type letters pass, and line types other than m and a are skipped.
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
      return {std::nullopt, "malformed line \"" + std::string(line.substr(0, 40)) + "\""};
    std::string_view value = line.substr(2);
    if (first) {
      if (line != "v=0") return {std::nullopt, "the description does not start with v=0"};
      first = false;
      continue;
    }
    if (line[0] == 'm') {
      auto f = fields(value);
      if (f.size() < 4) return {std::nullopt, "malformed media line"};
      MediaSection m;
      m.kind = std::string(f[0]);
      m.port = std::string(f[1]);
      m.proto = std::string(f[2]);
      for (size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
      d.media.push_back(std::move(m));
    } else if (line[0] == 'a') {
      size_t colon = value.find(':');
      std::string_view name = value.substr(0, colon);
      std::string_view v =
          colon == std::string_view::npos ? std::string_view() : trim(value.substr(colon + 1));
      // BUNDLE groups are read only at session level, and several groups add their mids to one
      // list.
      if (name == "group" && d.media.empty()) {
        auto f = fields(v);
        if (!f.empty() && f[0] == "BUNDLE")
          for (size_t i = 1; i < f.size(); ++i) d.bundle.emplace_back(f[i]);
      }
      applyAttribute(name, v, d.media.empty() ? nullptr : &d.media.back(), session);
    }
  }
  // `first` is still set only when the text held no non-empty line.
  if (first) return {std::nullopt, "empty description"};
  for (auto& m : d.media) {
    if (m.iceUfrag.empty()) m.iceUfrag = session.ufrag;
    if (m.icePwd.empty()) m.icePwd = session.pwd;
    // Algorithm and hash are replaced together, so a section never pairs its own algorithm with
    // the session's hash.
    if (m.fingerprint.empty()) {
      m.fingerprintAlgorithm = session.fpAlg;
      m.fingerprint = session.fp;
    }
    if (m.setup.empty()) m.setup = session.setup;
  }
  return {std::move(d), {}};
}

std::map<std::string, std::string> fmtpOf(std::string_view line) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // The `<=` lets a part after a trailing ';' be read, so "a=1;" also maps "" to "", and so does
  // an empty line. "packetization-mode=1; Profile-Level-Id=42e01f" gives {"packetization-mode":
  // "1", "profile-level-id": "42e01f"}.
  while (pos <= line.size()) {
    size_t semi = line.find(';', pos);
    std::string_view part = trim(
        line.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    size_t eq = part.find('=');
    if (eq == std::string_view::npos)
      out[lower(part)] = "";
    else
      out[lower(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return out;
}

std::string profileOf(std::string_view line) {
  auto t = fmtpOf(line);
  auto it = t.find("profile-level-id");
  // The first two hex digits are the profile_idc: "640c1f" reads "64", giving "high". A missing
  // value, a value of the wrong length or any other head gives "baseline".
  if (it == t.end() || it->second.size() != 6) return "baseline";
  std::string head = lower(it->second.substr(0, 2));
  if (head == "4d") return "main";
  if (head == "64") return "high";
  return "baseline";
}

const std::vector<H264Profile>& h264Profiles() {
  // These payload types are only table keys; preferences replaces each with the browser's own
  // number.
  static const std::vector<H264Profile> table = {
      {102, "640c1f"}, {104, "64001f"}, {106, "4d001f"}, {108, "42e01f"}, {110, "42001f"}};
  return table;
}

std::string h264Fmtp(std::string_view profileLevelId) {
  return "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" +
         std::string(profileLevelId);
}

const std::vector<std::string>& h264Feedback() {
  static const std::vector<std::string> fb = {"nack", "nack pli", "ccm fir", "transport-cc"};
  return fb;
}

int sendableExtension(const MediaSection& offer, std::string_view uri) {
  // The first entry with that URI decides, even when it yields 0.
  for (const auto& e : offer.extmaps)
    if (e.uri == uri) return e.direction == "sendonly" || e.direction == "inactive" ? 0 : e.id;
  return 0;
}

std::optional<size_t> firstVideo(const SessionDescription& d) {
  for (size_t i = 0; i < d.media.size(); ++i)
    if (d.media[i].kind == "video") return i;
  return std::nullopt;
}

std::vector<H264Profile> preferences(std::string_view offer) {
  auto parsed = parseSdp(offer);
  if (!parsed.description) return {};
  auto vi = firstVideo(*parsed.description);
  if (!vi) return {};
  const MediaSection& m = parsed.description->media[*vi];
  // Keys drop the last two hex digits, so an offered format and a table row that differ only there
  // still match. emplace keeps the first payload type seen for a key, in m= line order.
  std::map<std::string, int> keys;  // first 4 hex digits -> first payload type
  for (const auto& f : m.formats) {
    auto pt = readInt(f, 255);
    if (!pt) continue;
    auto codec = m.rtpmap.find(*pt);
    if (codec == m.rtpmap.end()) continue;
    // The codec name is the rtpmap text before '/', compared without case.
    std::string_view name = std::string_view(codec->second).substr(0, codec->second.find('/'));
    if (lower(name) != "h264") continue;
    auto fm = m.fmtp.find(*pt);
    // A format without an fmtp line parses as {"": ""}, has no packetization mode, and is skipped.
    auto params = fmtpOf(fm == m.fmtp.end() ? std::string_view() : std::string_view(fm->second));
    if (params["packetization-mode"] != "1") continue;
    std::string plid = lower(params["profile-level-id"]);
    if (plid.size() != 6) continue;
    keys.emplace(plid.substr(0, 4), *pt);
  }
  std::vector<H264Profile> out;
  // For example, an offered 96 with packetization-mode=1 and profile-level-id=42e01f has key
  // "42e0". It matches row 108, so the result holds {96, "42e01f"}.
  for (const auto& row : h264Profiles()) {
    auto it = keys.find(row.profileLevelId.substr(0, 4));
    if (it != keys.end()) out.push_back({it->second, row.profileLevelId});
  }
  return out;
}

// `videoIndex` must be a valid index into offer.media, since it is not checked.
std::string writeAnswer(const SessionDescription& offer, size_t videoIndex, const AnswerParams& p) {
  std::ostringstream s;
  const std::string nl = "\r\n";
  const MediaSection& video = offer.media[videoIndex];
  s << "v=0" << nl << "o=- " << p.sessionId << " 2 IN IP4 127.0.0.1" << nl << "s=-" << nl << "t=0 0"
    << nl;
  // A group only when the offer bundled our section: an answer may not
  // bundle what the offer did not.
  if (std::find(offer.bundle.begin(), offer.bundle.end(), video.mid) != offer.bundle.end())
    s << "a=group:BUNDLE " << video.mid << nl;
  s << "a=msid-semantic: WMS studio" << nl;
  // An extension the browser offered to receive only is one we send only.
  auto extmap = [&](int id, std::string_view uri) {
    s << "a=extmap:" << id;
    for (const auto& e : video.extmaps)
      if (e.uri == uri && e.direction == "recvonly") s << "/sendonly";
    s << ' ' << uri << nl;
  };
  // Each offer section gets exactly one answer section, in the offer's order.
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaSection& m = offer.media[i];
    if (i != videoIndex) {
      // Rejected: port 0, the offer's formats echoed so the line stays valid.
      s << "m=" << m.kind << " 0 " << m.proto;
      for (const auto& f : m.formats) s << ' ' << f;
      s << nl << "c=IN IP4 0.0.0.0" << nl;
      if (!m.mid.empty()) s << "a=mid:" << m.mid << nl;
      s << "a=inactive" << nl;
      continue;
    }
    const int pt = p.codec.payloadType;
    s << "m=video 9 UDP/TLS/RTP/SAVPF " << pt << nl << "c=IN IP4 0.0.0.0" << nl
      << "a=rtcp:9 IN IP4 0.0.0.0" << nl << "a=ice-ufrag:" << p.iceUfrag << nl
      << "a=ice-pwd:" << p.icePwd << nl << "a=fingerprint:sha-256 " << p.fingerprint << nl
      << "a=setup:" << p.setup << nl;
    // An offer without a mid gets none back: an empty one is no valid line.
    if (!video.mid.empty()) s << "a=mid:" << video.mid << nl;
    if (p.transportCcId) extmap(p.transportCcId, kTransportCcUri);
    if (p.playoutDelayId) extmap(p.playoutDelayId, kPlayoutDelayUri);
    s << "a=sendonly" << nl << "a=msid:studio video" << nl << "a=rtcp-mux" << nl
      << "a=rtpmap:" << pt << " H264/90000" << nl;
    // One rtcp-fb line goes out for each h264Feedback entry, under the negotiated payload type.
    for (const auto& fb : h264Feedback()) s << "a=rtcp-fb:" << pt << ' ' << fb << nl;
    s << "a=fmtp:" << pt << ' ' << h264Fmtp(p.codec.profileLevelId) << nl << "a=ssrc:" << p.ssrc
      << " cname:" << p.cname << nl << "a=ssrc:" << p.ssrc << " msid:studio video" << nl;
    for (const auto& c : p.candidates) s << "a=" << c << nl;
    // The answer lists every candidate it has, so end-of-candidates follows at once.
    s << "a=end-of-candidates" << nl;
  }
  return s.str();
}

}  // namespace kelvane::vistrel::webrtc
