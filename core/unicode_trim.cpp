#include "core/unicode_trim.h"

#include <optional>

#include "core/utf8.h"

namespace kelvane::core {

namespace {

// The code point at the start of `s` and its byte length; nullopt when the
// bytes there are not well-formed UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decodeFirst(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = utf8SequenceLength(p, s.size());
  if (n == 0) return std::nullopt;
  char32_t c = n == 1 ? p[0] : n == 2 ? (p[0] & 0x1F) : n == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
  return std::pair{c, n};
}

// Start of the code point that ends at `end` (UTF-8 continuation bytes skipped).
std::size_t lastStart(std::string_view s, std::size_t end) noexcept {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

template <typename Pred>
std::string_view trimBy(std::string_view text, Pred drop) noexcept {
  while (!text.empty()) {
    auto first = decodeFirst(text);
    if (!first || !drop(first->first)) break;
    text.remove_prefix(first->second);
  }
  while (!text.empty()) {
    const std::size_t start = lastStart(text, text.size());
    auto last = decodeFirst(text.substr(start));
    if (!last || start + last->second != text.size() || !drop(last->first)) break;
    text.remove_suffix(last->second);
  }
  return text;
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) noexcept {
  return trimBy(text, isWhitespaceOrNewline);
}

bool isWhitespace(char32_t c) noexcept {
  return isWhitespaceOrNewline(c) && !(c >= 0x0A && c <= 0x0D) && c != 0x85 && c != 0x2028 &&
         c != 0x2029;
}

std::string_view trimWhitespace(std::string_view text) noexcept {
  return trimBy(text, isWhitespace);
}

std::size_t utf16Length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (unsigned char b : text) {
    if ((b & 0xC0) != 0x80) ++units;  // one per code point...
    if ((b & 0xF8) == 0xF0) ++units;  // ...and a second for a 4-byte one
  }
  return units;
}

}  // namespace kelvane::core
