/*
 * Formats a signed nanosecond duration as short text: bare nanoseconds below 1000, then µs or ms
 * with up to 3 or 6 decimals, and from one second on hours and minutes when non-zero plus seconds
 * to nine decimals, trailing zeros dropped; 3600 s gives "1h0m0s".
 */
#include "duration_text.h"

#include <cstdint>

namespace kelvane::vistrel {

namespace {

// `v` in units of 10^-digits, with the fraction's trailing zeros dropped.
std::string decimal(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Restores the fraction's leading zeros: digits 3 and frac 5 give "005" before trailing zeros
  // are cut.
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating in unsigned arithmetic also covers the most negative int64.
  uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + decimal(u, 3) + "µs";
  if (u < 1000000000) return sign + decimal(u, 6) + "ms";
  const uint64_t second = 1000000000;
  uint64_t hours = u / (3600 * second);
  uint64_t minutes = (u / (60 * second)) % 60;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + decimal(u % (60 * second), 9) + "s";
}

}  // namespace kelvane::vistrel
