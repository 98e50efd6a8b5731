#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvane::host::controller {

// The bytes of a base64 picture from a Studio tool result, when the text is
// canonical base64 of at most 20 MiB and the bytes start (and, for JPEG, end)
// as their type says; none otherwise. Types: image/png, image/jpeg, image/webp.
std::optional<std::vector<std::uint8_t>> decodeImage(std::string_view mimeType,
                                                     std::string_view base64);

}  // namespace kelvane::host::controller
