/*
 * Runs the DTLS-SRTP side of a connection. It makes a self-signed certificate, runs a DTLS 1.2
 * session over memory BIOs whose datagrams leave through the caller's send function, and builds
 * libsrtp sessions from the keys the handshake exports. receive writes incoming datagrams into the
 * read BIO and then runs the handshake or reads records; flush cuts what OpenSSL wrote into
 * datagrams of at most kMtu. The peer certificate passes only if its digest matches the
 * fingerprint given at construction, checked in the verify callback and again after the handshake.
 * Once Connected, keys() holds the local and remote key-then-salt blobs, one per SrtpSession
 * direction.
 */
#include "dtls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <srtp2/srtp.h>
#include <strings.h>

#include <cstdio>

namespace kelvane::vistrel::webrtc {
namespace {

// Largest datagram that flush builds from whole records, and the link MTU given to OpenSSL for
// sizing handshake fragments.
constexpr int kMtu = 1200;

// Upper-case hex pairs with a colon before every pair but the first, e.g. {0xAB, 0x01} gives
// "AB:01"; the 4-byte buffer holds a colon, two digits and the terminator.
std::string hexPairs(const unsigned char* d, unsigned len) {
  std::string out;
  char buf[4];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, i ? ":%02X" : "%02X", d[i]);
    out += buf;
  }
  return out;
}

// The match is exact and case-sensitive, so any other spelling yields nullptr and, through
// fingerprintOf, an empty fingerprint.
const EVP_MD* digestNamed(const std::string& alg) {
  if (alg == "sha-256") return EVP_sha256();
  if (alg == "sha-384") return EVP_sha384();
  if (alg == "sha-512") return EVP_sha512();
  if (alg == "sha-1") return EVP_sha1();
  return nullptr;
}

// Takes the oldest queued OpenSSL error as text, then clears the thread's queue so a later failure
// does not report a stale entry.
std::string openSslError() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The preverify result is ignored: certificates above the leaf are accepted as is, and the leaf is
// decided by verifyPeer alone. The session is found through the SSL's app data, which the
// DtlsSession constructor sets.
int verifyCallback(int /*preverify*/, X509_STORE_CTX* store) {
  // Self-signed leaves are expected: only the fingerprint decides.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsSession*>(SSL_get_app_data(ssl));
  return self && self->verifyPeer(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
}

// The first retransmission after 100 ms rather than a second, doubling after.
unsigned int retransmitTimer(SSL*, unsigned int previousUs) {
  // Waits run 100, 200, 400 and so on up to 3200 ms; from 3.2 s onwards every next wait is 6.4 s.
  if (previousUs == 0) return 100'000;
  return previousUs >= 3'200'000 ? 6'400'000 : previousUs * 2;
}

}  // namespace

// Generates under the lock, so concurrent first callers share one certificate; a null result is
// stored as null and retried on the next call.
std::shared_ptr<const Certificate> CertificateCache::get() {
  std::lock_guard lock(mu_);
  if (!cert_) cert_ = generate_();
  return cert_;
}

// Builds a version 3 certificate (the field is zero-based) with a fresh P-256 key, signs it with
// that key and records its SHA-256 fingerprint. A failure to create the key or sign returns null.
std::shared_ptr<const Certificate> Certificate::generate() {
  std::shared_ptr<Certificate> c(new Certificate);
  c->key_ = EVP_EC_gen("P-256");
  c->x509_ = X509_new();
  if (!c->key_ || !c->x509_) return nullptr;
  X509_set_version(c->x509_, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 64-bit serial a positive ASN.1 integer.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c->x509_));
  BN_free(bn);
  // Valid from one day before now until 30 days after now.
  X509_gmtime_adj(X509_getm_notBefore(c->x509_), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c->x509_), 30L * 86400);
  X509_set_pubkey(c->x509_, c->key_);
  X509_NAME* name = X509_get_subject_name(c->x509_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vistrel"), -1, -1, 0);
  // Issuer equals subject: the certificate is self-signed.
  X509_set_issuer_name(c->x509_, name);
  if (!X509_sign(c->x509_, c->key_, EVP_sha256())) return nullptr;
  c->fingerprint_ = fingerprintOf(c->x509_, "sha-256");
  return c;
}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

// Empty when the digest name is unknown, the certificate is null or hashing fails; verifyPeer
// treats empty as a mismatch.
std::string fingerprintOf(X509* cert, const std::string& algorithm) {
  const EVP_MD* md = digestNamed(algorithm);
  if (!md || !cert) return {};
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!X509_digest(cert, md, d, &len)) return {};
  return hexPairs(d, len);
}

