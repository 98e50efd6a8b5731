#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "h264.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace kelvane::vistrel::webrtc {

// A self-signed ECDSA P-256 certificate and its SHA-256 fingerprint.
class Certificate {
 public:
  static std::shared_ptr<const Certificate> generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }
  // Upper-case hex pairs joined by ":".
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  Certificate() = default;
  X509* x509_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string fingerprint_;
};

// The certificate every viewer of the process presents, made on first use.
// A failed generation is not kept: the next viewer tries again, so one bad
// moment does not refuse every later offer.
class CertificateCache {
 public:
  using Generate = std::function<std::shared_ptr<const Certificate>()>;
  explicit CertificateCache(Generate generate = Certificate::generate)
      : generate_(std::move(generate)) {}
  // Empty when generation failed.
  std::shared_ptr<const Certificate> get();

 private:
  std::mutex mu_;
  Generate generate_;
  std::shared_ptr<const Certificate> cert_;
};

// Hex fingerprint of a certificate under a digest named as SDP names it
// ("sha-256"); empty for an unknown digest.
std::string fingerprintOf(X509* cert, const std::string& algorithm);

enum class SrtpProfile { AesCm128HmacSha1_80, AeadAes128Gcm };

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::AesCm128HmacSha1_80;
  Bytes local;   // key then salt, for what we send
  Bytes remote;  // key then salt, for what we receive
};

// One DTLS 1.2 association over datagrams we carry ourselves. The peer's
// certificate must match the fingerprint its description announced; a
// mismatch aborts the handshake with an alert.
class DtlsSession {
 public:
  enum class State { Handshaking, Connected, Failed, Closed };

  DtlsSession(std::shared_ptr<const Certificate> cert, bool client, std::string fingerprintAlg,
              std::string fingerprint, std::function<void(std::span<const uint8_t>)> send);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // Sends the first flight as the client; nothing as the server.
  void start();
  // One received datagram that demultiplexed as DTLS.
  void receive(std::span<const uint8_t> datagram);
  // Drives retransmission; call often (every few tens of ms).
  void onTimer();
  // Sends close_notify once connected.
  void close();

  State state() const { return state_; }
  const std::string& failure() const { return failure_; }
  // Valid once Connected.
  const SrtpKeys& keys() const { return keys_; }
  bool verifyPeer(X509* cert) const;

 private:
  void drive();
  void flush();
  void fail(std::string why);

  std::shared_ptr<const Certificate> cert_;
  bool client_;
  std::string fpAlg_, fp_;
  std::function<void(std::span<const uint8_t>)> send_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  State state_ = State::Handshaking;
  bool started_ = false;
  std::string failure_;
  SrtpKeys keys_;
};

// One libsrtp2 session, one direction. Sessions are not thread-safe, so every
// call takes the session's lock.
class SrtpSession {
 public:
  SrtpSession(SrtpProfile profile, std::span<const uint8_t> keyAndSalt, bool inbound);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;
  bool ok() const { return session_ != nullptr; }

  bool protectRtp(Bytes& packet);
  bool protectRtcp(Bytes& packet);
  bool unprotectRtp(Bytes& packet);
  bool unprotectRtcp(Bytes& packet);

 private:
  std::mutex mu_;
  void* session_ = nullptr;
};

}  // namespace kelvane::vistrel::webrtc
