#include "host/service/service_contract.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include "core/utf8.h"

namespace kelvane::host::service {

namespace {
constexpr std::array<std::pair<StudioHostCapability, std::string_view>, 7> capabilityWords{{
    {StudioHostCapability::templates, "templates"},
    {StudioHostCapability::places, "places"},
    {StudioHostCapability::streamRtc, "stream_rtc"},
    {StudioHostCapability::streamHd, "stream_hd"},
    {StudioHostCapability::rtcGather, "rtc_gather"},
    {StudioHostCapability::windowCapture, "window_capture"},
    {StudioHostCapability::windows, "windows"},
}};

bool isAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

std::string_view rawValue(StudioHostCapability capability) {
  for (const auto& [value, word] : capabilityWords) {
    if (value == capability) return word;
  }
  return {};
}

std::optional<StudioHostCapability> capabilityFromRawValue(std::string_view word) {
  for (const auto& [value, known] : capabilityWords) {
    if (known == word) return value;
  }
  return std::nullopt;
}

const std::vector<StudioHostCapability>& allCapabilities() {
  static const std::vector<StudioHostCapability> all = [] {
    std::vector<StudioHostCapability> out;
    for (const auto& entry : capabilityWords) out.push_back(entry.first);
    return out;
  }();
  return all;
}

namespace checks {

bool isIdWord(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return isAsciiAlnum(c) || c == '_' || c == '-'; });
}

bool isDigits(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t characterCount(std::string_view utf8) { return core::characterCount(utf8); }

bool hasUrlScheme(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  return parsed.has_value() && parsed->has_scheme();
}

}  // namespace checks

bool PairStartOutput::isValid() const {
  return checks::isIdWord(pairingId) && checks::hasUrlScheme(verificationUrl) && interval > 0;
}

bool PairClaimOutput::isValid() const {
  if (!checks::isIdWord(hostId)) return false;
  const auto length = checks::characterCount(controlToken);
  if (length < 32 || length > 128) return false;
  return checks::isDigits(robloxUserId, 1, 20);
}

bool TokenOutput::isValid() const {
  return checks::characterCount(access_token) >= 32 && token_type == "Bearer" && expires_in > 0;
}

}  // namespace kelvane::host::service
