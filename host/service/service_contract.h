#pragma once

// The fixed values and the answer records of the service's HTTPS API, shared by
// the host's service client and by the development service.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon_status.h"
#include "core/json.h"

namespace kelvane::host::service {

namespace StudioHostContract {
inline constexpr std::int64_t protocol = 1;
inline constexpr std::string_view api = "/api/studio-host/v1";
inline constexpr std::string_view platform = "macos";
inline constexpr std::string_view claimAudience = "kelvane:studio-host:claim";
inline constexpr std::string_view tokenAudience = "kelvane:studio-host:token";
inline constexpr std::string_view jwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
inline constexpr std::int64_t assertionMaxSeconds = 300;
inline constexpr std::int64_t tunnelWaitSeconds = 25;
inline constexpr std::int64_t tunnelMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::string_view tunnelSignatureHeader = "x-kelvane-signature";
inline constexpr std::int64_t tunnelMaxDeadlineSeconds = 900;
// A poll answer never carries more requests than this.
inline constexpr std::size_t tunnelMaxRequestsPerPoll = 16;
// Room for one request record's id, path, headers and deadline in a poll answer.
inline constexpr std::size_t tunnelRecordAllowanceBytes = 1024 * 1024;
// The largest poll answer the host reads: the most requests a poll carries,
// each with the largest body (as base64 text) and its record.
inline constexpr std::size_t tunnelPollAnswerMaxBytes =
    tunnelMaxRequestsPerPoll *
    ((static_cast<std::size_t>(tunnelMaxBodyBytes) + 2) / 3 * 4 + tunnelRecordAllowanceBytes);
// The largest answer of any other call.
inline constexpr std::size_t callAnswerMaxBytes = 1024 * 1024;
}  // namespace StudioHostContract

enum class StudioHostCapability {
  templates,
  places,
  streamRtc,
  streamHd,
  rtcGather,
  windowCapture,
  windows
};

std::string_view rawValue(StudioHostCapability capability);
// Exact, case-sensitive match of a capability word.
std::optional<StudioHostCapability> capabilityFromRawValue(std::string_view word);
const std::vector<StudioHostCapability>& allCapabilities();

// Text checks of the contract. Every one tests the whole value: nothing before
// or after (a trailing newline included) passes.
namespace checks {
// "^[A-Za-z0-9_-]{min,max}$" on the whole value.
bool isIdWord(std::string_view text, std::size_t min = 8, std::size_t max = 64);
// Whether any byte is a control character (below 0x20, or 0x7F): such text
// must never reach an HTTP header line.
bool hasControlCharacter(std::string_view text);
// "^[0-9]{min,max}$" on the whole value.
bool isDigits(std::string_view text, std::size_t min, std::size_t max);
// User-perceived characters (extended grapheme clusters) of UTF-8 text.
std::size_t characterCount(std::string_view utf8);
// The text parses as an absolute URL (it has a scheme).
bool hasUrlScheme(std::string_view text);
// The first `count` user-perceived characters of UTF-8 text (all of it when shorter).
std::string_view leadingCharacters(std::string_view utf8, std::size_t count);
}  // namespace checks

// Seconds from the service as a duration, saturated so a huge or negative
// value never overflows later arithmetic on time points: [0, 100 years].
std::chrono::seconds saturatedSeconds(std::int64_t seconds);

struct PairStartOutput {
  std::string pairingId;
  std::string userCode;
  std::string verificationUrl;
  std::string expiresAt;
  std::int64_t interval = 0;

  bool isValid() const;
  // Reading throws core::DecodeError (missing key, value of another type).
  static PairStartOutput fromJSON(const core::JSON& value);
  core::JSON toJSON() const;
  friend bool operator==(const PairStartOutput&, const PairStartOutput&) = default;
};

struct PairClaimOutput {
  std::string hostId;
  std::string controlToken;
  std::string robloxUserId;

  bool isValid() const;
  static PairClaimOutput fromJSON(const core::JSON& value);
  core::JSON toJSON() const;
  friend bool operator==(const PairClaimOutput&, const PairClaimOutput&) = default;
};

struct TokenOutput {
  std::string access_token;
  std::string token_type;
  std::int64_t expires_in = 0;

  // The token answer check.
  bool isValid() const;
  static TokenOutput fromJSON(const core::JSON& value);
  core::JSON toJSON() const;
};

struct HelloOutput {
  std::string hostId;
  std::int64_t protocol = 0;
  std::optional<std::vector<std::string>> inputOrigins;
  std::optional<core::HelloAccount> account;

  // The hello answer check: a positive protocol and at most 8 input origins.
  bool isValid() const;
  // A malformed account fails the whole answer.
  static HelloOutput fromJSON(const core::JSON& value);
  core::JSON toJSON() const;
  friend bool operator==(const HelloOutput&, const HelloOutput&) = default;
};

}  // namespace kelvane::host::service
