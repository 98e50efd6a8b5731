#include "assertion_check.h"

#include <vector>

#include "core/base64url.h"
#include "core/json.h"
#include "host/foundation/crypto.h"
#include "host/service/service_contract.h"

namespace kelvane::testing {
namespace {

using core::JSON;
namespace foundation = host::foundation;

// Allowance for a host clock slightly ahead of ours.
constexpr std::int64_t clockSkewSeconds = 60;

struct Parts {
  std::string_view header, claims, signature;
};

std::optional<Parts> split(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::nullopt;
  return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1),
               token.substr(second + 1)};
}

std::optional<JSON> decodeObject(std::string_view part) {
  auto bytes = core::Base64URL::decode(part);
  if (!bytes) return std::nullopt;
  auto json =
      JSON::tryParse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!json || !json->isObject()) return std::nullopt;
  return json;
}

std::optional<std::string> stringMember(const JSON& object, std::string_view key) {
  const JSON* v = object[key];
  if (!v || !v->asString()) return std::nullopt;
  return *v->asString();
}

std::optional<std::int64_t> intMember(const JSON& object, std::string_view key) {
  const JSON* v = object[key];
  if (!v || !v->isInt()) return std::nullopt;
  return v->asInt();
}

}  // namespace

std::optional<std::string> assertionSubject(std::string_view assertion) {
  auto parts = split(assertion);
  if (!parts) return std::nullopt;
  auto claims = decodeObject(parts->claims);
  if (!claims) return std::nullopt;
  return stringMember(*claims, "sub");
}

std::optional<AssertionClaims> checkAssertion(std::string_view assertion, std::string_view audience,
                                              std::string_view subject, std::string_view publicKey,
                                              std::int64_t nowSeconds) {
  auto parts = split(assertion);
  if (!parts) return std::nullopt;
  auto header = decodeObject(parts->header);
  auto claims = decodeObject(parts->claims);
  auto signature = core::Base64URL::decode(parts->signature);
  auto key = core::Base64URL::decode(publicKey);
  if (!header || !claims || !signature || signature->size() != 64 || !key || key->size() != 32)
    return std::nullopt;
  if (stringMember(*header, "alg") != "EdDSA") return std::nullopt;

  std::string_view signedText =
      assertion.substr(0, parts->header.size() + 1 + parts->claims.size());
  if (!foundation::ed25519Verify(std::span<const std::uint8_t, 32>(key->data(), 32), signedText,
                                 std::span<const std::uint8_t, 64>(signature->data(), 64))) {
    return std::nullopt;
  }

  auto aud = stringMember(*claims, "aud");
  auto sub = stringMember(*claims, "sub");
  auto iss = stringMember(*claims, "iss");
  auto jti = stringMember(*claims, "jti");
  auto iat = intMember(*claims, "iat");
  auto exp = intMember(*claims, "exp");
  if (!aud || *aud != audience || !sub || *sub != subject || !iss || *iss != subject)
    return std::nullopt;
  if (!jti || jti->empty() || !iat || !exp) return std::nullopt;
  // Written so that no sum can overflow whatever the host put in the claims.
  if (*exp <= nowSeconds || *iat > nowSeconds + clockSkewSeconds || *iat >= *exp)
    return std::nullopt;
  if (*iat < *exp - host::service::StudioHostContract::assertionMaxSeconds) return std::nullopt;
  return AssertionClaims{*sub, *jti, *exp};
}

}  // namespace kelvane::testing
