#pragma once

// Small wrappers over OpenSSL for the host's identity and request signatures:
// Ed25519 keys and signatures, SHA-256, HMAC-SHA256, secure random bytes,
// random UUIDs and constant-time comparison.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kelvane::host::foundation {

// A read-only view of bytes, from text or from a byte container alike.
class ByteView {
 public:
  ByteView() = default;
  ByteView(std::string_view text)  // NOLINT(google-explicit-constructor)
      : data_(reinterpret_cast<const std::uint8_t*>(text.data())), size_(text.size()) {}
  ByteView(const char* text) : ByteView(std::string_view(text)) {}         // NOLINT
  ByteView(const std::string& text) : ByteView(std::string_view(text)) {}  // NOLINT
  ByteView(std::span<const std::uint8_t> bytes)                            // NOLINT
      : data_(bytes.data()), size_(bytes.size()) {}
  ByteView(const std::vector<std::uint8_t>& bytes)  // NOLINT
      : data_(bytes.data()), size_(bytes.size()) {}
  template <std::size_t N>
  ByteView(const std::array<std::uint8_t, N>& bytes)  // NOLINT
      : data_(bytes.data()), size_(N) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A failure inside the crypto library; the message never holds key material.
class CryptoError : public core::Error {
 public:
  explicit CryptoError(const std::string& what) : core::Error("crypto_failed", what) {}
};

using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

Sha256Digest sha256(ByteView data);
Sha256Digest hmacSha256(ByteView key, ByteView data);

// Bytes from the system's secure random source.
std::vector<std::uint8_t> randomBytes(std::size_t count);
void randomFill(std::span<std::uint8_t> out);

// A fresh random (version 4) UUID: 36 characters, lower-case hexadecimal.
std::string uuidV4();

// Equal length and equal bytes, in time that depends only on the length.
bool constantTimeEqual(ByteView a, ByteView b);

// An Ed25519 signing key (RFC 8032). Copies share the one immutable key.
class Ed25519PrivateKey {
 public:
  static Ed25519PrivateKey generate();
  static Ed25519PrivateKey fromSeed(std::span<const std::uint8_t, 32> seed);

  Ed25519Seed seed() const;
  Ed25519PublicKey publicKey() const;
  Ed25519Signature sign(ByteView message) const;

 private:
  explicit Ed25519PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Whether the signature is a valid Ed25519 signature of the message by the key.
bool ed25519Verify(std::span<const std::uint8_t, 32> publicKey, ByteView message,
                   std::span<const std::uint8_t, 64> signature);

}  // namespace kelvane::host::foundation
