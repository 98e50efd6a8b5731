/*
 * Exercises the RTCP parser and builders. A browser-style transport-wide feedback is decoded
 * across the sequence wrap, and built feedback is parsed back entry for entry. Compound datagrams
 * of reports, keyframe requests, NACKs and source descriptions come back as the matching variant
 * alternatives in order. Datagrams whose lengths, counts, padding or symbols do not add up are
 * refused as a whole, with parseRtcp yielding an empty result.
 */
#include "rtcp.h"

#include <gtest/gtest.h>

namespace kelvane::vistrel::webrtc {
namespace {

// A transport-wide feedback as the browser writes it: base 65534 across the
// wrap, a 2-bit vector, a run, a large and a negative delta, one padding byte.
const Bytes kFeedback = {0x8F, 0xCD, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x1A, 0x2B, 0x3C, 0x4D,
                         0xFF, 0xFE, 0x00, 0x0A, 0x00, 0x1F, 0x40, 0x2A, 0xD5, 0x29, 0x20, 0x03,
                         0x0E, 0x15, 0x04, 0x01, 0x18, 0xFF, 0xFC, 0x0A, 0x01, 0xFF, 0x00, 0x00};

TEST(RtcTransportFeedback, ParsesArrivalsAcrossTheWrap) {
  auto packets = parseRtcp(kFeedback);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  const auto& f = std::get<TransportFeedback>((*packets)[0]);
  EXPECT_EQ(f.base, 65534);
  // The reference time counts 64 ms units, so 8000 stands for 512 000 000 µs, the offset
  // subtracted from each arrival below.
  EXPECT_EQ(f.referenceTime, 8000u);
  EXPECT_EQ(f.feedbackCount, 42);
  ASSERT_EQ(f.entries.size(), 10u);
  // Arrival in µs relative to the reference time.
  const std::vector<int64_t> want = {3500,  8750,  9750,  -1,     79750,
                                     78750, 81250, 81500, 145250, 145250};
  // Ten entries from base 65534 run through 65535 and wrap to 0. A -1 in want marks a packet
  // reported as not received.
  const uint16_t seqs[] = {65534, 65535, 0, 1, 2, 3, 4, 5, 6, 7};
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(f.entries[i].sequence, seqs[i]);
    EXPECT_EQ(f.entries[i].received, want[i] >= 0) << i;
    if (want[i] >= 0) {
      // arrivalTicks are 250 µs steps from time zero. The first entry needs (512 000 000 + 3500) /
      // 250 = 2 048 014 ticks, and the equal last two values show a zero delta.
      EXPECT_EQ(f.entries[i].arrivalTicks * 250 - 8000 * 64000, want[i]) << i;
    }
  }
}

TEST(RtcTransportFeedback, OneBitVectorAndFiller) {
  // 1 not received, 5 received, 3 not, 3 received, 2 not; count 9 leaves filler.
  Bytes b = {0x8F, 0xCD, 0x00, 0x06, 0,    0,    0,    1,    0, 0, 0, 2, 0x00, 0x10,
             0x00, 0x09, 0x00, 0x00, 0x01, 0x00, 0x9F, 0x1C, 1, 1, 1, 1, 1,    0};
  auto packets = parseRtcp(b);
  ASSERT_TRUE(packets);
  const auto& f = std::get<TransportFeedback>((*packets)[0]);
  // Only nine entries come out although the chunks describe 1 + 5 + 3 + 3 + 2 = 14 symbols: the
  // status count, not the chunk contents, bounds the list.
  ASSERT_EQ(f.entries.size(), 9u);
  const bool want[] = {false, true, true, true, true, true, false, false, false};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(f.entries[i].received, want[i]) << i;
}

TEST(RtcTransportFeedback, BuiltFeedbackRoundTrips) {
  const std::vector<std::vector<int64_t>> traces = {
      {1'000'000, 1'001'000, -1, 1'070'000, 1'069'000, 1'069'250},
      std::vector<int64_t>(20, -1),
      {5'000'000},
      [] {
        std::vector<int64_t> v;
        // Every fifth packet is lost and the rest arrive 1 ms apart from 2 s. With base 65500 the
        // 300 sequence numbers wrap to 0 at index 36.
        for (int i = 0; i < 300; ++i) v.push_back(i % 5 == 0 ? -1 : 2'000'000 + i * 1'000);
        return v;
      }(),
  };
  for (const auto& arrivals : traces) {
    // Every arrival is a multiple of 250 µs, so the round trip can demand exact equality.
    // 1'070'000 followed by 1'069'000 forces a negative delta.
    auto b = buildTransportFeedback(1, 2, 65500, arrivals, 7);
    ASSERT_TRUE(b);
    auto packets = parseRtcp(*b);
    ASSERT_TRUE(packets);
    const auto& f = std::get<TransportFeedback>((*packets)[0]);
    ASSERT_EQ(f.entries.size(), arrivals.size());
    for (size_t i = 0; i < arrivals.size(); ++i) {
      EXPECT_EQ(f.entries[i].sequence, static_cast<uint16_t>(65500 + i));
      EXPECT_EQ(f.entries[i].received, arrivals[i] >= 0);
      if (arrivals[i] >= 0) {
        EXPECT_EQ(f.entries[i].arrivalTicks * 250, arrivals[i]);
      }
    }
  }
  // Two arrivals 9000 s apart cannot be carried, because a signed 16-bit delta in 250 µs steps
  // reaches only about ±8.2 s; building must report failure.
  EXPECT_FALSE(buildTransportFeedback(1, 2, 0, std::vector<int64_t>{0, 9'000'000'000}, 0));
}

TEST(RtcRtcp, CompoundWithKeyframeRequestsAndNacks) {
  Bytes d = buildReceiverReport(9);
  for (const Bytes& p : {buildPictureLoss(9, 77), buildFullIntraRequest(9, 77, 3),
                         buildNack(9, 77, std::vector<uint16_t>{65535, 0, 15, 40})})
    d.insert(d.end(), p.begin(), p.end());
  auto packets = parseRtcp(d);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 4u);
  EXPECT_EQ(std::get<ReceiverReport>((*packets)[0]).ssrc, 9u);
  EXPECT_EQ(std::get<PictureLoss>((*packets)[1]).mediaSsrc, 77u);
  EXPECT_EQ(std::get<FullIntraRequest>((*packets)[2]).mediaSsrc, 77u);
  // The NACK list crosses the wrap and spans 42 sequence numbers, more than one PID with its
  // 16-bit mask (17 numbers) can name.
  EXPECT_EQ(std::get<GenericNack>((*packets)[3]).sequences,
            (std::vector<uint16_t>{65535, 0, 15, 40}));
  Bytes report = buildSenderReport({5, 0x0102030405060708ull, 9, 10, 11});
  const Bytes sdes = buildSourceDescription(5, "abcd");
  // 4 header + 4 source + 2 item type and length + 4 text + 1 end byte = 15, rounded up to the
  // next word gives 16.
  EXPECT_EQ(sdes.size(), 16u) << "header, source, item, end, padded to words";
  report.insert(report.end(), sdes.begin(), sdes.end());
  auto sr = parseRtcp(report);
  ASSERT_TRUE(sr);
  ASSERT_EQ(sr->size(), 2u);
  EXPECT_EQ(std::get<SenderReport>((*sr)[0]).ntp, 0x0102030405060708ull);
  EXPECT_EQ(std::get<SourceDescription>((*sr)[1]).ssrc, 5u);
  EXPECT_EQ(std::get<SourceDescription>((*sr)[1]).cname, "abcd");
}

TEST(RtcRtcp, RejectsDatagramsThatLie) {
  Bytes twoSymbolsOfThree = kFeedback;
  twoSymbolsOfThree[20] = 0xFF;  // 2-bit vector with a reserved symbol
  Bytes zeroCount = kFeedback;
  zeroCount[15] = 0;
  Bytes shortDeltas = kFeedback;
  shortDeltas[15] = 0x30;  // more symbols than chunks and deltas hold
  Bytes pastEnd = buildPictureLoss(1, 2);
  pastEnd[3] = 9;
  Bytes longItem = buildSourceDescription(1, "abcd");
  longItem[9] = 9;  // an item running past the packet
  Bytes badPadding = buildPictureLoss(1, 2);
  badPadding[0] |= 0x20;  // last byte (0) as padding count
  // Each case must be refused: an empty datagram, a lone byte, feedback with a corrupted symbol or
  // count, a length running past the data, a zero padding count and an item overrunning its
  // packet.
  const std::vector<Bytes> bad = {
      {},          {0x80},  twoSymbolsOfThree, zeroCount,
      shortDeltas, pastEnd, badPadding,        {0x40, 201, 0, 1, 0, 0, 0, 1},
      longItem};
  for (const auto& b : bad) EXPECT_FALSE(parseRtcp(b));
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