// Sets up a context limited to DTLS 1.2 with this certificate, ECDSA suites, a required peer
// certificate and two SRTP profiles, then one SSL bound to this session. On a setup failure the
// session is Failed and ssl_ stays null, so start, receive and onTimer then do nothing.
DtlsSession::DtlsSession(std::shared_ptr<const Certificate> cert, bool client,
                         std::string fingerprintAlg, std::string fingerprint,
                         std::function<void(std::span<const uint8_t>)> send)
    : cert_(std::move(cert)),
      client_(client),
      fpAlg_(std::move(fingerprintAlg)),
      fp_(std::move(fingerprint)),
      send_(std::move(send)) {
  ctx_ = SSL_CTX_new(DTLS_method());
  if (!ctx_) {
    fail(openSslError());
    return;
  }
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx_, cert_->x509());
  SSL_CTX_use_PrivateKey(ctx_, cert_->key());
  SSL_CTX_set_cipher_list(ctx_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA");
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyCallback);
  // Returns 0 on success, unlike its neighbours.
  if (SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
    fail("no SRTP profiles");
    return;
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_app_data(ssl_, this);
  // Memory BIOs keep OpenSSL off any socket: receive fills the read BIO and flush drains the write
  // BIO into send_.
  SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  // No socket exists to query, so the fixed kMtu is used instead.
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl_, kMtu);
  DTLS_set_timer_cb(ssl_, retransmitTimer);
  if (client_)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
}

DtlsSession::~DtlsSession() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

// Case-insensitive, so a lower-case SDP fingerprint still matches the upper-case form
// fingerprintOf produces.
bool DtlsSession::verifyPeer(X509* cert) const {
  const std::string got = fingerprintOf(cert, fpAlg_);
  return !got.empty() && strcasecmp(got.c_str(), fp_.c_str()) == 0;
}

// Only the client has a first flight to send; the server just marks itself started and waits for
// the ClientHello through receive.
void DtlsSession::start() {
  if (!ssl_ || started_) return;
  started_ = true;
  if (client_) drive();
}

// A datagram also marks the session started, which onTimer needs on the server side. During the
// handshake it drives the handshake; afterwards it drains records so that alerts and close_notify
// take effect.
void DtlsSession::receive(std::span<const uint8_t> d) {
  if (!ssl_ || state_ == State::Failed || state_ == State::Closed) return;
  started_ = true;
  BIO_write(SSL_get_rbio(ssl_), d.data(), static_cast<int>(d.size()));
  if (state_ == State::Handshaking) {
    drive();
    return;
  }
  unsigned char buf[2048];
  for (;;) {
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) continue;  // no application data is expected; drop it
    const int err = SSL_get_error(ssl_, n);
    // close_notify from the peer closes the session; WANT_READ means the BIO is empty, the normal
    // way out of the loop.
    if (err == SSL_ERROR_ZERO_RETURN) {
      state_ = State::Closed;
    } else if (err != SSL_ERROR_WANT_READ) {
      fail(openSslError());
    }
    break;
  }
  // Sends anything that reading produced, such as an alert.
  flush();
}

// Acts only while Handshaking. DTLSv1_get_timeout gives the time left on the retransmission timer,
// and only when that is zero does handle_timeout resend the last flight. A negative result fails
// the session.
void DtlsSession::onTimer() {
  if (!ssl_ || !started_ || state_ != State::Handshaking) return;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) && tv.tv_sec == 0 && tv.tv_usec == 0) {
    if (DTLSv1_handle_timeout(ssl_) < 0) fail("handshake timed out");
    flush();
  }
}

// close_notify goes out only from Connected; in every case a session that has not failed ends
// Closed, and a failed one keeps its state and reason.
void DtlsSession::close() {
  if (ssl_ && state_ == State::Connected) {
    SSL_shutdown(ssl_);
    flush();
  }
  if (state_ != State::Failed) state_ = State::Closed;
}

// Runs one handshake step. On completion it re-checks the peer certificate, requires an agreed
// SRTP profile and exports keying material with 16-byte keys, and salts of 12 bytes for GCM or 14
// otherwise. WANT_READ and WANT_WRITE only mean it waits for the next datagram or timer.
void DtlsSession::drive() {
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    const bool match = peer && verifyPeer(peer);
    X509_free(peer);
    const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
    if (!match) {
      fail("the certificate does not match the fingerprint");
    } else if (!p) {
      fail("no SRTP profile agreed");
    } else {
      const bool gcm = p->id == SRTP_AEAD_AES_128_GCM;
      const size_t keyLen = 16, saltLen = gcm ? 12 : 14;
      // For GCM, 2 × (16 + 12) = 56 bytes: client key at 0, server key at 16, client salt at 32,
      // server salt at 44. With 14-byte salts it is 60 bytes, and the server salt starts at 46.
      Bytes m(2 * (keyLen + saltLen));
      // The label is passed without its terminating zero, and with no context.
      static const char kLabel[] = "EXTRACTOR-dtls_srtp";
      if (SSL_export_keying_material(ssl_, m.data(), m.size(), kLabel, sizeof kLabel - 1, nullptr,
                                     0, 0) != 1) {
        fail("key export failed");
      } else {
        // client key | server key | client salt | server salt
        auto part = [&](size_t keyAt, size_t saltAt) {
          Bytes k(m.begin() + static_cast<ptrdiff_t>(keyAt),
                  m.begin() + static_cast<ptrdiff_t>(keyAt + keyLen));
          k.insert(k.end(), m.begin() + static_cast<ptrdiff_t>(saltAt),
                   m.begin() + static_cast<ptrdiff_t>(saltAt + saltLen));
          return k;
        };
        Bytes clientKey = part(0, 2 * keyLen), serverKey = part(keyLen, 2 * keyLen + saltLen);
        keys_.profile = gcm ? SrtpProfile::AeadAes128Gcm : SrtpProfile::AesCm128HmacSha1_80;
        // The client sends with the client key and receives with the server's; the server does the
        // reverse.
        keys_.local = client_ ? clientKey : serverKey;
        keys_.remote = client_ ? serverKey : clientKey;
        state_ = State::Connected;
      }
    }
  } else {
    const int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) fail(openSslError());
  }
  flush();
}

