#include "host/foundation/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kelvane::host::foundation {
namespace {

std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::vector<std::uint8_t> toVector(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

struct Ed25519Case {
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Ed25519Case kEd25519Cases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, KnownAnswersSignAndVerify) {
  for (const auto& c : kEd25519Cases) {
    SCOPED_TRACE(c.seed);
    const auto seedBytes = fromHex(c.seed);
    const auto key =
        Ed25519PrivateKey::fromSeed(std::span<const std::uint8_t, 32>(seedBytes.data(), 32));
    EXPECT_EQ(toVector(key.seed()), seedBytes);
    EXPECT_EQ(toVector(key.publicKey()), fromHex(c.publicKey));
    const auto message = fromHex(c.message);
    const auto signature = key.sign(message);
    EXPECT_EQ(toVector(signature), fromHex(c.signature));

    const auto pub = key.publicKey();
    EXPECT_TRUE(ed25519Verify(pub, message, signature));
    auto altered = message;
    altered.push_back(0);
    EXPECT_FALSE(ed25519Verify(pub, altered, signature));
    auto badSignature = signature;
    badSignature[10] ^= 1;
    EXPECT_FALSE(ed25519Verify(pub, message, badSignature));
  }
}

TEST(Ed25519, GeneratedKeysDifferAndSign) {
  const auto a = Ed25519PrivateKey::generate();
  const auto b = Ed25519PrivateKey::generate();
  EXPECT_NE(a.seed(), b.seed());
  const auto signature = a.sign("hello");
  EXPECT_TRUE(ed25519Verify(a.publicKey(), "hello", signature));
  EXPECT_FALSE(ed25519Verify(b.publicKey(), "hello", signature));
}

struct HmacCase {
  std::vector<std::uint8_t> key;
  std::string data;
  const char* mac;
};

TEST(HmacSha256, Rfc4231KnownAnswers) {
  const std::vector<std::uint8_t> key25 =
      fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819");
  const std::vector<HmacCase> cases = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key25, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(toVector(hmacSha256(c.key, c.data)), fromHex(c.mac));
  }
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(toVector(sha256("")),
            fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(toVector(sha256("abc")),
            fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Random, UuidsAreLowerCaseVersion4AndFresh) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuidV4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(randomBytes(0).size(), 0u);
  EXPECT_NE(randomBytes(32), randomBytes(32));
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},        {"abc", "abc", true},
      {"abc", "abd", false}, {"abc", "ab", false},
      {"", "a", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace kelvane::host::foundation
