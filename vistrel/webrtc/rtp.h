#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "h264.h"

namespace kelvane::vistrel::webrtc {

// One outgoing RTP packet before its transport-wide number is stamped: the
// pacer and the retransmission path both serialise from this form, so every
// copy that leaves gets a fresh number.
struct OutPacket {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t delayId = 0;  // playout delay element when not 0
  std::array<uint8_t, 3> delay{};
  Payload payload;
};

// Writes the packet with the one-byte header extension form; `twccId` 0
// leaves the transport-wide number out.
Bytes serializeRtp(const OutPacket& p, uint8_t twccId, uint16_t twccSequence);

struct RtpView {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::span<const uint8_t> payload;
  std::span<const uint8_t> extensions;  // one-byte elements block, if any
  bool oneByteExtensions = false;
};

// Parses an RTP packet (CSRCs, extension and padding honoured).
std::optional<RtpView> parseRtp(std::span<const uint8_t> packet);

// The data of one-byte extension element `id`, if present.
std::optional<std::span<const uint8_t>> findExtension(const RtpView& p, uint8_t id);

// offset + (pts - firstPts) * 90 / 1000 in signed 64 bits, truncated toward
// zero, reduced to 32 bits.
uint32_t rtpTimestamp(uint32_t offset, int64_t ptsUs, int64_t firstPtsUs);

// RFC 7983 demultiplexing by first byte.
enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Unknown };
PacketKind classify(std::span<const uint8_t> packet);

}  // namespace kelvane::vistrel::webrtc
