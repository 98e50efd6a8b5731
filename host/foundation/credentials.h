#pragma once

// The host's identity towards the service: an Ed25519 key pair made on this
// machine for one service origin, the pairing the service returned, and the
// short-lived signed assertions by which the service recognises the host.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "host/foundation/crypto.h"

namespace kelvane::host::foundation {

// The errors of the credential code, each with one sentence for the user.
class CredentialError : public core::Error {
 public:
  enum class Kind { notACredentialFile, keyMismatch, badPrivateKey, unreadable };

  static CredentialError notACredentialFile(std::string path);
  // The file exists but could not be opened or read; names the system's reason.
  static CredentialError unreadable(std::string path, int errorNumber);
  static CredentialError keyMismatch();
  static CredentialError badPrivateKey();

  Kind kind() const { return kind_; }
  // The file's path, for notACredentialFile and unreadable; empty otherwise.
  const std::string& path() const { return path_; }

  friend bool operator==(const CredentialError& a, const CredentialError& b) {
    return a.kind_ == b.kind_ && a.path_ == b.path_;
  }

 private:
  CredentialError(Kind kind, std::string code, const std::string& message, std::string path)
      : core::Error(std::move(code), message), kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::string path_;
};

struct Credentials {
  struct Paired {
    std::string hostId;
    // The pairing's HMAC key for tunnelled requests; not the local control token.
    std::string controlToken;
    std::string robloxUserId;
    // ISO-8601 UTC with milliseconds.
    std::string pairedAt;
    bool operator==(const Paired&) const = default;
  };

  // How long an assertion stays valid.
  static constexpr std::int64_t assertionLifetimeSeconds = 120;

  std::int64_t version = 1;
  std::string server;
  // The 48-byte PKCS#8 form of the Ed25519 seed as PEM text (119 characters).
  std::string privateKey;
  // The raw public key as unpadded base64url (43 characters).
  std::string publicKey;
  std::optional<Paired> paired;

  Credentials(std::string server, std::string privateKey, std::string publicKey,
              std::optional<Paired> paired);

  // Fresh credentials for a server origin, not paired.
  static Credentials make(std::string server);

  // The stored key, checked against the public key. Throws CredentialError
  // (badPrivateKey or keyMismatch).
  Ed25519PrivateKey signingKey() const;

  // A compact JSON Web Token (EdDSA) for the audience and subject, valid for
  // 120 s from now. Throws the errors of signingKey() and of signing.
  std::string assertion(std::string_view audience, std::string_view subject,
                        std::chrono::system_clock::time_point now) const;

  // The credential file's text: pretty-printed, "/" unescaped, "paired"
  // always written (null when not paired).
  std::string fileText() const;
  // Reads a credential file's JSON; absent when a required member is missing
  // or of the wrong type.
  static std::optional<Credentials> fromJSON(const core::JSON& json);

  // The PEM text of a seed and the seed of a PEM text (throws badPrivateKey).
  static std::string pem(const Ed25519Seed& seed);
  static Ed25519Seed rawPrivateKey(std::string_view pem);

  bool operator==(const Credentials&) const = default;
};

}  // namespace kelvane::host::foundation
