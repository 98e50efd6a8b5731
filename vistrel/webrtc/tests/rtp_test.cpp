/*
 * Checks the RTP helpers: microsecond timestamps mapped to a 90 kHz clock from an offset, and a
 * packet with one-byte header extensions serialised byte for byte and parsed back. It also checks
 * that truncated or inconsistent headers are refused and that datagrams are sorted by their
 * leading bytes.
 */
#include "rtp.h"

#include <gtest/gtest.h>

namespace kelvane::vistrel::webrtc {
namespace {

TEST(RtcRtpTimestamp, NinetyKilohertzFromMicrosecondsWithWrap) {
  struct Case {
    uint32_t offset;
    int64_t pts, first;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {1000, 5'000'000, 5'000'000, 1000},
      {1000, 5'033'333, 5'000'000, 1000 + 2999},  // 2999.97 truncates
      {0x7FFFFFFF, 1'000'000, 0, 0x7FFFFFFFu + 90000u},
      {0xFFFFFF00u, 1'000'000, 0, 0xFFFFFF00u + 90000u},  // wraps past 2^32
      {500, 0, 1'000, 500 - 90},                          // earlier pts: toward zero
      {10, 0, 12, 10 - 1},
  };
  // Each expected value is offset plus (pts - first) × 0.09, truncated toward zero, modulo 2^32.
  // For example, -12 µs gives -1.08, hence -1 rather than -2.
  for (const auto& c : cases) EXPECT_EQ(rtpTimestamp(c.offset, c.pts, c.first), c.want);
}

TEST(RtcRtpPacket, WritesOneByteExtensionsAndReadsThemBack) {
  OutPacket p;
  p.payloadType = 116;
  p.marker = false;
  p.sequence = 0x1F40;
  p.timestamp = 0x5E23A100;
  p.ssrc = 0x1A2B3C4D;
  p.delayId = 5;
  p.payload = Payload(Bytes{0x65, 1, 2});
  // Id 4 carries the two-byte value and delayId 5 a three-byte element. The 27 expected bytes are
  // the 12-byte header, a 4-byte extension header, 8 bytes of elements and padding, and the 3-byte
  // payload.
  const Bytes wire = serializeRtp(p, 4, 0x1234);
  const Bytes want = {0x90, 0x74, 0x1F, 0x40, 0x5E, 0x23, 0xA1, 0x00, 0x1A,
                      0x2B, 0x3C, 0x4D, 0xBE, 0xDE, 0x00, 0x02, 0x41, 0x12,
                      0x34, 0x52, 0x00, 0x00, 0x00, 0x00, 0x65, 0x01, 0x02};
  EXPECT_EQ(wire, want);
  auto v = parseRtp(wire);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->sequence, 0x1F40);
  EXPECT_EQ(v->payloadType, 116);
  auto twcc = findExtension(*v, 4);
  ASSERT_TRUE(twcc);
  EXPECT_EQ(Bytes(twcc->begin(), twcc->end()), (Bytes{0x12, 0x34}));
  EXPECT_EQ(findExtension(*v, 5)->size(), 3u);
  EXPECT_FALSE(findExtension(*v, 6));
  EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), (Bytes{0x65, 1, 2}));

  OutPacket plain = p;
  plain.delayId = 0;
  plain.marker = true;
  // With both ids zero no extension block is written, so only the fixed 12-byte header precedes
  // the payload.
  const Bytes bare = serializeRtp(plain, 0, 0);
  EXPECT_EQ(bare.size(), 12u + 3u);
  EXPECT_EQ(bare[0], 0x80);
  EXPECT_EQ(bare[1], 0x80 | 116);
}

TEST(RtcRtpPacket, RejectsTruncatedHeadersAndBadPadding) {
  const std::vector<Bytes> bad = {
      {0x80, 0x60, 0, 1},
      {0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {0x81, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},                    // CSRC past the end
      {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 9},  // extension too long
      {0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9},              // padding too long
  };
  for (const auto& b : bad) EXPECT_FALSE(parseRtp(b));
}

TEST(RtcDemultiplex, ClassifiesByFirstBytes) {
  // The first byte picks STUN, DTLS or the RTP family. Within that family the second byte (200 and
  // 205 against 116) separates RTCP from media.
  EXPECT_EQ(classify(Bytes{0, 1}), PacketKind::Stun);
  EXPECT_EQ(classify(Bytes{22, 0xFE}), PacketKind::Dtls);
  EXPECT_EQ(classify(Bytes{0x80, 116}), PacketKind::Rtp);
  EXPECT_EQ(classify(Bytes{0x81, 205}), PacketKind::Rtcp);
  EXPECT_EQ(classify(Bytes{0x8F, 200}), PacketKind::Rtcp);
  EXPECT_EQ(classify(Bytes{0xFF}), PacketKind::Unknown);
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
