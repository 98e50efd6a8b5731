#include "host/foundation/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace kelvane::host::foundation {
namespace {

[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw CryptoError(what);
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx newMdCtx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fail("Could not allocate a digest context");
  return ctx;
}

std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    fail("SHA-256 failed");
  }
  return out;
}

Sha256Digest hmacSha256(ByteView key, ByteView data) {
  if (key.size() > static_cast<std::size_t>(INT_MAX)) fail("HMAC key too long");
  Sha256Digest out{};
  unsigned int length = 0;
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const std::uint8_t empty = 0;
  const std::uint8_t* keyData = key.size() == 0 ? &empty : key.data();
  if (HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &length) == nullptr ||
      length != out.size()) {
    fail("HMAC-SHA256 failed");
  }
  return out;
}

void randomFill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; fill large buffers in chunks.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, 1u << 20);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      fail("The secure random source failed");
    }
    done += chunk;
  }
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  randomFill(out);
  return out;
}

std::string uuidV4() {
  std::array<std::uint8_t, 16> b{};
  randomFill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0x0F]);
  }
  return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.size() == 0) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  Ed25519Seed seed{};
  randomFill(seed);
  Ed25519PrivateKey key = fromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Ed25519PrivateKey Ed25519PrivateKey::fromSeed(std::span<const std::uint8_t, 32> seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) fail("Could not make an Ed25519 key");
  return Ed25519PrivateKey(ownKey(key));
}

Ed25519Seed Ed25519PrivateKey::seed() const {
  Ed25519Seed out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &length) != 1 || length != out.size()) {
    fail("Could not read the Ed25519 private key");
  }
  return out;
}

Ed25519PublicKey Ed25519PrivateKey::publicKey() const {
  Ed25519PublicKey out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length) != 1 || length != out.size()) {
    fail("Could not read the Ed25519 public key");
  }
  return out;
}

Ed25519Signature Ed25519PrivateKey::sign(ByteView message) const {
  MdCtx ctx = newMdCtx();
  Ed25519Signature out{};
  std::size_t length = out.size();
  // Ed25519 hashes internally: no digest is named and the message goes in one call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 ||
      length != out.size()) {
    fail("Ed25519 signing failed");
  }
  return out;
}

bool ed25519Verify(std::span<const std::uint8_t, 32> publicKey, ByteView message,
                   std::span<const std::uint8_t, 64> signature) {
  EVP_PKEY* raw =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  if (raw == nullptr) {
    ERR_clear_error();
    return false;
  }
  auto key = ownKey(raw);
  MdCtx ctx = newMdCtx();
  const bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace kelvane::host::foundation
