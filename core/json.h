#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace kelvane::core {

// A JSON document could not be read (syntax, invalid UTF-8, nesting too deep).
class JsonError : public Error {
 public:
  explicit JsonError(const std::string& message) : Error("invalid_json", message) {}
};

// A JSON value does not have the shape a record needs.
class DecodeError : public Error {
 public:
  explicit DecodeError(const std::string& message) : Error("decode_failed", message) {}
};

// The one in-memory form of a JSON document. A plain value: copies are
// independent. Integers and doubles stay apart; the writer is deterministic
// (compact, keys sorted bytewise, "/" unescaped).
class JSON {
 public:
  using Array = std::vector<JSON>;
  using Object = std::map<std::string, JSON, std::less<>>;
  enum class Type { Bool, Int, Double, String, Array, Object, Null };

  // Documents nested deeper than this are refused by parse().
  static constexpr std::size_t maxDepth = 512;

  JSON() noexcept : value_(nullptr) {}
  JSON(std::nullptr_t) noexcept : value_(nullptr) {}
  JSON(bool b) noexcept : value_(b) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) JSON(T i)
  noexcept : value_(fromIntegral(i)) {}
  JSON(double d) noexcept : value_(d) {}
  JSON(const char* s) : value_(std::string(s)) {}
  JSON(std::string s) : value_(std::move(s)) {}
  JSON(std::string_view s) : value_(std::string(s)) {}
  JSON(Array a) : value_(std::move(a)) {}
  JSON(Object o) : value_(std::move(o)) {}
  // An object from (key, value) pairs in order; a later duplicate key wins.
  JSON(std::initializer_list<std::pair<std::string, JSON>> members);
  template <typename T>
  requires(std::is_constructible_v<JSON, const T&> && !std::is_same_v<T, JSON>)
      JSON(const std::vector<T>& items)
      : value_(Array(items.begin(), items.end())) {}
  template <typename T, typename C>
  requires(std::is_constructible_v<JSON, const T&> && !std::is_same_v<T, JSON>)
      JSON(const std::map<std::string, T, C>& members)
      : value_(Object(members.begin(), members.end())) {}
  // An absent optional becomes null.
  template <typename T>
  requires std::is_constructible_v<JSON, const T&> JSON(const std::optional<T>& v)
      : JSON(v ? JSON(*v) : JSON()) {}

  static JSON array(std::initializer_list<JSON> items = {}) { return JSON(Array(items)); }
  static JSON object() { return JSON(Object{}); }

  // Reads one document; any value may stand at the top level. Throws JsonError.
  static JSON parse(std::string_view text);
  // As parse(), but absent instead of an error.
  static std::optional<JSON> tryParse(std::string_view text) noexcept;

  // Compact bytes; a non-finite double anywhere makes the whole result "null".
  std::string encoded() const;
  std::string dump() const { return encoded(); }
  std::string text() const { return encoded(); }

  Type type() const noexcept { return static_cast<Type>(value_.index()); }
  bool isNull() const noexcept { return type() == Type::Null; }
  bool isBool() const noexcept { return type() == Type::Bool; }
  bool isInt() const noexcept { return type() == Type::Int; }
  bool isDouble() const noexcept { return type() == Type::Double; }
  bool isString() const noexcept { return type() == Type::String; }
  bool isArray() const noexcept { return type() == Type::Array; }
  bool isObject() const noexcept { return type() == Type::Object; }

  // Accessors give absent (nullopt / nullptr) when the value has another shape.
  std::optional<bool> asBool() const noexcept;
  // An int, or a double that is integral and inside the signed 64-bit range.
  std::optional<std::int64_t> asInt() const noexcept;
  // A double, or an int converted to double.
  std::optional<double> asNumber() const noexcept;
  const std::string* asString() const noexcept { return std::get_if<std::string>(&value_); }
  const Array* asArray() const noexcept { return std::get_if<Array>(&value_); }
  const Object* asObject() const noexcept { return std::get_if<Object>(&value_); }
  Array* asArray() noexcept { return std::get_if<Array>(&value_); }
  Object* asObject() noexcept { return std::get_if<Object>(&value_); }
  // The raw payload of a double (no int conversion).
  std::optional<double> asDouble() const noexcept;

  // The member under key; nullptr when missing or when this is not an object.
  const JSON* operator[](std::string_view key) const noexcept;
  const JSON* find(std::string_view key) const noexcept { return (*this)[key]; }
  bool contains(std::string_view key) const noexcept { return (*this)[key] != nullptr; }

  // Builders: set() turns a non-object into an empty object first, push() a
  // non-array into an empty array.
  JSON& set(std::string key, JSON value);
  JSON& push(JSON value);
  // Removes a member; does nothing on a non-object.
  void erase(std::string_view key);

  // Same case and equal payloads; doubles by IEEE equality.
  friend bool operator==(const JSON& a, const JSON& b) noexcept { return a.value_ == b.value_; }

 private:
  using Value =
      std::variant<bool, std::int64_t, double, std::string, Array, Object, std::nullptr_t>;

  // An unsigned value beyond the signed range becomes a double, as the reader
  // does with such numbers.
  template <typename T>
  static Value fromIntegral(T i) noexcept {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (i > static_cast<T>(INT64_MAX)) return static_cast<double>(i);
    }
    return static_cast<std::int64_t>(i);
  }

  // The index order is Type's order.
  Value value_;
};

}  // namespace kelvane::core
