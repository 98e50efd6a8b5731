#pragma once

// A throw-away certificate authority made in memory at test time, so that the
// HTTPS path of a client is exercised against real verification: a trusted CA,
// a CA the client does not know, a certificate issued for another name, and
// one that has expired.

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace kelvane::testing {

// A certificate chain and its private key, both PEM.
struct ServerCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

class CertificateError : public core::Error {
 public:
  CertificateError() : core::Error("tls_setup_failed", "The test certificate could not be made.") {}
};

class TestCertificateAuthority {
 public:
  // A new CA with a fresh P-256 key, valid from an hour ago for two days.
  explicit TestCertificateAuthority(std::string commonName = "Kelvane Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(TestCertificateAuthority&&) noexcept;
  TestCertificateAuthority& operator=(TestCertificateAuthority&&) noexcept;

  // The CA's own certificate, PEM: what a client is told to trust.
  const std::string& certificatePem() const { return caPem_; }

  enum class Validity { current, expired };

  // A server certificate signed by this CA. Each name becomes a subject
  // alternative name: an IP address when it parses as one, else a DNS name.
  // Valid from an hour ago for two days, or expired since yesterday.
  ServerCertificate issue(const std::vector<std::string>& names = {"127.0.0.1", "localhost"},
                          Validity validity = Validity::current) const;

  // Writes the CA certificate to path (for clients that take a CA file).
  void writeCertificate(const std::string& path) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string caPem_;
};

}  // namespace kelvane::testing
