#include "host/service/tunnel_records.h"

#include "host/service/service_contract.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace kelvane::host::service {

namespace {
constexpr std::size_t maxPathBytes = 2048;
constexpr std::size_t maxHeaderValueCharacters = 8192;

bool isPathCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '/' || c == '.' || c == '?' || c == '=' || c == '&' || c == '%';
}

bool isHeaderName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

std::string hexString(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string hexString(std::string_view bytes) { return hexString(asBytes(bytes)); }

bool TunnelRequest::isValid() const {
  if (!checks::isIdWord(id)) return false;
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") return false;
  if (path.size() > maxPathBytes) return false;
  if (!path.starts_with("/v1/") || !std::all_of(path.begin(), path.end(), isPathCharacter)) return false;
  if (path.find("..") != std::string::npos) return false;
  for (const auto& [name, value] : headers) {
    if (!isHeaderName(name)) return false;
    // Cheap bound first: a value never has more characters than bytes.
    if (value.size() > maxHeaderValueCharacters && checks::characterCount(value) > maxHeaderValueCharacters) {
      return false;
    }
  }
  return true;
}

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
  out.headers.emplace("content-type", std::string(type));
  out.body = base64Encode(data);
  return out;
}

TunnelResponse TunnelResponse::bytes(std::int64_t status, std::string_view data, std::string_view type) {
  return bytes(status, asBytes(data), type);
}

std::string StudioHostContract::tunnelSigningInput(const TunnelRequest& request) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data());
  std::string out;
  out.reserve(tunnelSigningTag.size() + request.id.size() + request.method.size() + request.path.size() +
              request.deadline.size() + 2 * digest.size() + 5);
  out.append(tunnelSigningTag).push_back('\n');
  out.append(request.id).push_back('\n');
  out.append(request.method).push_back('\n');
  out.append(request.path).push_back('\n');
  out.append(request.deadline).push_back('\n');
  out.append(hexString(digest));
  return out;
}

std::string StudioHostContract::hostProfileId(std::string_view hostId) { return "host_" + std::string(hostId); }

std::string base64Encode(std::span<const std::uint8_t> data) {
  // Encoded in whole groups of three bytes so no length overflows an int.
  constexpr std::size_t chunk = 3 * 1024 * 1024;
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const auto n = std::min(chunk, data.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        data.data() + at, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace kelvane::host::service
