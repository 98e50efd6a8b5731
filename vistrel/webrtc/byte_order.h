#pragma once

// Network byte order reads and appends shared by the RTP and RTCP code.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvane::vistrel::webrtc {

inline uint16_t get16(std::span<const uint8_t> b, size_t i) {
  return static_cast<uint16_t>(b[i] << 8 | b[i + 1]);
}
inline uint32_t get32(std::span<const uint8_t> b, size_t i) {
  return static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
         static_cast<uint32_t>(b[i + 2]) << 8 | b[i + 3];
}
inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

}  // namespace kelvane::vistrel::webrtc
