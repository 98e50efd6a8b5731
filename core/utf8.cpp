#include "core/utf8.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace kelvane::core {

std::size_t utf8SequenceLength(const unsigned char* p, std::size_t avail) noexcept {
  if (avail == 0) return 0;
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return len;
}

bool isValidUtf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = utf8SequenceLength(p + i, s.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string sanitizedUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = utf8SequenceLength(p + i, s.size() - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {
// Calls `onEnd(byteOffset)` at the end of each user-perceived character of
// valid UTF-8 text until it returns false; false when ICU cannot segment.
template <typename OnEnd>
bool forEachCharacterEnd(std::string_view utf8, OnEnd onEnd) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> text(
      utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status),
      &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
  if (U_FAILURE(status)) return false;
  ubrk_setUText(breaks.get(), text.get(), &status);
  if (U_FAILURE(status)) return false;
  ubrk_first(breaks.get());
  // UText over UTF-8 reports byte offsets.
  for (auto end = ubrk_next(breaks.get()); end != UBRK_DONE; end = ubrk_next(breaks.get())) {
    if (!onEnd(static_cast<std::size_t>(end))) break;
  }
  return true;
}

bool isPlainAscii(std::string_view utf8) {
  // ASCII without CR is one character per byte ("\r\n" is one cluster).
  return std::all_of(utf8.begin(), utf8.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}
}  // namespace

std::size_t characterCount(std::string_view utf8) {
  if (isPlainAscii(utf8)) return utf8.size();
  std::size_t count = 0;
  if (!forEachCharacterEnd(utf8, [&](std::size_t) { return ++count, true; })) return utf8.size();
  return count;
}

std::string_view leadingCharacters(std::string_view utf8, std::size_t count) {
  if (isPlainAscii(utf8)) return utf8.substr(0, count);
  std::size_t taken = 0;
  std::size_t end = 0;
  const bool segmented = forEachCharacterEnd(utf8, [&](std::size_t at) {
    if (taken == count) return false;
    ++taken;
    end = at;
    return true;
  });
  return segmented ? utf8.substr(0, end) : utf8.substr(0, count);
}

std::string_view lastCharacter(std::string_view utf8) {
  if (utf8.empty()) return utf8;
  if (isPlainAscii(utf8)) return utf8.substr(utf8.size() - 1);
  std::size_t start = 0;
  std::size_t previous = 0;
  const bool segmented = forEachCharacterEnd(utf8, [&](std::size_t at) {
    start = previous;
    previous = at;
    return true;
  });
  return segmented ? utf8.substr(start) : utf8.substr(utf8.size() - 1);
}

}  // namespace kelvane::core
