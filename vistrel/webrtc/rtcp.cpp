/*
 * Parses and builds RTCP packets. parseRtcp walks a compound datagram packet by packet using each
 * header's length field, strips padding, and maps sender and receiver reports, SDES CNAMEs, PLI,
 * FIR, generic NACKs and transport-wide feedback to RtcpPacket variants; everything else becomes
 * OtherRtcp. Any malformed packet rejects the whole datagram. The builders start from header(),
 * append big-endian fields, and finish() pads to 32 bits and writes the length. parseTwcc and
 * buildTransportFeedback are the two ends of transport-wide feedback: status chunks followed by
 * receive deltas in 250 µs ticks, measured from a 24-bit reference time in 64 ms units.
 */
#include "rtcp.h"

#include <algorithm>
#include <cmath>

#include "byte_order.h"

namespace kelvane::vistrel::webrtc {
namespace {

// Header with the length filled in by finish().
Bytes header(uint8_t countOrFormat, uint8_t type) {
  // 0x80 sets version 2; the low five bits carry the report count or feedback format.
  return Bytes{static_cast<uint8_t>(0x80 | countOrFormat), type, 0, 0};
}
Bytes finish(Bytes b) {
  while (b.size() % 4) b.push_back(0);
  // The length field counts 32-bit words minus one; for example, a 28-byte sender report gets 6.
  const uint16_t words = static_cast<uint16_t>(b.size() / 4 - 1);
  b[2] = static_cast<uint8_t>(words >> 8);
  b[3] = static_cast<uint8_t>(words);
  return b;
}

std::optional<TransportFeedback> parseTwcc(std::span<const uint8_t> p) {
  // p: the whole packet without padding.
  if (p.size() < 24) return std::nullopt;
  TransportFeedback f;
  f.base = get16(p, 12);
  const uint16_t count = get16(p, 14);
  if (count == 0) return std::nullopt;
  f.referenceTime = static_cast<uint32_t>(p[16]) << 16 | static_cast<uint32_t>(p[17]) << 8 | p[18];
  f.feedbackCount = p[19];
  std::vector<uint8_t> symbols;
  symbols.reserve(count);
  size_t i = 20;
  while (symbols.size() < count) {
    if (i + 2 > p.size()) return std::nullopt;
    const uint16_t c = get16(p, i);
    i += 2;
    // Run-length chunk: bits 13–14 hold the symbol and the low 13 bits the run. Symbol 3 is
    // reserved, and runs past `count` are cut off.
    if (!(c & 0x8000)) {
      const uint8_t s = (c >> 13) & 3;
      const size_t run = c & 0x1FFF;
      if (s == 3) return std::nullopt;
      for (size_t k = 0; k < run && symbols.size() < count; ++k) symbols.push_back(s);
    } else if (!(c & 0x4000)) {
      // One-bit vector: 14 symbols, each either received with a small delta or not received.
      for (int k = 13; k >= 0 && symbols.size() < count; --k) symbols.push_back((c >> k) & 1);
    } else {
      // Two-bit vector: seven symbols, with 3 rejected as reserved.
      for (int k = 6; k >= 0 && symbols.size() < count; --k) {
        const uint8_t s = (c >> (2 * k)) & 3;
        if (s == 3) return std::nullopt;
        symbols.push_back(s);
      }
    }
  }
  // 64 ms equals 256 ticks of 250 µs; for example, reference time 1 starts t at 256.
  int64_t t = static_cast<int64_t>(f.referenceTime) * 256;
  f.entries.reserve(count);
  for (size_t k = 0; k < symbols.size(); ++k) {
    TransportFeedback::Entry e;
    e.sequence = static_cast<uint16_t>(f.base + k);
    // Symbol 1 adds an unsigned byte and symbol 2 a signed 16-bit delta. A not-received entry adds
    // nothing and carries the running time.
    if (symbols[k] == 1) {
      if (i + 1 > p.size()) return std::nullopt;
      t += p[i++];
      e.received = true;
    } else if (symbols[k] == 2) {
      if (i + 2 > p.size()) return std::nullopt;
      t += static_cast<int16_t>(get16(p, i));
      i += 2;
      e.received = true;
    }
    e.arrivalTicks = t;
    f.entries.push_back(e);
  }
  return f;
}

}  // namespace

std::optional<std::vector<RtcpPacket>> parseRtcp(std::span<const uint8_t> d) {
  std::vector<RtcpPacket> out;
  size_t off = 0;
  if (d.empty()) return std::nullopt;
  while (off < d.size()) {
    if (d.size() - off < 4 || (d[off] >> 6) != 2) return std::nullopt;
    // Example: a length field of 6 gives a 28-byte packet.
    const size_t len = 4 * (static_cast<size_t>(get16(d, off + 2)) + 1);
    if (off + len > d.size()) return std::nullopt;
    auto p = d.subspan(off, len);
    off += len;
    if (p[0] & 0x20) {
      const size_t pad = p[len - 1];
      // The last byte counts padding bytes; it must be non-zero and leave the 4-byte header
      // intact.
      if (pad == 0 || pad > len - 4) return std::nullopt;
      p = p.first(len - pad);
    }
    const uint8_t fmt = p[0] & 0x1F, type = p[1];
    if (type == 200) {
      if (p.size() < 28) return std::nullopt;
      SenderReport r;
      r.ssrc = get32(p, 4);
      r.ntp = static_cast<uint64_t>(get32(p, 8)) << 32 | get32(p, 12);
      r.rtpTimestamp = get32(p, 16);
      r.packets = get32(p, 20);
      r.octets = get32(p, 24);
      out.emplace_back(r);
    } else if (type == 201) {
      if (p.size() < 8) return std::nullopt;
      out.emplace_back(ReceiverReport{get32(p, 4)});
    } else if (type == 202 && fmt > 0) {
      if (p.size() < 8) return std::nullopt;
      SourceDescription desc{get32(p, 4), {}};
      // Items of the first chunk up to the terminating zero; a run past the
      // packet's end rejects it.
      for (size_t i = 8; i < p.size() && p[i] != 0;) {
        if (i + 2 > p.size() || i + 2 + p[i + 1] > p.size()) return std::nullopt;
        if (p[i] == 1)
          desc.cname.assign(p.begin() + static_cast<ptrdiff_t>(i) + 2,
                            p.begin() + static_cast<ptrdiff_t>(i) + 2 + p[i + 1]);
        i += 2 + p[i + 1];
      }
      out.emplace_back(std::move(desc));
    } else if (type == 205 || type == 206) {
      if (p.size() < 12) return std::nullopt;
      const uint32_t media = get32(p, 8);
      if (type == 206 && fmt == 1) {
        out.emplace_back(PictureLoss{media});
      } else if (type == 206 && fmt == 4) {
        if (p.size() < 20) return std::nullopt;
        // The target SSRC is read from the FCI, not from the media-source field at offset 8.
        out.emplace_back(FullIntraRequest{get32(p, 12)});
      } else if (type == 205 && fmt == 1) {
        GenericNack n{media, {}};
        for (size_t i = 12; i + 4 <= p.size(); i += 4) {
          const uint16_t pid = get16(p, i), blp = get16(p, i + 2);
          n.sequences.push_back(pid);
          for (int b = 0; b < 16; ++b)
            if (blp & (1 << b)) n.sequences.push_back(static_cast<uint16_t>(pid + b + 1));
        }
        out.emplace_back(std::move(n));
      } else if (type == 205 && fmt == 15) {
        auto f = parseTwcc(p);
        if (!f) return std::nullopt;
        out.emplace_back(std::move(*f));
      } else {
        out.emplace_back(OtherRtcp{type, fmt});
      }
    } else {
      out.emplace_back(OtherRtcp{type, fmt});
    }
  }
  return out;
}

Bytes buildSenderReport(const SenderReport& r) {
  Bytes b = header(0, 200);
  put32(b, r.ssrc);
  put32(b, static_cast<uint32_t>(r.ntp >> 32));
  put32(b, static_cast<uint32_t>(r.ntp));
  put32(b, r.rtpTimestamp);
  put32(b, r.packets);
  put32(b, r.octets);
  return finish(std::move(b));
}

Bytes buildReceiverReport(uint32_t ssrc) {
  Bytes b = header(0, 201);
  put32(b, ssrc);
  return finish(std::move(b));
}

Bytes buildSourceDescription(uint32_t ssrc, const std::string& cname) {
  Bytes b = header(1, 202);
  put32(b, ssrc);
  // The item length is a single byte, so the CNAME is cut to 255 bytes.
  const size_t n = std::min<size_t>(cname.size(), 255);
  b.push_back(1);  // CNAME
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), cname.begin(), cname.begin() + static_cast<ptrdiff_t>(n));
  b.push_back(0);  // end of the chunk's items
  return finish(std::move(b));
}

