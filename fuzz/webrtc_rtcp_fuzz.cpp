#include <cstddef>
#include <cstdint>
#include <span>

#include "congestion.h"
#include "h264.h"
#include "rtcp.h"
#include "rtp.h"

// Datagrams from the browser: RTCP compounds (feedback into the estimator)
// and, for the receiving side, RTP packets and H.264 payloads.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane::vistrel::webrtc;
  std::span<const uint8_t> in(data, size);
  if (auto packets = parseRtcp(in)) {
    BandwidthEstimator est(1'000'000, 150'000, 2'500'000);
    for (uint16_t s = 0; s < 64; ++s) est.onSent(static_cast<uint16_t>(s * 1031), s * 1000, 1200);
    for (auto& p : *packets)
      if (auto* f = std::get_if<TransportFeedback>(&p)) est.onFeedback(*f, 100'000);
    if (est.target() < 150'000 || est.target() > 2'500'000) __builtin_trap();
  }
  if (auto rtp = parseRtp(in)) {
    findExtension(*rtp, 4);
    isKeyPayload(rtp->payload);
    H264Depacketizer d;
    d.push(rtp->payload);
    d.take();
  }
  return 0;
}
