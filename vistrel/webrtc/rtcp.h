#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "h264.h"

namespace kelvane::vistrel::webrtc {

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;
};
struct ReceiverReport {
  uint32_t ssrc = 0;
};
struct PictureLoss {
  uint32_t mediaSsrc = 0;
};
struct FullIntraRequest {
  uint32_t mediaSsrc = 0;
};
struct GenericNack {
  uint32_t mediaSsrc = 0;
  std::vector<uint16_t> sequences;  // every lost number named by PID and BLP
};

// Transport-wide feedback: one entry per covered number, with the arrival
// time on the receiver's clock in 250 µs ticks when received.
struct TransportFeedback {
  uint16_t base = 0;
  uint32_t referenceTime = 0;  // 24 bits, 64 ms units
  uint8_t feedbackCount = 0;
  struct Entry {
    uint16_t sequence = 0;
    bool received = false;
    int64_t arrivalTicks = 0;  // reference*256 + deltas; valid when received
  };
  std::vector<Entry> entries;
};
// The first chunk's CNAME of a source description; empty without one.
struct SourceDescription {
  uint32_t ssrc = 0;
  std::string cname;
};
struct OtherRtcp {
  uint8_t type = 0;
  uint8_t format = 0;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, PictureLoss, FullIntraRequest,
                                GenericNack, TransportFeedback, SourceDescription, OtherRtcp>;

// Walks a compound (or reduced-size) RTCP datagram. A packet whose length
// runs past the datagram, or a malformed feedback, rejects the whole
// datagram: nothing from it is acted on.
std::optional<std::vector<RtcpPacket>> parseRtcp(std::span<const uint8_t> datagram);

// Builders, each one whole RTCP packet.
Bytes buildSenderReport(const SenderReport& r);
Bytes buildReceiverReport(uint32_t ssrc);
// One chunk with the CNAME item (at most 255 bytes of it).
Bytes buildSourceDescription(uint32_t ssrc, const std::string& cname);
Bytes buildPictureLoss(uint32_t senderSsrc, uint32_t mediaSsrc);
Bytes buildFullIntraRequest(uint32_t senderSsrc, uint32_t mediaSsrc, uint8_t sequence);
Bytes buildNack(uint32_t senderSsrc, uint32_t mediaSsrc, std::span<const uint16_t> lost);

// Builds feedback for consecutive numbers starting at `base`; `arrivalsUs`
// holds one arrival time per number (negative: not received). Reference time
// and deltas follow the receiver's encoding rules; returns nothing when a
// delta does not fit in 16 bits (the caller starts a new feedback there).
std::optional<Bytes> buildTransportFeedback(uint32_t senderSsrc, uint32_t mediaSsrc, uint16_t base,
                                            std::span<const int64_t> arrivalsUs,
                                            uint8_t feedbackCount);

}  // namespace kelvane::vistrel::webrtc