Bytes buildPictureLoss(uint32_t senderSsrc, uint32_t mediaSsrc) {
  Bytes b = header(1, 206);
  put32(b, senderSsrc);
  put32(b, mediaSsrc);
  return finish(std::move(b));
}

Bytes buildFullIntraRequest(uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t sequence) {
  Bytes b = header(4, 206);
  put32(b, senderSsrc);
  // The media-source field stays 0, and the target SSRC goes in the FCI.
  put32(b, 0);
  put32(b, mediaSsrc);
  b.push_back(sequence);
  b.push_back(0);
  b.push_back(0);
  b.push_back(0);
  return finish(std::move(b));
}

Bytes buildNack(uint32_t senderSsrc, uint32_t mediaSsrc, std::span<const uint16_t> lost) {
  Bytes b = header(1, 205);
  put32(b, senderSsrc);
  put32(b, mediaSsrc);
  std::vector<uint16_t> s(lost.begin(), lost.end());
  size_t i = 0;
  while (i < s.size()) {
    const uint16_t pid = s[i++];
    uint16_t blp = 0;
    while (i < s.size()) {
      const uint16_t d = static_cast<uint16_t>(s[i] - pid);
      // Each entry absorbs following numbers 1–16 ahead of its pid, so the input should ascend. A
      // duplicate, a lower number or a gap over 16 starts a new entry. Example: [100,101,103,120]
      // gives (100, 0x0005) and (120, 0).
      if (d == 0 || d > 16) break;
      blp = static_cast<uint16_t>(blp | 1 << (d - 1));
      ++i;
    }
    put16(b, pid);
    put16(b, blp);
  }
  return finish(std::move(b));
}

