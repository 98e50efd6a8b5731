/*
 * Covers two transport helpers. One is a certificate cache that retries a failed generation and
 * then keeps the first success. The other is the parsing of STUN and TURN server URLs, including
 * default ports, bracketed IPv6 hosts and the transport parameter.
 */
#include "transport.h"

#include <gtest/gtest.h>

namespace kelvane::vistrel::webrtc {
namespace {

TEST(RtcCertificate, AFailedGenerationIsTriedAgainAndASuccessKept) {
  int calls = 0;
  CertificateCache cache([&]() -> std::shared_ptr<const Certificate> {
    // Only the first call fails. The cache must not remember that failure, and after one success
    // it must not call the generator again, so calls ends at 2.
    return ++calls == 1 ? nullptr : Certificate::generate();
  });
  EXPECT_FALSE(cache.get());
  const auto cert = cache.get();
  ASSERT_TRUE(cert) << "the next viewer gets a certificate";
  EXPECT_EQ(cache.get(), cert);
  EXPECT_EQ(calls, 2);
}

TEST(RtcIceUrl, ReadsServerUrls) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host;
    unsigned port;
    bool tcp;
  };
  // Without a port the test expects 3478 for stun and turn and 5349 for turns. Port 0, ports over
  // 65535, an unclosed bracket and other schemes are refused.
  const std::vector<Case> cases = {
      {"stun:192.0.2.7:19302", true, "stun", "192.0.2.7", 19302, false},
      {"stun:stun.example.org", true, "stun", "stun.example.org", 3478, false},
      {"stun:[2001:db8::1]:3479", true, "stun", "2001:db8::1", 3479, false},
      {"turn:relay.example.org:3478?transport=tcp", true, "turn", "relay.example.org", 3478, true},
      {"turn:relay.example.org?transport=udp", true, "turn", "relay.example.org", 3478, false},
      {"turns:relay.example.org", true, "turns", "relay.example.org", 5349, false},
      {"stun:", false, "", "", 0, false},
      {"stun:host:0", false, "", "", 0, false},
      {"stun:host:70000", false, "", "", 0, false},
      {"stun:[2001:db8::1", false, "", "", 0, false},
      {"https://example.org", false, "", "", 0, false},
      {"nothing", false, "", "", 0, false},
  };
  for (const auto& c : cases) {
    IceUrl u;
    ASSERT_EQ(parseIceUrl(c.url, u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.tcp, c.tcp) << c.url;
  }
}

}  // namespace
}  // namespace kelvane::vistrel::webrtc
