#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::core {

using Bytes = std::vector<std::uint8_t>;

// Unpadded URL-safe base64 (RFC 4648 section 5), used for keys, signatures,
// token parts and the local control token.
namespace Base64URL {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// Also accepts "=" padding and the standard "+" and "/"; any other stray
// character (blanks and line breaks included) gives absent.
std::optional<Bytes> decode(std::string_view text);

}  // namespace Base64URL

// Standard padded base64 (RFC 4648 section 4), no line breaks.
namespace Base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
// Strict: padding required, no blanks.
std::optional<Bytes> decode(std::string_view text);

}  // namespace Base64

}  // namespace kelvane::core
