#include "core/json_fields.h"

namespace kelvane::core::fields {
namespace {

[[noreturn]] void wrongType(std::string_view key, std::string_view expected) {
  throw DecodeError("\"" + std::string(key) + "\" is not " + std::string(expected) + ".");
}

}  // namespace

const JSON::Object& object(const JSON& value, std::string_view what) {
  if (const auto* o = value.asObject()) return *o;
  throw DecodeError(std::string(what) + " is not a JSON object.");
}

const JSON* optional(const JSON& object, std::string_view key) {
  if (!object.isObject())
    throw DecodeError("Expected a JSON object holding \"" + std::string(key) + "\".");
  const JSON* v = object[key];
  return v && !v->isNull() ? v : nullptr;
}

const JSON& required(const JSON& object, std::string_view key) {
  if (const JSON* v = optional(object, key)) return *v;
  throw DecodeError("\"" + std::string(key) + "\" is missing.");
}

std::string requiredString(const JSON& object, std::string_view key) {
  if (const auto* s = required(object, key).asString()) return *s;
  wrongType(key, "a string");
}

std::int64_t requiredInt(const JSON& object, std::string_view key) {
  if (auto i = required(object, key).asInt()) return *i;
  wrongType(key, "an integer");
}

bool requiredBool(const JSON& object, std::string_view key) {
  if (auto b = required(object, key).asBool()) return *b;
  wrongType(key, "a boolean");
}

std::optional<std::string> optionalString(const JSON& object, std::string_view key) {
  const JSON* v = optional(object, key);
  if (!v) return std::nullopt;
  if (const auto* s = v->asString()) return *s;
  wrongType(key, "a string");
}

std::optional<std::int64_t> optionalInt(const JSON& object, std::string_view key) {
  const JSON* v = optional(object, key);
  if (!v) return std::nullopt;
  if (auto i = v->asInt()) return i;
  wrongType(key, "an integer");
}

std::optional<bool> optionalBool(const JSON& object, std::string_view key) {
  const JSON* v = optional(object, key);
  if (!v) return std::nullopt;
  if (auto b = v->asBool()) return b;
  wrongType(key, "a boolean");
}

}  // namespace kelvane::core::fields
