#include "host/foundation/credentials.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/base64url.h"

namespace kelvane::host::foundation {
namespace {

using core::JSON;
using std::chrono::system_clock;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A fixed identity, so file texts can be compared byte for byte.
Credentials fixedCredentials(std::optional<Credentials::Paired> paired = std::nullopt) {
  Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  const auto key = Ed25519PrivateKey::fromSeed(seed);
  return Credentials("https://kelvane.example", Credentials::pem(seed),
                     core::Base64URL::encode(key.publicKey()), std::move(paired));
}

TEST(Credentials, FreshSetHasTheStoredForms) {
  const Credentials c = Credentials::make("https://kelvane.example:8443");
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.server, "https://kelvane.example:8443");
  EXPECT_FALSE(c.paired);
  ASSERT_EQ(c.privateKey.size(), 119u);
  const auto lines = split(c.privateKey, '\n');
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2], "-----END PRIVATE KEY-----");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(c.publicKey.size(), 43u);
  EXPECT_EQ(core::Base64URL::encode(c.signingKey().publicKey()), c.publicKey);
  EXPECT_NE(Credentials::make("x").publicKey, c.publicKey);
}

TEST(Credentials, KnownSeedGivesTheStandardPkcs8Pem) {
  // The PKCS#8 prefix 302e020100300506032b657004220420 followed by seed bytes 00..1f.
  EXPECT_EQ(fixedCredentials().privateKey,
            "-----BEGIN PRIVATE KEY-----\n"
            "MC4CAQAwBQYDK2VwBCIEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n"
            "-----END PRIVATE KEY-----\n");
}

TEST(Credentials, DamagedKeysGiveTheirErrors) {
  const Credentials good = Credentials::make("https://a.example");
  const std::string body = split(good.privateKey, '\n')[1];
  auto withBody = [&](const std::string& newBody) {
    Credentials c = good;
    c.privateKey = "-----BEGIN PRIVATE KEY-----\n" + newBody + "\n-----END PRIVATE KEY-----\n";
    return c;
  };
  auto errorOf = [](const Credentials& c) -> std::optional<CredentialError::Kind> {
    try {
      c.signingKey();
      return std::nullopt;
    } catch (const CredentialError& e) {
      return e.kind();
    }
  };
  // Characters 1 to 21 encode the prefix, 23 to 64 only the seed.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i == 21) continue;
    std::string changed = body;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    EXPECT_EQ(errorOf(withBody(changed)),
              i < 21 ? CredentialError::Kind::badPrivateKey : CredentialError::Kind::keyMismatch)
        << "character " << i;
  }

  Credentials otherPublic = good;
  otherPublic.publicKey = Credentials::make("x").publicKey;
  EXPECT_EQ(errorOf(otherPublic), CredentialError::Kind::keyMismatch);

  struct Case {
    const char* name;
    std::string pem;
    std::optional<CredentialError::Kind> error;
  };
  const std::string begin = "-----BEGIN PRIVATE KEY-----";
  const std::string end = "-----END PRIVATE KEY-----";
  const Case cases[] = {
      {"CR LF", begin + "\r\n" + body + "\r\n" + end + "\r\n", std::nullopt},
      {"split lines", begin + "\n" + body.substr(0, 10) + "\n" + body.substr(10) + "\n" + end,
       std::nullopt},
      {"no markers", body, std::nullopt},
      {"line separator", begin + "\u2028" + body + "\u2029" + end, std::nullopt},
      {"trailing blank", begin + "\n" + body + " \n" + end + "\n",
       CredentialError::Kind::badPrivateKey},
      {"short", begin + "\n" + body.substr(0, 60) + "\n" + end + "\n",
       CredentialError::Kind::badPrivateKey},
      {"empty", "", CredentialError::Kind::badPrivateKey},
      {"not base64", begin + "\n" + std::string(64, '*') + "\n" + end,
       CredentialError::Kind::badPrivateKey},
  };
  for (const auto& c : cases) {
    Credentials changed = good;
    changed.privateKey = c.pem;
    EXPECT_EQ(errorOf(changed), c.error) << c.name;
  }
}

