#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kelvane::host::controller {

// The bytes of a base64 picture from a Studio tool result, when the text is
// canonical base64 of at most 20 MiB and the bytes start (and, for JPEG, end)
// as their type says; none otherwise. Types: image/png, image/jpeg, image/webp.
std::optional<std::vector<std::uint8_t>> decodeImage(std::string_view mimeType,
                                                     std::string_view base64);

// Calls `take` with the type and bytes of each image block of a tool result
// whose type is one of `types` and whose data decodes (decodeImage), in
// order, until `take` answers false.
void forEachPicture(
    const core::JSON& result, std::initializer_list<std::string_view> types,
    const std::function<bool(std::string mimeType, std::vector<std::uint8_t> bytes)>& take);

// Studio's own still, fitted: the first PNG or JPEG image block of a
// "screen_capture" result that decodes and downscales, as a JPEG in the large
// (hd) or small box; none when no block does.
std::optional<std::vector<std::uint8_t>> fittedStill(const core::JSON& result, bool hd);

// A usable picture of a tool result, with its own type and its SHA-256.
struct ResultPicture {
  std::string mimeType;
  std::vector<std::uint8_t> bytes;
  std::string sha256;  // lower-case hex
};
// The pictures of a tool result's image blocks that decode, in order, at most
// `limit` of them, each hashed; the blocks themselves are left alone. Heavy:
// run it off the controller's strand.
std::vector<ResultPicture> resultPictures(const core::JSON& result, std::size_t limit);
// Whether a tool result has any image block, which resultPictures() would look at.
bool hasImageBlock(const core::JSON& result);
// The tool result with each image block replaced by a text block that says
// its picture was let go; every other block and member as it was, moved.
core::JSON picturesLetGo(core::JSON result);
// The SHA-256 of the bytes in lower-case hex.
std::string sha256Text(std::span<const std::uint8_t> bytes);

}  // namespace kelvane::host::controller