// Groups whole DTLS records (13-byte header, length in bytes 11 and 12) into datagrams of at most
// kMtu. Records of 700 and 600 bytes go as two datagrams, since 1300 exceeds 1200. A single record
// over kMtu still goes alone, because at > start fails for a datagram's first record. Bytes after
// the last whole record go out with the final datagram.
void DtlsSession::flush() {
  BIO* w = SSL_get_wbio(ssl_);
  while (BIO_ctrl_pending(w) > 0) {
    Bytes buf(BIO_ctrl_pending(w));
    const int n = BIO_read(w, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    buf.resize(static_cast<size_t>(n));
    // Cut at record boundaries into datagrams of at most one MTU.
    size_t start = 0, at = 0;
    while (at + 13 <= buf.size()) {
      const size_t rec = 13 + (static_cast<size_t>(buf[at + 11]) << 8 | buf[at + 12]);
      if (at + rec > buf.size()) break;
      if (at + rec - start > static_cast<size_t>(kMtu) && at > start) {
        send_(std::span(buf).subspan(start, at - start));
        start = at;
      }
      at += rec;
    }
    if (start < buf.size()) send_(std::span(buf).subspan(start));
  }
}

// Keeps the first reason; later failures do not overwrite it.
void DtlsSession::fail(std::string why) {
  if (state_ == State::Failed) return;
  state_ = State::Failed;
  failure_ = std::move(why);
}

namespace {
// srtp_init runs once per process, from whichever SrtpSession is built first.
std::once_flag srtpInit;
}

// One libsrtp session for RTP and RTCP in one direction, with the same profile for both;
// keyAndSalt is laid out as DtlsSession::keys() gives it. If srtp_create fails, session_ stays
// null and ok() is false.
SrtpSession::SrtpSession(SrtpProfile profile, std::span<const uint8_t> keyAndSalt, bool inbound) {
  std::call_once(srtpInit, [] { srtp_init(); });
  srtp_policy_t policy{};
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  Bytes key(keyAndSalt.begin(), keyAndSalt.end());
  policy.key = key.data();
  // The SSRC wildcard accepts any stream in this direction without listing SSRCs.
  policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  // Replay window of 1024 packets.
  policy.window_size = 1024;
  // Retransmissions reuse their sequence number.
  policy.allow_repeat_tx = 1;
  srtp_t s = nullptr;
  if (srtp_create(&s, &policy) == srtp_err_status_ok) session_ = s;
}

SrtpSession::~SrtpSession() {
  if (session_) srtp_dealloc(static_cast<srtp_t>(session_));
}

// Grows the packet to leave room for the trailer libsrtp appends, then trims it to the length
// srtp_protect reports. On failure the packet is emptied.
bool SrtpSession::protectRtp(Bytes& p) {
  std::lock_guard lock(mu_);
  int len = static_cast<int>(p.size());
  p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
  const bool ok = srtp_protect(static_cast<srtp_t>(session_), p.data(), &len) == srtp_err_status_ok;
  p.resize(ok ? static_cast<size_t>(len) : 0);
  return ok;
}

bool SrtpSession::protectRtcp(Bytes& p) {
  std::lock_guard lock(mu_);
  int len = static_cast<int>(p.size());
  // RTCP needs 4 more bytes than RTP, for the SRTCP index after the payload.
  p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
  const bool ok =
      srtp_protect_rtcp(static_cast<srtp_t>(session_), p.data(), &len) == srtp_err_status_ok;
  p.resize(ok ? static_cast<size_t>(len) : 0);
  return ok;
}

// Works in place. On failure it returns false without resizing; on success it trims to the
// plaintext length.
bool SrtpSession::unprotectRtp(Bytes& p) {
  std::lock_guard lock(mu_);
  int len = static_cast<int>(p.size());
  if (srtp_unprotect(static_cast<srtp_t>(session_), p.data(), &len) != srtp_err_status_ok)
    return false;
  p.resize(static_cast<size_t>(len));
  return true;
}

bool SrtpSession::unprotectRtcp(Bytes& p) {
  std::lock_guard lock(mu_);
  int len = static_cast<int>(p.size());
  if (srtp_unprotect_rtcp(static_cast<srtp_t>(session_), p.data(), &len) != srtp_err_status_ok)
    return false;
  p.resize(static_cast<size_t>(len));
  return true;
}

}  // namespace kelvane::vistrel::webrtc
