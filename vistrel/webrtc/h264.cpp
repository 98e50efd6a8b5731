/*
 * Converts H.264 between Annex B byte streams and RTP payloads. splitNALs finds the units between
 * start codes, and packetizeH264 turns one access unit into single-unit, STAP-A and FU-A payloads.
 * H264Depacketizer reverses that into Annex B with 4-byte start codes, keeping the access unit and
 * any partial fragmented unit across push calls until take.
 */
#include "h264.h"

#include <algorithm>

namespace kelvane::vistrel::webrtc {

// Bytes before the first start code are dropped. Example: 00 00 00 01 67 AA 00 00 01 68 gives [67
// AA] and [68]; if the second code is 00 00 00 01, its extra zero is trimmed off the previous
// unit.
std::vector<std::span<const uint8_t>> splitNALs(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> out;
  auto startAt = [&](size_t i) {
    return i + 2 < b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1;
  };
  size_t i = 0;
  while (i < b.size() && !startAt(i)) ++i;
  if (i >= b.size()) return out;
  size_t begin = i + 3;
  for (size_t j = begin; j < b.size(); ++j) {
    if (!startAt(j)) continue;
    size_t end = j;
    if (end > begin && b[end - 1] == 0) --end;  // the zero of a 4-byte start code
    out.push_back(b.subspan(begin, end - begin));
    begin = j + 3;
    // The loop's ++j then lands on begin, just after this start code.
    j = begin - 1;
  }
  if (begin < b.size()) out.push_back(b.subspan(begin));
  return out;
}

std::vector<int> nalTypes(std::span<const uint8_t> buffer) {
  std::vector<int> out;
  for (auto n : splitNALs(buffer))
    if (!n.empty()) out.push_back(n[0] & 0x1F);
  return out;
}

std::vector<Bytes> packetizeH264(std::span<const uint8_t> au, size_t maxPayload) {
  std::vector<Bytes> out;
  auto single = [&](std::span<const uint8_t> n) {
    if (n.size() <= maxPayload) {
      out.emplace_back(n.begin(), n.end());
      return;
    }
    // The indicator keeps the unit's F and NRI bits with type 28; the header byte itself is not
    // sent, and its type goes into the FU header. A 3000-byte unit with maxPayload 1200 gives
    // fragments of 1198, 1198 and 603 bytes, with the start bit on the first and the end bit on
    // the last.
    const uint8_t indicator = static_cast<uint8_t>((n[0] & 0xE0) | 28);
    const uint8_t type = n[0] & 0x1F;
    const size_t chunk = maxPayload - 2;
    for (size_t off = 1; off < n.size(); off += chunk) {
      size_t len = std::min(chunk, n.size() - off);
      uint8_t header = type;
      if (off == 1) header |= 0x80;
      if (off + len == n.size()) header |= 0x40;
      Bytes p;
      p.reserve(len + 2);
      p.push_back(indicator);
      p.push_back(header);
      p.insert(p.end(), n.begin() + static_cast<ptrdiff_t>(off),
               n.begin() + static_cast<ptrdiff_t>(off + len));
      out.push_back(std::move(p));
    }
  };
  // Small units wait to share one aggregation packet: each packet costs the
  // link its headers and protection, which at a low rate would otherwise
  // take a large part of it (an encoder with several slices sends several
  // small units per picture).
  std::vector<std::span<const uint8_t>> pending;
  size_t pendingSize = 1;  // the aggregation packet's own header
  auto flush = [&] {
    // A lone waiting unit goes as itself, not as a one-unit aggregate. In an aggregate, each unit
    // follows its two-byte big-endian size, and the NRI is the highest of its units.
    if (pending.size() == 1) {
      single(pending[0]);
    } else if (pending.size() > 1) {
      Bytes p;
      p.reserve(pendingSize);
      uint8_t nri = 0;
      for (auto n : pending) nri = std::max<uint8_t>(nri, n[0] & 0x60);
      p.push_back(static_cast<uint8_t>(nri | 24));
      for (auto n : pending) {
        p.push_back(static_cast<uint8_t>(n.size() >> 8));
        p.push_back(static_cast<uint8_t>(n.size()));
        p.insert(p.end(), n.begin(), n.end());
      }
      out.push_back(std::move(p));
    }
    pending.clear();
    pendingSize = 1;
  };
  for (auto n : splitNALs(au)) {
    if (n.empty()) continue;
    const int type = n[0] & 0x1F;
    if (type == 9 || type == 12) continue;  // access unit delimiter, filler
    // Flushing first keeps units in order, since anything too large to join also fails this test
    // (pendingSize is at least 1). SPS 20, PPS 6 and IDR 5000 bytes give a 31-byte STAP-A, then
    // FU-A fragments.
    if (pendingSize + 2 + n.size() > maxPayload) flush();
    if (1 + 2 + n.size() > maxPayload) {
      single(n);  // too large to share a packet
      continue;
    }
    pending.push_back(n);
    pendingSize += 2 + n.size();
  }
  flush();
  return out;
}

void H264Depacketizer::push(std::span<const uint8_t> p) {
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  auto append = [&](std::span<const uint8_t> n) {
    au_.insert(au_.end(), std::begin(kStart), std::end(kStart));
    au_.insert(au_.end(), n.begin(), n.end());
  };
  // An empty payload is counted as malformed and dropped.
  if (p.empty()) {
    ++malformed_;
    return;
  }
  const int type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    append(p);
  } else if (type == 24) {
    size_t i = 1;
    while (i + 2 <= p.size()) {
      size_t len = static_cast<size_t>(p[i] << 8 | p[i + 1]);
      i += 2;
      // A zero or overrunning length ends the packet; units already appended from it stay in the
      // access unit.
      if (len == 0 || i + len > p.size()) {
        ++malformed_;
        return;
      }
      append(p.subspan(i, len));
      i += len;
    }
  } else if (type == 28 && p.size() > 2) {
    const bool start = p[1] & 0x80, end = p[1] & 0x40;
    if (start) {
      // The rebuilt header takes F and NRI from the indicator and the type from the FU header; a
      // new start discards any unfinished unit.
      fu_.assign(1, static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
      inFu_ = true;
    } else if (!inFu_) {
      ++malformed_;
      return;
    }
    fu_.insert(fu_.end(), p.begin() + 2, p.end());
    if (end) {
      append(fu_);
      fu_.clear();
      inFu_ = false;
    }
  } else {
    ++malformed_;
  }
}

// Also drops fragment state, so a unit cut off by take is not joined to the next access unit.
Bytes H264Depacketizer::take() {
  Bytes out;
  out.swap(au_);
  fu_.clear();
  inFu_ = false;
  return out;
}

// Every unit of a STAP-A is scanned; a malformed length ends the scan as not key.
bool isKeyPayload(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  const int type = p[0] & 0x1F;
  if (type == 5 || type == 7) return true;
  if (type == 24) {
    size_t i = 1;
    while (i + 2 <= p.size()) {
      size_t len = static_cast<size_t>(p[i] << 8 | p[i + 1]);
      i += 2;
      if (len == 0 || i + len > p.size()) return false;
      int t = p[i] & 0x1F;
      if (t == 5 || t == 7) return true;
      i += len;
    }
    return false;
  }
  if (type == 28) return p.size() > 1 && (p[1] & 0x80) && (p[1] & 0x1F) == 5;
  return false;
}

}  // namespace kelvane::vistrel::webrtc
