/*
 * Tests the H.264 helpers in h264.h: splitting Annex B streams into units, packetizing one access
 * unit into RTP payloads no larger than kMaxPayload, and recognising keyframe payloads. Each
 * packetizer case feeds its payloads back through H264Depacketizer and compares the rebuilt Annex
 * B stream, so packetizer and depacketizer must stay compatible. A payload's type is the low five
 * bits of its first byte: 24 is an aggregate, 28 a fragment, and any other value is the unit's own
 * type.
 */
#include "h264.h"

#include <gtest/gtest.h>

namespace kelvane::vistrel::webrtc {
namespace {

// Builds a unit of the given size whose first byte is the header; size must be at least one.
Bytes nal(uint8_t header, size_t size) {
  Bytes n(size, 0xAB);
  n[0] = header;
  return n;
}

// Joins units with four-byte start codes, the form that splitNALs input and the depacketizer's
// output are compared against.
Bytes annexB(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

TEST(RtcSplitNals, HandlesStartCodesOfBothLengths) {
  struct Case {
    Bytes in;
    std::vector<Bytes> want;
  };
  // Adjacent start codes yield an empty unit, while a trailing start code yields none. Bytes
  // before the first start code are dropped, a trailing zero stays in its unit, and input without
  // a start code yields nothing.
  const std::vector<Case> cases = {
      {{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC},
       {{0x67, 0xAA}, {0x68, 0xBB}, {0x65, 0xCC}}},
      {{0, 0, 1, 0, 0, 1, 0x65}, {{}, {0x65}}},
      {{0, 0, 1, 0x65, 0, 0, 1}, {{0x65}}},
      {{9, 9, 0, 0, 1, 0x41, 0}, {{0x41, 0}}},
      {{1, 2, 3}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = splitNALs(c.in);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(Bytes(got[i].begin(), got[i].end()), c.want[i]);
  }
  const Bytes example = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC};
  // nalTypes reports each unit's low five header bits, so 0x67, 0x68 and 0x65 give 7, 8 and 5.
  EXPECT_EQ(nalTypes(example), (std::vector<int>{7, 8, 5}));
}

TEST(RtcPayloader, KeepsEveryPayloadWithinTheLimitAndRebuildsTheUnit) {
  // Sizes around the 1200-byte boundary, single and fragmented.
  for (size_t size : {1u, 1199u, 1200u, 1201u, 2396u, 2397u, 5000u}) {
    Bytes slice = nal(0x65, size);
    // Stepping bytes by 7 keeps neighbours distinct, so no 0 0 1 start code appears inside the
    // slice.
    for (size_t i = 1; i < size; ++i) slice[i] = static_cast<uint8_t>(i * 7);
    // The delimiter (type 9) and filler (type 12) are expected to be dropped, since the rebuilt
    // stream below holds only the SPS, PPS and slice.
    const Bytes au = annexB({nal(0x09, 2), nal(0x67, 10), nal(0x68, 4), slice, nal(0x0C, 8)});
    auto payloads = packetizeH264(au);
    ASSERT_FALSE(payloads.empty());
    EXPECT_EQ(payloads[0][0] & 0x1F, 24) << "parameter sets go together first";
    size_t fragments = 0;
    for (const auto& p : payloads) {
      EXPECT_LE(p.size(), kMaxPayload) << size;
      if ((p[0] & 0x1F) == 28) ++fragments;
    }
    // Each fragment carries 1198 bytes of the unit after its header byte, so the count is
    // ceil((size - 1) / 1198): 1201 gives 2, 2397 gives exactly 2, and 5000 gives 5.
    const size_t wantFragments = size <= 1200 ? 0 : (size - 1 + 1197) / 1198;
    EXPECT_EQ(fragments, wantFragments) << size;
    H264Depacketizer d;
    for (const auto& p : payloads) d.push(p);
    EXPECT_EQ(d.malformed(), 0u);
    EXPECT_EQ(d.take(), annexB({nal(0x67, 10), nal(0x68, 4), slice})) << size;
    // The parameter sets make the first payload key. In the last check, the slice joins their
    // aggregate only while 1 + (2+10) + (2+4) + (2+size) stays within 1200, that is up to 1179
    // bytes.
    EXPECT_TRUE(isKeyPayload(payloads[0]));
    // With the parameter sets while they fit together.
    EXPECT_EQ(payloads.back()[0] & 0x1F, size <= 1179 ? 24 : size <= 1200 ? 5 : 28);
  }
}

// An encoder with several slices sends several small units per picture;
// each packet costs the link its headers, so units that fit together share
// one aggregation packet, in order, and the unit is rebuilt whole.
TEST(RtcPayloader, AggregatesUnitsThatFitTogether) {
  struct Case {
    const char* name;
    std::vector<Bytes> nals;
    std::vector<int> want;  // each payload's type: 24 aggregate, 28 fragment, else the unit's
  };
  // Aggregates fill greedily, in order, while 1 plus the sum of (2 + unit size) stays within the
  // limit. Two 500-byte slices take 1005 bytes but three would take 1507, so four need two
  // packets. An SPS of 700 with a PPS of 600 would be 1305, so the SPS goes alone, and a lone unit
  // is never wrapped.
  const std::vector<Case> cases = {
      {"four small slices", {nal(0x41, 150), nal(0x41, 180), nal(0x41, 160), nal(0x41, 170)}, {24}},
      {"slices two to a packet",
       {nal(0x41, 500), nal(0x41, 500), nal(0x41, 500), nal(0x41, 500)},
       {24, 24}},
      {"a keyframe's parameter sets and small slices",
       {nal(0x67, 10), nal(0x68, 4), nal(0x65, 300), nal(0x65, 300), nal(0x65, 300)},
       {24}},
      {"large slices between small ones",
       {nal(0x67, 10), nal(0x68, 4), nal(0x65, 1199), nal(0x65, 2000), nal(0x65, 100),
        nal(0x65, 90)},
       {24, 5, 28, 28, 24}},
      {"a lone small slice goes alone", {nal(0x41, 20)}, {1}},
      {"parameter sets too large to go together",
       {nal(0x67, 700), nal(0x68, 600), nal(0x41, 20)},
       {7, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> nals = c.nals;
    // Adding k makes each unit's bytes differ, so any reordering shows in the rebuilt stream.
    for (size_t k = 0; k < nals.size(); ++k)
      for (size_t i = 1; i < nals[k].size(); ++i) nals[k][i] = static_cast<uint8_t>(i * 7 + k);
    auto payloads = packetizeH264(annexB(nals));
    std::vector<int> types;
    for (const auto& p : payloads) {
      EXPECT_LE(p.size(), kMaxPayload);
      types.push_back(p[0] & 0x1F);
    }
    EXPECT_EQ(types, c.want);
    H264Depacketizer d;
    for (const auto& p : payloads) d.push(p);
    EXPECT_EQ(d.malformed(), 0u);
    EXPECT_EQ(d.take(), annexB(nals));
    // Only a first payload that is a plain non-IDR slice (type 1) is expected to be non-key.
    EXPECT_EQ(isKeyPayload(payloads[0]), (nals[0][0] & 0x1F) != 1);
  }
}

TEST(RtcKeyPayload, RecognisesKeyframesAndRejectsMalformedAggregates) {
  struct Case {
    Bytes payload;
    bool key;
  };
  // An aggregate is key when any unit inside is type 5, and rejected when a length prefix overruns
  // it (9 declared, 1 left). A fragment counts only with start bit 0x80 and type 5, as in 0x85:
  // 0x05 lacks the start bit and 0x81 carries type 1.
  const std::vector<Case> cases = {
      {{0x65, 1}, true},
      {{0x67, 1}, true},
      {{0x41, 1}, false},
      {{0x18, 0, 1, 0x41, 0, 2, 0x65, 0}, true},
      {{0x18, 0, 9, 0x65}, false},
      {{0x7C, 0x85, 1}, true},
      {{0x7C, 0x05, 1}, false},
      {{0x7C, 0x81, 1}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isKeyPayload(c.payload), c.key);
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
