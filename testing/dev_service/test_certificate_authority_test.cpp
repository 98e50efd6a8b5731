/*
 * Serves certificates from TestCertificateAuthority through a DevService over HTTPS and checks
 * that a request succeeds only when the client trusts the issuing CA and the host name is among
 * the certificate's names. It also checks that the CA file written to disk matches certificatePem.
 */
#include "test_certificate_authority.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "dev_service.h"
#include "dev_service_test_support.h"

namespace kelvane::testing {
namespace {

namespace ssl = boost::asio::ssl;

ssl::context trusting(const std::string& caPem) {
  ssl::context ctx(ssl::context::tls_client);
  // The context trusts only the given CA PEM.
  ctx.add_certificate_authority(boost::asio::buffer(caPem));
  return ctx;
}

TEST(TestCertificateAuthority, HttpsVerifiesOnlyWithTheRightCaAndName) {
  TestCertificateAuthority ca;
  TestCertificateAuthority stranger("Someone Else");
  struct Case {
    const char* what;
    ServerCertificate served;
    const std::string* trusted;
    std::string hostName;
    bool works;
  };
  // The unknown-CA case fails because the certificate was signed by stranger while the client
  // trusts ca. The wrong-name case fails because "wrong.example" is its only name while the client
  // asks for 127.0.0.1.
  const Case cases[] = {
      {"trusted CA, address", ca.issue(), &ca.certificatePem(), "127.0.0.1", true},
      {"trusted CA, localhost", ca.issue(), &ca.certificatePem(), "localhost", true},
      {"unknown CA", stranger.issue(), &ca.certificatePem(), "127.0.0.1", false},
      {"issued for another name", ca.issue({"wrong.example"}), &ca.certificatePem(), "127.0.0.1",
       false},
  };
  for (const auto& c : cases) {
    DevServiceOptions options;
    options.tls = c.served;
    DevService service(options);
    // The origin always uses the address, whatever names the served certificate carries.
    EXPECT_EQ(service.origin().rfind("https://127.0.0.1:", 0), 0u);
    auto ctx = trusting(*c.trusted);
    auto reply = support::call(service.port(), "GET", "/approve", "", {}, &ctx, c.hostName);
    EXPECT_EQ(reply.has_value(), c.works) << c.what;
    if (reply) {
      EXPECT_EQ(reply->status, 200) << c.what;
    }
  }
}

TEST(TestCertificateAuthority, WritesItsCertificateForClientsThatTakeAFile) {
  TestCertificateAuthority ca;
  auto path = ::testing::TempDir() + "/kelvane-test-ca.pem";
  ca.writeCertificate(path);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, ca.certificatePem());
  // A match at position 0 means the file starts with the PEM header.
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kelvane::testing
