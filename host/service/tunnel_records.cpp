/*
 * Models the long-poll tunnel's records and how the client accepts them. TunnelPoll::accept parses
 * a poll answer, reads each request with TunnelRequest::fromJSON and keeps those that pass
 * isValid. Handlers answer through TunnelResponse's bytes and json builders. tunnelSigningInput
 * builds the text the service signs for a request, so both sides must join the same fields in the
 * same order. Reading throws core::DecodeError, and accept turns any core::Error into a refusal of
 * the whole answer.
 */
#include "host/service/tunnel_records.h"

#include <algorithm>
#include <array>

#include "core/base64url.h"
#include "core/hex.h"
#include "core/json_fields.h"
#include "host/foundation/crypto.h"
#include "host/service/service_contract.h"

namespace kelvane::host::service {

namespace {
constexpr std::size_t maxPathBytes = 2048;
constexpr std::size_t maxHeaderValueCharacters = 8192;

// '%' is allowed so that escapes pass as text; a space, '#' and '+' are not in the set and fail
// the path.
bool isPathCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '/' || c == '.' || c == '?' || c == '=' || c == '&' || c == '%';
}

// One to 64 characters, each an ASCII letter, digit or hyphen; an underscore or dot fails.
bool isHeaderName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Only 'A' to 'Z' change; other bytes, including those of multi-byte characters, are copied as
// they are.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A view over the same memory, so it is valid only while `text` is.
std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

namespace fields = core::fields;

// Names keep their case as received; a value that is not a string spoils the whole record.
std::map<std::string, std::string> readHeaders(const core::JSON& record) {
  const auto* members = fields::required(record, "headers").asObject();
  if (members == nullptr) throw core::DecodeError("\"headers\" is not an object.");
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : *members) {
    const auto* text = value.asString();
    if (text == nullptr) throw core::DecodeError("A header value is not a string.");
    out.emplace(name, *text);
  }
  return out;
}
}  // namespace

// Checks only id, method, path and headers; body and deadline pass whatever they hold.
bool TunnelRequest::isValid() const {
  if (!checks::isIdWord(id)) return false;
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") return false;
  if (path.size() > maxPathBytes) return false;
  if (!path.starts_with("/v1/") || !std::all_of(path.begin(), path.end(), isPathCharacter))
    return false;
  // A literal match, in the query too, so "%2e%2e" passes while "?f=..x" fails.
  if (path.find("..") != std::string::npos) return false;
  for (const auto& [name, value] : headers) {
    if (!isHeaderName(name)) return false;
    // Cheap bound first: a value never has more characters than bytes.
    if (value.size() > maxHeaderValueCharacters &&
        checks::characterCount(value) > maxHeaderValueCharacters) {
      return false;
    }
  }
  return true;
}

// A linear scan that lower-cases each stored name but compares `name` as given, so a query with
// upper-case letters never matches.
std::optional<std::string> TunnelRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (asciiLower(key) == name) return value;
  }
  return std::nullopt;
}

TunnelResponse TunnelResponse::bytes(std::int64_t status, std::span<const std::uint8_t> data,
                                     std::string_view type) {
  TunnelResponse out;
  out.status = status;
  // The content type is the only header set.
  out.headers.emplace("content-type", std::string(type));
  // Empty data gives a present, empty body, not an absent one.
  out.body = core::Base64::encode(data);
  return out;
}

TunnelResponse TunnelResponse::json(std::int64_t status, const std::optional<core::JSON>& value) {
  // Empty headers and an absent body, so no content-type is sent.
  if (!value) return TunnelResponse{status, {}, std::nullopt};
  return bytes(status, value->encoded(), "application/json");
}

core::JSON TunnelResponse::toJSON() const {
  return {{"status", status}, {"headers", core::JSON(headers)}, {"body", core::JSON(body)}};
}

TunnelResponse TunnelResponse::fromJSON(const core::JSON& value) {
  fields::object(value, "The tunnel answer");
  return {fields::requiredInt(value, "status"), readHeaders(value),
          fields::optionalString(value, "body")};
}

TunnelRequest TunnelRequest::fromJSON(const core::JSON& value) {
  fields::object(value, "The tunnelled request");
  // The initializer follows the member order: id, method, path, headers, body, deadline.
  return {fields::requiredString(value, "id"),   fields::requiredString(value, "method"),
          fields::requiredString(value, "path"), readHeaders(value),
          fields::optionalString(value, "body"), fields::requiredString(value, "deadline")};
}

core::JSON TunnelRequest::toJSON() const {
  core::JSON out{{"id", id},
                 {"method", method},
                 {"path", path},
                 {"headers", core::JSON(headers)},
                 {"deadline", deadline}};
  if (body) out.set("body", *body);
  return out;
}

TunnelPoll TunnelPoll::fromJSON(const core::JSON& value) {
  fields::object(value, "The poll answer");
  // A missing "requests" key throws; a value that is not a list throws here.
  const auto* list = fields::required(value, "requests").asArray();
  if (list == nullptr) throw core::DecodeError("\"requests\" is not a list.");
  TunnelPoll poll;
  poll.requests.reserve(list->size());
  for (const auto& item : *list) poll.requests.push_back(TunnelRequest::fromJSON(item));
  return poll;
}

core::JSON TunnelPoll::toJSON() const {
  core::JSON::Array list;
  for (const auto& request : requests) list.push_back(request.toJSON());
  return {{"requests", core::JSON(std::move(list))}};
}

std::optional<std::vector<TunnelRequest>> TunnelPoll::accept(std::string_view body) {
  TunnelPoll poll;
  try {
    poll = fromJSON(core::JSON::parse(body));
  } catch (const core::Error&) {
    return std::nullopt;
  }
  // The limit counts every request read, including those that will fail their check below.
  if (poll.requests.size() > StudioHostContract::tunnelMaxRequestsPerPoll) return std::nullopt;
  std::vector<TunnelRequest> accepted;
  for (auto& request : poll.requests) {
    // Invalid requests are dropped one by one; the rest keep their order.
    if (request.isValid()) accepted.push_back(std::move(request));
  }
  return accepted;
}

TunnelResponse TunnelResponse::bytes(std::int64_t status, std::string_view data,
                                     std::string_view type) {
  return bytes(status, asBytes(data), type);
}

std::string StudioHostContract::tunnelSigningInput(const TunnelRequest& request) {
  // The digest covers the body text as received, so an absent body and an empty one give the same
  // input.
  const auto digest =
      foundation::sha256(request.body ? std::string_view(*request.body) : std::string_view());
  std::string out;
  // Two hex digits per digest byte and one newline after each of the first five lines.
  out.reserve(tunnelSigningTag.size() + request.id.size() + request.method.size() +
              request.path.size() + request.deadline.size() + 2 * digest.size() + 5);
  out.append(tunnelSigningTag).push_back('\n');
  out.append(request.id).push_back('\n');
  out.append(request.method).push_back('\n');
  out.append(request.path).push_back('\n');
  out.append(request.deadline).push_back('\n');
  out.append(core::hexString(digest));
  return out;
}

std::string StudioHostContract::hostProfileId(std::string_view hostId) {
  return "host_" + std::string(hostId);
}

}  // namespace kelvane::host::service
