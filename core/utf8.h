#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::core {

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t avail) noexcept;

bool isValidUtf8(std::string_view s) noexcept;

// s with every ill-formed byte replaced by U+FFFD.
std::string sanitizedUtf8(std::string_view s);

// User-perceived characters (extended grapheme clusters) of UTF-8 text, the
// unit of every limit given in characters.
std::size_t characterCount(std::string_view utf8);
// The first `count` user-perceived characters of UTF-8 text (all of it when shorter).
std::string_view leadingCharacters(std::string_view utf8, std::size_t count);
// The last user-perceived character of UTF-8 text (empty for empty text).
std::string_view lastCharacter(std::string_view utf8);

}  // namespace kelvane::core