TEST(Credentials, ErrorsCarryCodesAndSentences) {
  struct Case {
    CredentialError error;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {CredentialError::notACredentialFile("/h/credentials.json"), "not_a_credential_file",
       "/h/credentials.json is not a Studio host credential file"},
      {CredentialError::keyMismatch(), "key_mismatch", "The stored key pair does not match"},
      {CredentialError::badPrivateKey(), "bad_private_key",
       "The stored private key is not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_STREQ(c.error.what(), c.text);
  }
  EXPECT_EQ(CredentialError::notACredentialFile("/a"), CredentialError::notACredentialFile("/a"));
  EXPECT_FALSE(CredentialError::notACredentialFile("/a") ==
               CredentialError::notACredentialFile("/b"));
}

TEST(Credentials, AssertionIsAnEdDsaTokenThatVerifiesWithThePublicKey) {
  const Credentials c = Credentials::make("https://a.example");
  const auto now = system_clock::time_point(std::chrono::milliseconds(1'700'000'000'900));
  const std::string token = c.assertion("kelvane:studio-host:token", "host_12345678", now);
  const auto parts = split(token, '.');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9");
  EXPECT_EQ(parts[2].size(), 86u);

  const auto publicKey = core::Base64URL::decode(c.publicKey);
  const auto signature = core::Base64URL::decode(parts[2]);
  ASSERT_TRUE(publicKey && publicKey->size() == 32 && signature && signature->size() == 64);
  const std::string input = parts[0] + "." + parts[1];
  EXPECT_TRUE(ed25519Verify(std::span<const std::uint8_t, 32>(publicKey->data(), 32), input,
                            std::span<const std::uint8_t, 64>(signature->data(), 64)));

  const auto claimBytes = core::Base64URL::decode(parts[1]);
  ASSERT_TRUE(claimBytes);
  const std::string claimText(claimBytes->begin(), claimBytes->end());
  const JSON claims = JSON::parse(claimText);
  EXPECT_TRUE(claimText.starts_with("{\"aud\":")) << claimText;
  EXPECT_EQ(*claims["aud"], JSON("kelvane:studio-host:token"));
  EXPECT_EQ(*claims["iss"], JSON("host_12345678"));
  EXPECT_EQ(*claims["sub"], JSON("host_12345678"));
  EXPECT_EQ(*claims["iat"], JSON(1'700'000'000));
  EXPECT_EQ(*claims["exp"], JSON(1'700'000'120));
  ASSERT_TRUE(claims["jti"] && claims["jti"]->asString());
  EXPECT_TRUE(std::regex_match(
      *claims["jti"]->asString(),
      std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  EXPECT_EQ(claims.asObject()->size(), 6u);

  const std::string again = c.assertion("kelvane:studio-host:token", "host_12345678", now);
  EXPECT_NE(split(again, '.')[1], parts[1]);  // a fresh jti every time
}

TEST(Credentials, IssuedAtCutsTowardZero) {
  const Credentials c = Credentials::make("https://a.example");
  struct Case {
    std::chrono::milliseconds now;
    std::int64_t iat;
  };
  for (const auto& tc :
       {Case{std::chrono::milliseconds(1000900), 1000}, Case{std::chrono::milliseconds(-500), 0}}) {
    const auto parts = split(c.assertion("aud", "sub", system_clock::time_point(tc.now)), '.');
    const auto bytes = core::Base64URL::decode(parts[1]);
    const JSON claims = JSON::parse(std::string(bytes->begin(), bytes->end()));
    EXPECT_EQ(*claims["iat"], JSON(tc.iat));
    EXPECT_EQ(*claims["exp"], JSON(tc.iat + 120));
  }
}

TEST(Credentials, AssertionFailsWithADamagedKey) {
  Credentials c = Credentials::make("https://a.example");
  c.privateKey = "garbage";
  EXPECT_THROW(c.assertion("a", "b", system_clock::now()), CredentialError);
}

TEST(Credentials, FileTextIsPrettyAndRoundTrips) {
  EXPECT_EQ(fixedCredentials().fileText(),
            "{\n"
            "  \"version\" : 1,\n"
            "  \"server\" : \"https://kelvane.example\",\n"
            "  \"privateKey\" : \"-----BEGIN PRIVATE "
            "KEY-----\\nMC4CAQAwBQYDK2VwBCIEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\\n-----"
            "END PRIVATE KEY-----\\n\",\n"
            "  \"publicKey\" : \"A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg\",\n"
            "  \"paired\" : null\n"
            "}\n");
  const Credentials paired = fixedCredentials(Credentials::Paired{
      "host_abcdefgh", std::string(40, 't'), "123", "2025-01-02T03:04:05.678Z"});
  const auto back = Credentials::fromJSON(JSON::parse(paired.fileText()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, paired);
  EXPECT_EQ(*Credentials::fromJSON(JSON::parse(fixedCredentials().fileText())), fixedCredentials());
}

}  // namespace
}  // namespace kelvane::host::foundation
