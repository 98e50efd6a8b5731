#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane::vistrel {

struct JsonMember;

// A parsed JSON value that keeps object members in document order (duplicate
// keys included) and numbers as their source text, so the reader can apply
// its own rules for keys and integers.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // string contents (UTF-8) or number literal
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or (U+FFFD, 1) for a byte that does not start a valid, shortest-form
// sequence of a scalar value.
std::pair<uint32_t, size_t> decodeUtf8(std::string_view s, size_t i);
void appendUtf8(std::string& out, uint32_t cp);

// Parses exactly one JSON value with optional surrounding white space.
// Invalid UTF-8 and unpaired surrogate escapes in strings become U+FFFD.
JsonValue parseJson(std::string_view text);

// Appends `s` as a JSON string: "<", ">", "&", U+2028 and U+2029 escaped,
// invalid UTF-8 written as U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

// A flat JSON object for replies and events.
class JsonObject {
 public:
  using Value = std::variant<int64_t, bool, std::string>;

  // sortKeys: members are written in ascending key order; otherwise in the
  // order they were set.
  explicit JsonObject(bool sortKeys = true) : sortKeys_(sortKeys) {}

  JsonObject& set(std::string key, Value v);
  const Value* get(std::string_view key) const;
  std::string serialize() const;

 private:
  bool sortKeys_;
  std::vector<std::pair<std::string, Value>> members_;
};

}  // namespace kelvane::vistrel
