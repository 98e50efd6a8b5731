/*
 * Implements the contract's helpers: the table pairing each capability with its wire word, the
 * whole-value text checks, a seconds clamp, and each answer record's validity check and JSON
 * reading and writing. The capability table is the single source for both directions of the word
 * mapping and for allCapabilities. Reading checks only shape and types; content is checked
 * separately by isValid.
 */
#include "host/service/service_contract.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <memory>

#include "core/json_fields.h"
#include "core/utf8.h"

namespace kelvane::host::service {

namespace {
// The order of entries here is the order allCapabilities returns.
constexpr std::array<std::pair<StudioHostCapability, std::string_view>, 7> capabilityWords{{
    {StudioHostCapability::templates, "templates"},
    {StudioHostCapability::places, "places"},
    {StudioHostCapability::streamRtc, "stream_rtc"},
    {StudioHostCapability::streamHd, "stream_hd"},
    {StudioHostCapability::rtcGather, "rtc_gather"},
    {StudioHostCapability::windowCapture, "window_capture"},
    {StudioHostCapability::windows, "windows"},
}};

// ASCII only, unlike std::isalnum, which depends on the locale and is undefined for negative char
// values.
bool isAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

std::string_view rawValue(StudioHostCapability capability) {
  for (const auto& [value, word] : capabilityWords) {
    if (value == capability) return word;
  }
  // An enum value missing from the table yields an empty word.
  return {};
}

std::optional<StudioHostCapability> capabilityFromRawValue(std::string_view word) {
  for (const auto& [value, known] : capabilityWords) {
    if (known == word) return value;
  }
  return std::nullopt;
}

const std::vector<StudioHostCapability>& allCapabilities() {
  // Built once, on first call, from the table; the function-local static is initialized
  // thread-safely.
  static const std::vector<StudioHostCapability> all = [] {
    std::vector<StudioHostCapability> out;
    for (const auto& entry : capabilityWords) out.push_back(entry.first);
    return out;
  }();
  return all;
}

namespace checks {

bool isIdWord(std::string_view text, std::size_t min, std::size_t max) {
  // Length is counted in bytes here, not characters; any non-ASCII byte fails the character test.
  if (text.size() < min || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '_' || c == '-'; });
}

bool isDigits(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // The cast keeps bytes 0x80 and above from reading as negative and being counted as control
    // characters.
    return byte < 0x20 || byte == 0x7f;
  });
}

std::size_t characterCount(std::string_view utf8) { return core::characterCount(utf8); }

bool hasUrlScheme(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  // A relative reference parses but has no scheme, so it fails; text that does not parse fails
  // too.
  return parsed.has_value() && parsed->has_scheme();
}

std::string_view leadingCharacters(std::string_view utf8, std::size_t count) {
  return core::leadingCharacters(utf8, count);
}

}  // namespace checks

std::chrono::seconds saturatedSeconds(std::int64_t seconds) {
  // Using 366-day years makes the bound at least a hundred calendar years: 3,162,240,000 seconds.
  constexpr std::int64_t hundredYears = 100LL * 366 * 24 * 3600;
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, hundredYears));
}

bool PairStartOutput::isValid() const {
  // Only the id, the URL's scheme and a positive interval are checked here.
  return checks::isIdWord(pairingId) && checks::hasUrlScheme(verificationUrl) && interval > 0;
}

bool PairClaimOutput::isValid() const {
  if (!checks::isIdWord(hostId)) return false;
  const auto length = checks::characterCount(controlToken);
  // Token length is counted in user-perceived characters, not bytes.
  if (length < 32 || length > 128) return false;
  return checks::isDigits(robloxUserId, 1, 20);
}

bool TokenOutput::isValid() const {
  // The token goes into every later request's authorization header.
  return checks::characterCount(access_token) >= 32 && !checks::hasControlCharacter(access_token) &&
         token_type == "Bearer" && expires_in > 0;
}

bool HelloOutput::isValid() const {
  // A missing inputOrigins passes; a present list passes with up to 8 entries.
  return protocol > 0 && (!inputOrigins || inputOrigins->size() <= 8);
}

namespace fields = core::fields;

PairStartOutput PairStartOutput::fromJSON(const core::JSON& value) {
  fields::object(value, "The pairing answer");
  return {fields::requiredString(value, "pairingId"), fields::requiredString(value, "userCode"),
          fields::requiredString(value, "verificationUrl"),
          fields::requiredString(value, "expiresAt"), fields::requiredInt(value, "interval")};
}

core::JSON PairStartOutput::toJSON() const {
  return {{"pairingId", pairingId},
          {"userCode", userCode},
          {"verificationUrl", verificationUrl},
          {"expiresAt", expiresAt},
          {"interval", interval}};
}

PairClaimOutput PairClaimOutput::fromJSON(const core::JSON& value) {
  fields::object(value, "The claim answer");
  return {fields::requiredString(value, "hostId"), fields::requiredString(value, "controlToken"),
          fields::requiredString(value, "robloxUserId")};
}

core::JSON PairClaimOutput::toJSON() const {
  return {{"hostId", hostId}, {"controlToken", controlToken}, {"robloxUserId", robloxUserId}};
}

TokenOutput TokenOutput::fromJSON(const core::JSON& value) {
  fields::object(value, "The token answer");
  return {fields::requiredString(value, "access_token"),
          fields::requiredString(value, "token_type"), fields::requiredInt(value, "expires_in")};
}

core::JSON TokenOutput::toJSON() const {
  return {{"access_token", access_token}, {"token_type", token_type}, {"expires_in", expires_in}};
}

HelloOutput HelloOutput::fromJSON(const core::JSON& value) {
  fields::object(value, "The hello answer");
  HelloOutput out;
  out.hostId = fields::requiredString(value, "hostId");
  out.protocol = fields::requiredInt(value, "protocol");
  // A present value must be a list of strings; one wrong element fails the whole answer rather
  // than being skipped.
  if (const auto* origins = fields::optional(value, "inputOrigins")) {
    const auto* list = origins->asArray();
    if (list == nullptr) throw core::DecodeError("\"inputOrigins\" is not a list.");
    std::vector<std::string> texts;
    for (const auto& origin : *list) {
      const auto* text = origin.asString();
      if (text == nullptr)
        throw core::DecodeError("\"inputOrigins\" holds a value that is not a string.");
      texts.push_back(*text);
    }
    out.inputOrigins = std::move(texts);
  }
  if (const auto* account = fields::optional(value, "account"))
    out.account = core::HelloAccount::fromJSON(*account);
  return out;
}

core::JSON HelloOutput::toJSON() const {
  core::JSON out{{"hostId", hostId}, {"protocol", protocol}};
  // Optional fields are written only when set, so reading the result back leaves them empty again.
  if (inputOrigins) out.set("inputOrigins", core::JSON(*inputOrigins));
  if (account) out.set("account", account->toJSON());
  return out;
}

}  // namespace kelvane::host::service
