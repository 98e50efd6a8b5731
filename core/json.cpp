#include "core/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace kelvane::core {
namespace {

constexpr double twoTo63 = 9223372036854775808.0;

// Builds a JSON value from nlohmann's SAX events. The parser itself is
// iterative; this handler keeps its own stack and refuses deep nesting, so no
// input can exhaust the call stack here or in later recursive walks.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(JSON()); }
  bool boolean(bool v) override { return add(JSON(v)); }
  bool number_integer(number_integer_t v) override {
    return add(JSON(static_cast<std::int64_t>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(INT64_MAX))
      return add(JSON(static_cast<std::int64_t>(v)));
    return add(JSON(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return add(JSON(static_cast<double>(v)));
  }
  bool string(string_t& v) override { return add(JSON(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(JSON::object()); }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JSON::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  std::optional<JSON> result;
  std::string error;

 private:
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  bool open(JSON container) {
    if (stack_.size() >= JSON::maxDepth) return fail("JSON nested too deeply");
    stack_.push_back(std::move(container));
    return true;
  }

  bool close() {
    JSON done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }

  bool add(JSON v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    JSON& top = stack_.back();
    if (auto* a = top.asArray()) {
      a->push_back(std::move(v));
    } else {
      // A repeated key keeps the later value.
      (*top.asObject())[std::move(keys_.back())] = std::move(v);
      keys_.pop_back();
    }
    return true;
  }

  std::vector<JSON> stack_;
  std::vector<std::string> keys_;
};

// Appends s as a JSON string. Invalid UTF-8 (possible only in values built in
// code, never in parsed ones) is written as U+FFFD so the output stays JSON.
void writeString(std::string& out, const std::string& s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  out.push_back('"');
}

bool writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // Keep a double readable as a double.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
  return true;
}

bool write(std::string& out, const JSON& v) {
  switch (v.type()) {
    case JSON::Type::Null:
      out += "null";
      return true;
    case JSON::Type::Bool:
      out += *v.asBool() ? "true" : "false";
      return true;
    case JSON::Type::Int: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v.asInt());
      out.append(buf, end);
      return true;
    }
    case JSON::Type::Double:
      return writeDouble(out, *v.asDouble());
    case JSON::Type::String:
      writeString(out, *v.asString());
      return true;
    case JSON::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const JSON& e : *v.asArray()) {
        if (!first) out.push_back(',');
        first = false;
        if (!write(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case JSON::Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : *v.asObject()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, k);
        out.push_back(':');
        if (!write(out, e)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

JSON::JSON(std::initializer_list<std::pair<std::string, JSON>> members) : value_(Object{}) {
  auto& o = std::get<Object>(value_);
  for (const auto& [k, v] : members) o.insert_or_assign(k, v);
}

JSON JSON::parse(std::string_view text) {
  Builder b;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  if (!ok || !b.result) throw JsonError(b.error.empty() ? "not a JSON document" : b.error);
  return std::move(*b.result);
}

std::optional<JSON> JSON::tryParse(std::string_view text) noexcept {
  try {
    return parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::string JSON::encoded() const {
  std::string out;
  if (!write(out, *this)) return "null";
  return out;
}

std::optional<bool> JSON::asBool() const noexcept {
  if (auto* b = std::get_if<bool>(&value_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> JSON::asInt() const noexcept {
  if (auto* i = std::get_if<std::int64_t>(&value_)) return *i;
  if (auto* d = std::get_if<double>(&value_)) {
    // NaN fails every comparison, so it falls through too.
    if (*d >= -twoTo63 && *d < twoTo63 && std::trunc(*d) == *d)
      return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> JSON::asNumber() const noexcept {
  if (auto* d = std::get_if<double>(&value_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<double> JSON::asDouble() const noexcept {
  if (auto* d = std::get_if<double>(&value_)) return *d;
  return std::nullopt;
}

const JSON* JSON::operator[](std::string_view key) const noexcept {
  auto* o = std::get_if<Object>(&value_);
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

JSON& JSON::set(std::string key, JSON value) {
  if (!isObject()) value_ = Object{};
  std::get<Object>(value_).insert_or_assign(std::move(key), std::move(value));
  return *this;
}

JSON& JSON::push(JSON value) {
  if (!isArray()) value_ = Array{};
  std::get<Array>(value_).push_back(std::move(value));
  return *this;
}

void JSON::erase(std::string_view key) {
  if (auto* o = std::get_if<Object>(&value_)) {
    auto it = o->find(key);
    if (it != o->end()) o->erase(it);
  }
}

}  // namespace kelvane::core
