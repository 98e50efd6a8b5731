#include "host/foundation/control_request.h"

#include <array>
#include <boost/url/parse.hpp>
#include <utility>

#include "core/unicode_trim.h"
#include "core/utf8.h"

namespace kelvane::host::foundation {

namespace {

constexpr std::array<std::pair<ControlError::Code, std::string_view>, 8> codeWords{{
    {ControlError::Code::badRequest, "bad_request"},
    {ControlError::Code::unauthorized, "unauthorized"},
    {ControlError::Code::alreadyPaired, "already_paired"},
    {ControlError::Code::alreadyPairing, "already_pairing"},
    {ControlError::Code::notPairing, "not_pairing"},
    {ControlError::Code::notPaired, "not_paired"},
    {ControlError::Code::unavailable, "unavailable"},
    {ControlError::Code::internalError, "internal"},
}};

// A present string member of at most `maxUnits` UTF-16 code units; null and
// other types count as present and wrong.
enum class Member { absent, bad, ok };
Member stringMember(const core::JSON& object, std::string_view key, std::size_t maxUnits,
                    std::string* out) {
  const core::JSON* value = object[key];
  if (value == nullptr) return Member::absent;
  const std::string* text = value->asString();
  if (text == nullptr || core::utf16Length(*text) > maxUnits) return Member::bad;
  *out = *text;
  return Member::ok;
}

bool isServiceAddress(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return false;
  const auto scheme = url->scheme();
  return (scheme == "http" || scheme == "https") && url->has_authority() &&
         !url->encoded_host().empty();
}

}  // namespace

std::optional<ControlRequest> ControlRequest::from(const core::JSON& json) {
  if (!json.isObject()) return std::nullopt;
  const core::JSON* id = json["id"];
  const core::JSON* op = json["op"];
  if (id == nullptr || !id->asInt() || op == nullptr || op->asString() == nullptr)
    return std::nullopt;
  ControlRequest request;
  request.id = *id->asInt();
  const std::string& word = *op->asString();
  if (word == "hello") {
    std::string token;
    std::string client;
    if (stringMember(json, "token", 128, &token) != Member::ok) return std::nullopt;
    if (stringMember(json, "client", 64, &client) != Member::ok) return std::nullopt;
    request.op = Hello{std::move(token)};
  } else if (word == "pair") {
    Pair pair;
    std::string text;
    switch (stringMember(json, "server", 256, &text)) {
      case Member::bad:
        return std::nullopt;
      case Member::ok:
        if (!isServiceAddress(text)) return std::nullopt;
        pair.server = text;
        break;
      case Member::absent:
        break;
    }
    if (const core::JSON* name = json["name"]) {
      const std::string* raw = name->asString();
      if (raw == nullptr) return std::nullopt;
      const std::string_view trimmed = core::trimWhitespaceAndNewlines(*raw);
      const std::size_t units = core::utf16Length(trimmed);
      if (units < 1 || units > 64) return std::nullopt;
      pair.name = std::string(trimmed);
    }
    request.op = std::move(pair);
  } else if (word == "status") {
    request.op = Status{};
  } else if (word == "watch") {
    request.op = Watch{};
  } else if (word == "cancel_pair") {
    request.op = CancelPair{};
  } else if (word == "unpair") {
    request.op = Unpair{};
  } else if (word == "shutdown") {
    request.op = Shutdown{};
  } else {
    return std::nullopt;
  }
  return request;
}

std::optional<std::variant<ControlRequest, ControlLineRefusal>> readControlLine(
    std::string_view bytes) {
  const std::string text = core::sanitizedUtf8(bytes);
  const std::string_view trimmed = core::trimWhitespace(text);
  if (trimmed.empty()) return std::nullopt;
  const auto json = core::JSON::tryParse(trimmed);
  if (!json || !json->isObject())
    return ControlLineRefusal{std::nullopt, "Each line must be one JSON object"};
  if (auto request = ControlRequest::from(*json)) return *request;
  const core::JSON* id = (*json)["id"];
  return ControlLineRefusal{id != nullptr ? id->asInt() : std::nullopt,
                            "Unknown or malformed request"};
}

ControlError::ControlError(Code code, const std::string& message)
    : Error(std::string(word(code)), message), kind_(code), message_(message) {}

std::string_view ControlError::word(Code code) noexcept {
  for (const auto& [c, w] : codeWords) {
    if (c == code) return w;
  }
  return "internal";
}

std::optional<ControlError::Code> ControlError::codeFromWord(std::string_view text) noexcept {
  for (const auto& [c, w] : codeWords) {
    if (w == text) return c;
  }
  return std::nullopt;
}

}  // namespace kelvane::host::foundation
