#pragma once

// The records of the long-poll tunnel and the text the service signs for each
// tunnelled request. The development service links this too, so both sides
// build the signing input from one definition.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kelvane::host::service {

namespace StudioHostContract {
// First line of the signing input; names the signing scheme and its version.
inline constexpr std::string_view tunnelSigningTag = "kelvane-tunnel-hmac-sha256-v1";
}  // namespace StudioHostContract

struct TunnelRequest {
  std::string id;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // base64 text as received
  std::string deadline;

  // The acceptance check of a polled request.
  bool isValid() const;
  // The value of a header whose lower-cased name equals `name` (give it in lower case).
  std::optional<std::string> header(std::string_view name) const;

  // Reading throws core::DecodeError (missing key, value of another type).
  static TunnelRequest fromJSON(const core::JSON& value);
  // "body" only when present.
  core::JSON toJSON() const;

  friend bool operator==(const TunnelRequest&, const TunnelRequest&) = default;
};

struct TunnelPoll {
  std::vector<TunnelRequest> requests;

  // One request that does not read spoils the whole poll.
  static TunnelPoll fromJSON(const core::JSON& value);
  core::JSON toJSON() const;

  // A poll answer's body as the client accepts it: absent when the answer is
  // refused as a whole (not JSON, not a poll, more than 16 requests);
  // otherwise the requests that pass their check, in order.
  static std::optional<std::vector<TunnelRequest>> accept(std::string_view body);
};

struct TunnelResponse {
  std::int64_t status = 0;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // base64 text

  // An answer whose body is `data` with the given content type.
  static TunnelResponse bytes(std::int64_t status, std::span<const std::uint8_t> data,
                              std::string_view type);
  static TunnelResponse bytes(std::int64_t status, std::string_view data, std::string_view type);
  // An answer with a JSON body (compact, sorted keys); no headers and no body
  // when the value is absent.
  static TunnelResponse json(std::int64_t status, const std::optional<core::JSON>& value);

  // All three keys always; "body" null when absent.
  core::JSON toJSON() const;
  static TunnelResponse fromJSON(const core::JSON& value);

  friend bool operator==(const TunnelResponse&, const TunnelResponse&) = default;
};

namespace StudioHostContract {
// Six lines joined by "\n": tag, id, method, path, deadline, and the SHA-256
// (hex) of the body text exactly as received (of no bytes when absent).
std::string tunnelSigningInput(const TunnelRequest& request);
// The operations controller's profile id for a host id.
std::string hostProfileId(std::string_view hostId);
}  // namespace StudioHostContract

}  // namespace kelvane::host::service
