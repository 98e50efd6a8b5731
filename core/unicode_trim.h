#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::core {

// True for Unicode white space and line breaks: the space separators (Zs),
// tab, LF, VT, FF, CR, NEL, and the line and paragraph separators.
bool isWhitespaceOrNewline(char32_t c) noexcept;

// `text` (UTF-8) without white space and line breaks at either end.
std::string_view trimWhitespaceAndNewlines(std::string_view text) noexcept;

// True for white space other than line breaks: the space separators (Zs)
// and tab.
bool isWhitespace(char32_t c) noexcept;

// `text` (UTF-8) without white space other than line breaks at either end.
std::string_view trimWhitespace(std::string_view text) noexcept;

// Length of valid UTF-8 `text` in UTF-16 code units (characters outside the
// basic plane count two).
std::size_t utf16Length(std::string_view text) noexcept;

}  // namespace kelvane::core
