/*
 * Encodes bytes as standard base64 with "=" padding and decodes it strictly, giving nullopt on any
 * malformed input. The URL variant reuses both helpers: encoding strips the padding and swaps "+"
 * and "/" for "-" and "_", while decoding reverses the swap, pads back to a multiple of four and
 * hands the result to the strict decoder.
 */
#include "core/base64url.h"

#include <array>

namespace kelvane::core {
namespace {

constexpr char standardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each alphabet character to its 6-bit value and every other byte to -1, so the decoder
// rejects a character by its sign alone; it is built at compile time.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(standardAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto decodeTable = makeDecodeTable();

std::string encodeStandard(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(standardAlphabet[(v >> 18) & 63]);
    out.push_back(standardAlphabet[(v >> 12) & 63]);
    out.push_back(standardAlphabet[(v >> 6) & 63]);
    out.push_back(standardAlphabet[v & 63]);
  }
  // A tail of one byte gives two characters and "==", and a tail of two bytes gives three
  // characters and "=". For example, 0xFF gives v=0xFF0000, indices 63 and 48, so the output is
  // "/w==".
  if (i < n) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
    out.push_back(standardAlphabet[(v >> 18) & 63]);
    out.push_back(standardAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? standardAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Strict standard base64: length a multiple of 4, "=" only as the last one or
// two characters, nothing outside the alphabet.
std::optional<Bytes> decodeStandard(std::string_view s) {
  // An empty string passes every check and decodes to no bytes.
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s[i + k];
      std::int8_t d;
      // "=" counts as zero bits only in the padded end of the last group; anywhere else the table
      // lookup gives -1 and the input is rejected.
      if (c == '=' && last && k >= 4 - pad) {
        d = 0;
      } else {
        d = decodeTable[static_cast<unsigned char>(c)];
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    // With pad 2 only one byte of the last group is kept, and with pad 1 two bytes are kept.
    if (!last || pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (!last || pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace

namespace Base64 {

std::string encode(std::span<const std::uint8_t> bytes) {
  return encodeStandard(bytes.data(), bytes.size());
}

std::string encode(std::string_view bytes) {
  return encodeStandard(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<Bytes> decode(std::string_view text) { return decodeStandard(text); }

}  // namespace Base64

namespace Base64URL {

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string s = encodeStandard(bytes.data(), bytes.size());
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> decode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  // For example, "/w" becomes "/w==" and decodes to one byte. A length leaving a remainder of 1
  // gets "===", which the strict decoder rejects.
  s.append((4 - s.size() % 4) % 4, '=');
  return decodeStandard(s);
}

}  // namespace Base64URL

}  // namespace kelvane::core
