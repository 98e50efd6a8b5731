#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::core {

// Lower-case hexadecimal, two digits per byte, no separator.
std::string hexString(std::span<const std::uint8_t> bytes);
std::string hexString(std::string_view bytes);

}  // namespace kelvane::core
