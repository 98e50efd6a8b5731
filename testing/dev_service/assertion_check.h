#pragma once

// The service's check of a host's signed assertion (a compact EdDSA JSON Web
// Token): signature by the key the host registered, audience, subject and a
// lifetime inside the contract's bound. Replays are the caller's to refuse,
// by the returned jti.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::testing {

struct AssertionClaims {
  std::string subject;
  std::string jti;
  std::int64_t expires = 0;  // seconds since 1970
};

// The claims when the assertion is sound at nowSeconds; none otherwise.
// publicKey is the host's base64url Ed25519 public key.
std::optional<AssertionClaims> checkAssertion(std::string_view assertion, std::string_view audience,
                                              std::string_view subject, std::string_view publicKey,
                                              std::int64_t nowSeconds);

// The "sub" claim read without any check, to find whose key to verify with.
std::optional<std::string> assertionSubject(std::string_view assertion);

}  // namespace kelvane::testing
