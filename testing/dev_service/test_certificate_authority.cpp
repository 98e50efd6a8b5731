/*
 * Builds a certificate authority and server certificates in memory with OpenSSL and hands them out
 * as PEM text. The constructor makes a P-256 key and a self-signed certificate marked as a CA,
 * keeps both in Keys, and caches the certificate's PEM. Each issue call makes a fresh key and
 * certificate, takes the issuer name and authority key identifier from the CA certificate, and
 * signs it with the CA key. makeCertificate fills the fields both kinds share; each caller adds
 * its own extensions before signing, since the signature covers them. Any failed OpenSSL step
 * throws CertificateError through check.
 */
#include "test_certificate_authority.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace kelvane::testing {
namespace {

// Deleters for unique_ptr, so each OpenSSL object is freed on every path, including when check
// throws partway through.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// OpenSSL's error queue is never read; any failure becomes the same CertificateError.
void check(bool ok) {
  if (!ok) throw CertificateError();
}

Pkey newKey() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr);
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Links issuer and subject so that "hash" can read the subject's public key and "keyid:always"
  // can read the issuer's key identifier; no config database is involved.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr);
  check(X509_add_ext(cert, ext.get(), -1) == 1);
}

// An unsigned certificate for key, named commonName, issued by issuerCert (null: itself).
Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuerCert) {
  Cert cert(X509_new());
  check(cert != nullptr);
  // Version value 2 means X.509 v3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1);
  // Sixteen random bytes, 128 bits, so serials from the same CA are unlikely to repeat.
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1);
  serial[0] &= 0x7f;  // keep the serial positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr);
  bool serialSet = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  check(serialSet);
  // Valid from 3600 s before now to 172800 s (two days) after.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr);
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600) != nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1);
  // With no issuer the certificate is its own issuer, so its issuer name equals its subject name.
  X509* issuer = issuerCert ? issuerCert : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1);
  check(X509_set_pubkey(cert.get(), key) == 1);
  // Order matters: the public key must be set first for "hash", and the subject key identifier
  // must exist before "keyid:always" reads it from a self-signed issuer.
  addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  return cert;
}

std::string pemOf(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1);
  char* data = nullptr;
  // data points into the BIO's buffer, so the bytes are copied before the BIO is freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Written unencrypted: no cipher and no passphrase.
  check(bio &&
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

bool isAddress(const std::string& name) {
  // Sixteen bytes fit an IPv6 address, the larger of the two forms tried.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

struct TestCertificateAuthority::Keys {
  Pkey key;
  Cert cert;
};

TestCertificateAuthority::TestCertificateAuthority(std::string commonName)
    : keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  keys_->cert = makeCertificate(keys_->key.get(), commonName, nullptr);
  // Added after makeCertificate and before X509_sign, so the self-signature covers them.
  addExtension(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(keys_->cert.get(), keys_->key.get(), EVP_sha256()) > 0);
  caPem_ = pemOf(keys_->cert.get());
}

// Defined here, where Keys is complete, because unique_ptr needs the full type to destroy it.
TestCertificateAuthority::~TestCertificateAuthority() = default;
TestCertificateAuthority::TestCertificateAuthority(TestCertificateAuthority&&) noexcept = default;
TestCertificateAuthority& TestCertificateAuthority::operator=(TestCertificateAuthority&&) noexcept =
    default;

ServerCertificate TestCertificateAuthority::issue(const std::vector<std::string>& names,
                                                  Validity validity) const {
  // An empty list throws before any key is made; the first name also becomes the common name.
  check(!names.empty());
  Pkey key = newKey();
  Cert cert = makeCertificate(key.get(), names.front(), keys_->cert.get());
  if (validity == Validity::expired) {
    // Overwrites the default window: notBefore two days ago, notAfter one day ago.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2 * 24 * 3600) != nullptr);
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), -24 * 3600) != nullptr);
  }
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (isAddress(n) ? "IP:" : "DNS:") + n;
  }
  addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, san);
  addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  // Signed with the CA's key, not the new server key.
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0);
  return ServerCertificate{pemOf(cert.get()), pemOf(key.get())};
}

void TestCertificateAuthority::writeCertificate(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << caPem_;
  // A failed open or write leaves the stream bad, so this check also throws then.
  check(static_cast<bool>(out.flush()));
}

}  // namespace kelvane::testing
