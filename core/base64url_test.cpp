#include "core/base64url.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::core {
namespace {

Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Base64UrlTest, EncodesUnpaddedUrlAlphabet) {
  EXPECT_EQ(Base64URL::encode(Bytes(32, 0)), std::string(43, 'A'));
  EXPECT_EQ(Base64URL::encode(Bytes(64, 0)).size(), 86u);
  EXPECT_EQ(Base64URL::encode(bytes({0xFB})), "-w");
  EXPECT_EQ(Base64URL::encode(bytes({0xFF, 0xFF})), "__8");
  EXPECT_EQ(Base64URL::encode(std::string_view("")), "");
  EXPECT_EQ(Base64::encode(bytes({0xFB, 0xFF})), "+/8=");
}

TEST(Base64UrlTest, DecodeTable) {
  struct Case {
    const char* text;
    std::optional<Bytes> out;
  };
  const Case cases[] = {
      {"-w", bytes({0xFB})},        {"__8", bytes({0xFF, 0xFF})}, {"", Bytes{}},
      {"-w==", bytes({0xFB})},       // padded
      {"+/8", bytes({0xFB, 0xFF})},  // standard alphabet
      {"AAAAA", std::nullopt},       // one more than a multiple of 4
      {"AA AA", std::nullopt},      {"AAAA\n", std::nullopt},     {"A=AA", std::nullopt},
      {"AA=A", std::nullopt},       {"AA*A", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64URL::decode(c.text), c.out) << c.text;
  EXPECT_EQ(Base64::decode("-w=="), std::nullopt);
  EXPECT_EQ(Base64::decode("+w"), std::nullopt);
}

TEST(Base64UrlTest, RoundTripsEveryLength) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(Base64URL::decode(Base64URL::encode(data)), data);
    EXPECT_EQ(Base64::decode(Base64::encode(data)), data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
}

}  // namespace
}  // namespace kelvane::core
