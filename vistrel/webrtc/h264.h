#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kelvane::vistrel::webrtc {

using Bytes = std::vector<uint8_t>;

// Annex B helpers: NAL units between start codes (3 or 4 bytes). An empty
// unit between adjacent start codes is returned; an empty last one is not.
std::vector<std::span<const uint8_t>> splitNALs(std::span<const uint8_t> buffer);
std::vector<int> nalTypes(std::span<const uint8_t> buffer);

inline constexpr size_t kMaxPayload = 1200;

// Packetises one access unit for RTP (packetization mode 1): consecutive
// units that fit together (SPS and PPS, small slices) in one STAP-A, others
// as single NAL unit packets, FU-A fragments for units larger than a packet;
// delimiters and filler are not sent. Every payload is at most `maxPayload`
// bytes.
std::vector<Bytes> packetizeH264(std::span<const uint8_t> accessUnit,
                                 size_t maxPayload = kMaxPayload);

// The payloads of one access unit, packetised once and shared by every
// viewer that sends it: each adds only its own headers and protection.
using SharedPayloads = std::shared_ptr<const std::vector<Bytes>>;

// Bytes that copies of one packet share (every viewer's packet of a unit,
// the copy kept for retransmission), so copying a packet copies no payload.
class Payload {
 public:
  Payload() = default;
  explicit Payload(Bytes b) : p_(std::make_shared<const Bytes>(std::move(b))) {}
  // Payload `i` of a shared unit; keeps the whole unit alive.
  Payload(const SharedPayloads& unit, size_t i) : p_(unit, &(*unit)[i]) {}
  size_t size() const { return p_ ? p_->size() : 0; }
  std::span<const uint8_t> bytes() const {
    return p_ ? std::span<const uint8_t>(*p_) : std::span<const uint8_t>();
  }
  const Bytes* shared() const { return p_.get(); }

 private:
  std::shared_ptr<const Bytes> p_;
};

// Rebuilds Annex B NAL units from RTP payloads of one access unit (the
// receiving side). Malformed payloads are skipped and counted.
class H264Depacketizer {
 public:
  // Appends the NAL units of `payload` to the current unit.
  void push(std::span<const uint8_t> payload);
  // The access unit so far, in Annex B form; clears it.
  Bytes take();
  size_t malformed() const { return malformed_; }

 private:
  Bytes au_;
  Bytes fu_;
  bool inFu_ = false;
  size_t malformed_ = 0;
};

// True when the payload starts a keyframe: an IDR or SPS unit, alone, in a
// STAP-A, or as the first FU-A fragment of an IDR.
bool isKeyPayload(std::span<const uint8_t> payload);

}  // namespace kelvane::vistrel::webrtc
