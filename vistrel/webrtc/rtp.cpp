/*
 * Writes and reads RTP packets with the 12-byte fixed header, builds and scans the one-byte header
 * extension block, turns microsecond presentation times into a 90 kHz clock, and sorts incoming
 * datagrams by their first byte. serializeRtp and parseRtp work independently. findExtension scans
 * the `extensions` span that parseRtp leaves in an RtpView. Every span in a view points into the
 * caller's buffer, so that buffer must outlive the view.
 */
#include "rtp.h"

#include "byte_order.h"

namespace kelvane::vistrel::webrtc {
// Each element is one header byte (id in the high nibble, length minus one in the low nibble) plus
// its data. Zero bytes pad the block because its length is counted in 32-bit words. With both
// elements present, 1+2+1+3 = 7 bytes become 8, so the length field is 2.
Bytes serializeRtp(const OutPacket& p, uint8_t twccId, uint16_t twccSequence) {
  Bytes ext;
  if (twccId) {
    ext.push_back(static_cast<uint8_t>(twccId << 4 | 1));
    put16(ext, twccSequence);
  }
  if (p.delayId) {
    ext.push_back(static_cast<uint8_t>(p.delayId << 4 | 2));
    ext.insert(ext.end(), p.delay.begin(), p.delay.end());
  }
  while (ext.size() % 4) ext.push_back(0);
  Bytes b;
  b.reserve(12 + 4 + ext.size() + p.payload.size());
  // 0x80 is version 2; 0x10 sets the extension bit only when there is a block to follow.
  b.push_back(static_cast<uint8_t>(0x80 | (ext.empty() ? 0 : 0x10)));
  b.push_back(static_cast<uint8_t>((p.marker ? 0x80 : 0) | (p.payloadType & 0x7F)));
  put16(b, p.sequence);
  put32(b, p.timestamp);
  put32(b, p.ssrc);
  if (!ext.empty()) {
    put16(b, 0xBEDE);
    put16(b, static_cast<uint16_t>(ext.size() / 4));
    b.insert(b.end(), ext.begin(), ext.end());
  }
  const auto payload = p.payload.bytes();
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::optional<RtpView> parseRtp(std::span<const uint8_t> b) {
  if (b.size() < 12 || (b[0] >> 6) != 2) return std::nullopt;
  RtpView v;
  v.marker = b[1] & 0x80;
  v.payloadType = b[1] & 0x7F;
  v.sequence = get16(b, 2);
  v.timestamp = get32(b, 4);
  v.ssrc = get32(b, 8);
  // The low nibble counts CSRCs of 4 bytes each: b[0] = 0x92 gives version 2, extension set, two
  // CSRCs, so off = 20.
  size_t off = 12 + 4 * static_cast<size_t>(b[0] & 0x0F);
  if (off > b.size()) return std::nullopt;
  if (b[0] & 0x10) {
    if (off + 4 > b.size()) return std::nullopt;
    const uint16_t profile = get16(b, off);
    const size_t len = 4 * static_cast<size_t>(get16(b, off + 2));
    if (off + 4 + len > b.size()) return std::nullopt;
    v.extensions = b.subspan(off + 4, len);
    v.oneByteExtensions = profile == 0xBEDE;
    off += 4 + len;
  }
  size_t end = b.size();
  if (b[0] & 0x20) {
    // The last byte counts the padding including itself, so 0 or more than what follows the
    // headers is rejected.
    const size_t pad = b[end - 1];
    if (pad == 0 || pad > end - off) return std::nullopt;
    end -= pad;
  }
  v.payload = b.subspan(off, end - off);
  return v;
}

// Zero bytes are padding between elements and are skipped. Id 15 ends the scan with no result, as
// does an element running past the block.
std::optional<std::span<const uint8_t>> findExtension(const RtpView& p, uint8_t id) {
  if (!p.oneByteExtensions) return std::nullopt;
  auto e = p.extensions;
  size_t i = 0;
  while (i < e.size()) {
    if (e[i] == 0) {
      ++i;
      continue;
    }
    const uint8_t elementId = e[i] >> 4;
    const size_t len = (e[i] & 0x0F) + 1u;
    if (elementId == 15 || i + 1 + len > e.size()) return std::nullopt;
    if (elementId == id) return e.subspan(i + 1, len);
    i += 1 + len;
  }
  return std::nullopt;
}

uint32_t rtpTimestamp(uint32_t offset, int64_t ptsUs, int64_t firstPtsUs) {
  // For example, one second later (1,000,000 µs) is 90,000 ticks, and 11 µs gives 990/1000 = 0.
  // Earlier times give negative ticks that wrap in the 32-bit cast.
  const int64_t ticks = (ptsUs - firstPtsUs) * 90 / 1000;
  return static_cast<uint32_t>(static_cast<int64_t>(offset) + ticks);
}

PacketKind classify(std::span<const uint8_t> b) {
  if (b.empty()) return PacketKind::Unknown;
  const uint8_t f = b[0];
  // 0–3 is STUN, 20–63 DTLS, 128–191 RTP or RTCP. A second byte of 192–223 marks RTCP, whose
  // packet type stands where RTP keeps marker and payload type.
  if (f <= 3) return PacketKind::Stun;
  if (f >= 20 && f <= 63) return PacketKind::Dtls;
  if (f >= 128 && f <= 191) {
    if (b.size() >= 2 && b[1] >= 192 && b[1] <= 223) return PacketKind::Rtcp;
    return PacketKind::Rtp;
  }
  return PacketKind::Unknown;
}

}  // namespace kelvane::vistrel::webrtc
