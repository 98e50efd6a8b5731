#include "host/controller/body_fields.h"

#include <charconv>
#include <cmath>

#include "core/utf8.h"
#include "host/controller/controller_errors.h"

namespace kelvane::host::controller {

namespace {

constexpr std::size_t maxIceServers = 8;
constexpr std::size_t maxIceUrls = 8;
constexpr std::size_t maxIceText = 500;

const core::JSON* member(std::string_view name, const Body& body) {
  auto it = body.find(name);
  return it == body.end() ? nullptr : &it->second;
}

bool withinLength(std::string_view text, std::size_t max) { return utf16Length(text) <= max; }

}  // namespace

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t left = utf8.size();
  while (left > 0) {
    std::size_t step = core::utf8SequenceLength(p, left);
    // Only valid text reaches here from the JSON reader; a stray byte still
    // counts once so the loop always moves on.
    if (step == 0) step = 1;
    units += step == 4 ? 2 : 1;
    p += step;
    left -= step;
  }
  return units;
}

std::string stringField(std::string_view name, const Body& body, const Pattern& pattern,
                        std::optional<Bounds> length) {
  const core::JSON* value = member(name, body);
  const std::string* text = value ? value->asString() : nullptr;
  if (!text) throw Invalid();
  if (pattern && !pattern(*text)) throw Invalid();
  if (length) {
    const auto units = static_cast<std::int64_t>(utf16Length(*text));
    if (units < length->min || units > length->max) throw Invalid();
  }
  return *text;
}

std::string choiceField(std::string_view name, const std::vector<std::string_view>& allowed,
                        std::optional<std::string_view> fallback, const Body& body) {
  const core::JSON* value = member(name, body);
  if (!value) {
    if (fallback) return std::string(*fallback);
    throw Invalid();
  }
  const std::string* text = value->asString();
  if (!text) throw Invalid();
  for (auto word : allowed) {
    if (word == *text) return *text;
  }
  throw Invalid();
}

std::int64_t intField(std::string_view name, std::optional<Bounds> bounds,
                      std::optional<std::int64_t> fallback, const Body& body) {
  const core::JSON* value = member(name, body);
  if (!value) {
    if (fallback) return *fallback;
    throw Invalid();
  }
  const auto number = value->asInt();
  if (!number) throw Invalid();
  if (bounds && (*number < bounds->min || *number > bounds->max)) throw Invalid();
  return *number;
}

std::optional<bool> boolField(std::string_view name, const Body& body) {
  const core::JSON* value = member(name, body);
  if (!value) return std::nullopt;
  const auto flag = value->asBool();
  if (!flag) throw Invalid();
  return flag;
}

std::optional<std::string> optionalStringField(std::string_view name, const Body& body) {
  const core::JSON* value = member(name, body);
  if (!value) return std::nullopt;
  const std::string* text = value->asString();
  if (!text) throw Invalid();
  return *text;
}

Body objectField(std::string_view name, const Body& body) {
  const core::JSON* value = member(name, body);
  if (!value) return {};
  const Body* object = value->asObject();
  if (!object) throw Invalid();
  return *object;
}

std::vector<core::JSON> iceServers(std::string_view name, const Body& body) {
  const core::JSON* value = member(name, body);
  if (!value) return {};
  const auto* entries = value->asArray();
  if (!entries || entries->size() > maxIceServers) throw Invalid();
  std::vector<core::JSON> servers;
  for (const auto& entry : *entries) servers.push_back(iceServer(entry));
  return servers;
}

core::JSON iceServer(const core::JSON& entry) {
  const Body* object = entry.asObject();
  if (!object) throw Invalid();
  const core::JSON* urls = member("urls", *object);
  if (!urls) throw Invalid();
  if (const std::string* one = urls->asString()) {
    if (!withinLength(*one, maxIceText)) throw Invalid();
  } else if (const auto* many = urls->asArray()) {
    if (many->size() > maxIceUrls) throw Invalid();
    for (const auto& url : *many) {
      const std::string* text = url.asString();
      if (!text || !withinLength(*text, maxIceText)) throw Invalid();
    }
  } else {
    throw Invalid();
  }
  core::JSON server{{"urls", *urls}};
  for (std::string_view key : {"username", "credential"}) {
    if (auto text = optionalStringField(key, *object)) {
      if (!withinLength(*text, maxIceText)) throw Invalid();
      server.set(std::string(key), *text);
    }
  }
  return server;
}

std::int64_t queryInt(const std::optional<std::string>& value) {
  std::string_view text = value ? std::string_view(*value) : std::string_view();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return 0;
  // The number reader takes no "+", which a plain number may carry.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') throw Invalid();
  }
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) throw Invalid();
  // Range first: converting a double outside int64 is undefined.
  if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
      number >= 9223372036854775808.0) {
    throw Invalid();
  }
  return static_cast<std::int64_t>(number);
}

}  // namespace kelvane::host::controller
