#pragma once

// Readers of a request body's members and of query values. A missing member
// may fall back to a default; a present one of the wrong kind (JSON null
// included), out of bounds or outside its list throws Invalid.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kelvane::host::controller {

using Body = core::JSON::Object;
// A test of a whole text, in place of an anchored regular expression.
using Pattern = std::function<bool(std::string_view)>;

struct Bounds {
  std::int64_t min = 0;
  std::int64_t max = 0;
};

// Length in UTF-16 code units: a character past U+FFFF counts two.
std::size_t utf16Length(std::string_view utf8);

std::string stringField(std::string_view name, const Body& body, const Pattern& pattern = {},
                        std::optional<Bounds> length = {});
std::string choiceField(std::string_view name, const std::vector<std::string_view>& allowed,
                        std::optional<std::string_view> fallback, const Body& body);
std::int64_t intField(std::string_view name, std::optional<Bounds> bounds,
                      std::optional<std::int64_t> fallback, const Body& body);
std::optional<bool> boolField(std::string_view name, const Body& body);
std::optional<std::string> optionalStringField(std::string_view name, const Body& body);
Body objectField(std::string_view name, const Body& body);
std::vector<core::JSON> iceServers(std::string_view name, const Body& body);
core::JSON iceServer(const core::JSON& entry);

// A whole number from a query value: blank or absent is 0.
std::int64_t queryInt(const std::optional<std::string>& value);

}  // namespace kelvane::host::controller
