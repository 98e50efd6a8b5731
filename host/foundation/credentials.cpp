#include "host/foundation/credentials.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/base64url.h"

namespace kelvane::host::foundation {
namespace {

// RFC 8410 PKCS#8 prefix of an Ed25519 private key: version 0, algorithm
// 1.3.101.112, an octet string wrapping the 32-byte seed.
constexpr std::array<std::uint8_t, 16> kPkcs8Prefix = {
    0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kBeginMarker = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kEndMarker = "-----END PRIVATE KEY-----";

// Lines split at every line break the key's readers accept: LF, CR, CR LF,
// VT, FF, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  auto cut = [&](std::size_t breakLength) {
    lines.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      cut(2);
    } else if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) {
      cut(1);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(2);
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      cut(3);
    } else {
      ++i;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string prettyMember(std::string_view indent, std::string_view name, const core::JSON& value) {
  std::string out(indent);
  out += core::JSON(name).text();
  out += " : ";
  out += value.text();
  return out;
}

const std::string* stringMember(const core::JSON& json, std::string_view name) {
  const core::JSON* member = json[name];
  return member ? member->asString() : nullptr;
}

}  // namespace

CredentialError CredentialError::notACredentialFile(std::string path) {
  const std::string message = path + " is not a Studio host credential file";
  return CredentialError(Kind::notACredentialFile, "not_a_credential_file", message,
                         std::move(path));
}

CredentialError CredentialError::unreadable(std::string path, int errorNumber) {
  const std::string message =
      "Could not read " + path + ": " + std::generic_category().message(errorNumber);
  return CredentialError(Kind::unreadable, "credentials_unreadable", message, std::move(path));
}

CredentialError CredentialError::keyMismatch() {
  return CredentialError(Kind::keyMismatch, "key_mismatch", "The stored key pair does not match",
                         "");
}

CredentialError CredentialError::badPrivateKey() {
  return CredentialError(Kind::badPrivateKey, "bad_private_key",
                         "The stored private key is not an Ed25519 key", "");
}

Credentials::Credentials(std::string server_, std::string privateKey_, std::string publicKey_,
                         std::optional<Paired> paired_)
    : server(std::move(server_)),
      privateKey(std::move(privateKey_)),
      publicKey(std::move(publicKey_)),
      paired(std::move(paired_)) {}

Credentials Credentials::make(std::string server) {
  const auto key = Ed25519PrivateKey::generate();
  Ed25519Seed seed = key.seed();
  std::string text = pem(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return Credentials(std::move(server), std::move(text), core::Base64URL::encode(key.publicKey()),
                     std::nullopt);
}

std::string Credentials::pem(const Ed25519Seed& seed) {
  std::array<std::uint8_t, 48> der{};
  std::copy(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), der.begin());
  std::copy(seed.begin(), seed.end(), der.begin() + kPkcs8Prefix.size());
  // 48 bytes give exactly one 64-character line without padding.
  std::string text;
  text += kBeginMarker;
  text += '\n';
  text += core::Base64::encode(der);
  text += '\n';
  text += kEndMarker;
  text += '\n';
  OPENSSL_cleanse(der.data(), der.size());
  return text;
}

Ed25519Seed Credentials::rawPrivateKey(std::string_view text) {
  std::string body;
  for (std::string_view line : splitLines(text)) {
    if (line.empty() || line.starts_with("-----")) continue;
    body += line;
  }
  std::optional<core::Bytes> der = core::Base64::decode(body);
  OPENSSL_cleanse(body.data(), body.size());
  const bool ok = der && der->size() == 48 &&
                  std::equal(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), der->begin());
  Ed25519Seed seed{};
  if (ok) std::copy(der->begin() + kPkcs8Prefix.size(), der->end(), seed.begin());
  if (der) OPENSSL_cleanse(der->data(), der->size());
  if (!ok) throw CredentialError::badPrivateKey();
  return seed;
}

Ed25519PrivateKey Credentials::signingKey() const {
  Ed25519Seed seed = rawPrivateKey(privateKey);
  const auto key = Ed25519PrivateKey::fromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (core::Base64URL::encode(key.publicKey()) != publicKey) throw CredentialError::keyMismatch();
  return key;
}

std::string Credentials::assertion(std::string_view audience, std::string_view subject,
                                   std::chrono::system_clock::time_point now) const {
  // duration_cast cuts toward zero, so -0.5 s gives 0.
  const std::int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const core::JSON header{{"alg", "EdDSA"}, {"typ", "JWT"}};
  const core::JSON claims{{"iss", subject},
                          {"sub", subject},
                          {"aud", audience},
                          {"iat", iat},
                          {"exp", iat + assertionLifetimeSeconds},
                          {"jti", uuidV4()}};
  std::string input = core::Base64URL::encode(header.encoded());
  input += '.';
  input += core::Base64URL::encode(claims.encoded());
  const auto signature = signingKey().sign(input);
  input += '.';
  input += core::Base64URL::encode(signature);
  return input;
}

std::string Credentials::fileText() const {
  std::string out = "{\n";
  out += prettyMember("  ", "version", core::JSON(version)) + ",\n";
  out += prettyMember("  ", "server", core::JSON(server)) + ",\n";
  out += prettyMember("  ", "privateKey", core::JSON(privateKey)) + ",\n";
  out += prettyMember("  ", "publicKey", core::JSON(publicKey)) + ",\n";
  if (paired) {
    out += "  \"paired\" : {\n";
    out += prettyMember("    ", "hostId", core::JSON(paired->hostId)) + ",\n";
    out += prettyMember("    ", "controlToken", core::JSON(paired->controlToken)) + ",\n";
    out += prettyMember("    ", "robloxUserId", core::JSON(paired->robloxUserId)) + ",\n";
    out += prettyMember("    ", "pairedAt", core::JSON(paired->pairedAt)) + "\n";
    out += "  }\n";
  } else {
    out += prettyMember("  ", "paired", core::JSON()) + "\n";
  }
  out += "}\n";
  return out;
}

std::optional<Credentials> Credentials::fromJSON(const core::JSON& json) {
  if (!json.isObject()) return std::nullopt;
  const core::JSON* version = json["version"];
  const std::optional<std::int64_t> versionNumber = version ? version->asInt() : std::nullopt;
  const std::string* server = stringMember(json, "server");
  const std::string* privateKey = stringMember(json, "privateKey");
  const std::string* publicKey = stringMember(json, "publicKey");
  if (!versionNumber || !server || !privateKey || !publicKey) return std::nullopt;

  std::optional<Paired> paired;
  if (const core::JSON* record = json["paired"]; record && !record->isNull()) {
    if (!record->isObject()) return std::nullopt;
    const std::string* hostId = stringMember(*record, "hostId");
    const std::string* controlToken = stringMember(*record, "controlToken");
    const std::string* robloxUserId = stringMember(*record, "robloxUserId");
    const std::string* pairedAt = stringMember(*record, "pairedAt");
    if (!hostId || !controlToken || !robloxUserId || !pairedAt) return std::nullopt;
    paired = Paired{*hostId, *controlToken, *robloxUserId, *pairedAt};
  }
  Credentials credentials(*server, *privateKey, *publicKey, std::move(paired));
  credentials.version = *versionNumber;
  return credentials;
}

}  // namespace kelvane::host::foundation