std::optional<Bytes> buildTransportFeedback(uint32_t senderSsrc, uint32_t mediaSsrc, uint16_t base,
                                            std::span<const int64_t> arrivalsUs,
                                            uint8_t feedbackCount) {
  // The packet's status count field is 16 bits wide.
  if (arrivalsUs.empty() || arrivalsUs.size() > 0xFFFF) return std::nullopt;
  auto first = std::find_if(arrivalsUs.begin(), arrivalsUs.end(), [](int64_t a) { return a >= 0; });
  // The reference is the first received arrival floored to 64 ms, or 0 if every arrival is
  // missing. Example: first arrival 130000 µs gives reference 2, previous 128000, and a first
  // delta of 8 ticks.
  const int64_t reference = first == arrivalsUs.end() ? 0 : *first / 64000;
  std::vector<uint8_t> symbols;
  Bytes deltas;
  int64_t previous = reference * 64000;
  for (int64_t a : arrivalsUs) {
    if (a < 0) {
      symbols.push_back(0);
      continue;
    }
    const int64_t ticks =
        static_cast<int64_t>(std::llround(static_cast<double>(a - previous) / 250.0));
    if (ticks >= 0 && ticks <= 255) {
      symbols.push_back(1);
      deltas.push_back(static_cast<uint8_t>(ticks));
    } else if (ticks >= INT16_MIN && ticks <= INT16_MAX) {
      symbols.push_back(2);
      put16(deltas, static_cast<uint16_t>(static_cast<int16_t>(ticks)));
    } else {
      return std::nullopt;
    }
    // Advancing by the quantised ticks keeps rounding errors from accumulating across entries.
    previous += ticks * 250;
  }
  Bytes b = header(15, 205);
  put32(b, senderSsrc);
  put32(b, mediaSsrc);
  put16(b, base);
  put16(b, static_cast<uint16_t>(arrivalsUs.size()));
  const uint32_t ref = static_cast<uint32_t>(reference) & 0xFFFFFF;
  b.push_back(static_cast<uint8_t>(ref >> 16));
  b.push_back(static_cast<uint8_t>(ref >> 8));
  b.push_back(static_cast<uint8_t>(ref));
  b.push_back(feedbackCount);
  // Chunks: run lengths where symbols repeat, 2-bit vectors of seven otherwise.
  size_t i = 0;
  while (i < symbols.size()) {
    size_t run = 1;
    while (i + run < symbols.size() && symbols[i + run] == symbols[i] && run < 0x1FFF) ++run;
    // A run chunk is used for seven or more equal symbols, or for a run that finishes the list.
    // Otherwise the next seven symbols go into a two-bit vector, padded with 0, which the parser
    // ignores past its count.
    if (run >= 7 || i + run == symbols.size()) {
      put16(b, static_cast<uint16_t>(symbols[i] << 13 | run));
      i += run;
      continue;
    }
    uint16_t c = 0xC000;
    for (int k = 0; k < 7; ++k) {
      const uint8_t s = i < symbols.size() ? symbols[i] : 0;
      c = static_cast<uint16_t>(c | s << (2 * (6 - k)));
      if (i < symbols.size()) ++i;
    }
    put16(b, c);
  }
  // All deltas follow all chunks, in symbol order, which is the order parseTwcc reads them.
  b.insert(b.end(), deltas.begin(), deltas.end());
  return finish(std::move(b));
}

}  // namespace kelvane::vistrel::webrtc
