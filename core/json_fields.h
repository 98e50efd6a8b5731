#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace kelvane::core {

// Field readers for records decoded from JSON objects. "required" throws
// DecodeError when the key is missing, null or of another type; "optional"
// gives absent for missing or null and still throws for another type.
namespace fields {

const JSON::Object& object(const JSON& value, std::string_view what);
const JSON& required(const JSON& object, std::string_view key);
std::string requiredString(const JSON& object, std::string_view key);
std::int64_t requiredInt(const JSON& object, std::string_view key);
bool requiredBool(const JSON& object, std::string_view key);
// Missing or null gives nullptr.
const JSON* optional(const JSON& object, std::string_view key);
std::optional<std::string> optionalString(const JSON& object, std::string_view key);
std::optional<std::int64_t> optionalInt(const JSON& object, std::string_view key);
std::optional<bool> optionalBool(const JSON& object, std::string_view key);

}  // namespace fields
}  // namespace kelvane::core
