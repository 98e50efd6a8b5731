/*
 * Checks the service's reply records against their rules. Most tests build one valid base record,
 * vary it per case, and compare isValid() with the expected answer, naming the case on a mismatch.
 * One table decodes JSON text instead, to tell a failed decode from a failed check. The last tests
 * cover character-aware truncation, capped second counts and the capability words.
 */
#include "host/service/service_contract.h"

#include <gtest/gtest.h>

#include "core/json_fields.h"

namespace kelvane::host::service {
namespace {

// Concatenates n copies of unit, or returns empty for n of zero, so tests can build texts whose
// character count differs from their byte count.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

struct Case {
  const char* name;
  bool valid;
};

TEST(ServiceContractTest, PairStartCheck) {
  // The base is valid: the pairing id has 8 to 64 ASCII letters, digits, '_' or '-', the URL has a
  // scheme (any scheme will do), and the interval is positive.
  const PairStartOutput base{"pair_ABC-123", "WXYZ-1234", "https://kelvane.example/approve", "x",
                             5};
  struct PairCase : Case {
    PairStartOutput out;
  };
  // Copies the base and applies one lambda, so each case differs from a known-valid record only in
  // the fields it sets.
  auto with = [&](auto change) {
    auto out = base;
    change(out);
    return out;
  };
  const std::vector<PairCase> cases = {
      {{"base", true}, base},
      {{"id of 8", true}, with([](auto& o) { o.pairingId = "abcd_-12"; })},
      {{"id of 64", true}, with([](auto& o) { o.pairingId = std::string(64, 'a'); })},
      {{"id of 7", false}, with([](auto& o) { o.pairingId = "abcdefg"; })},
      {{"id of 65", false}, with([](auto& o) { o.pairingId = std::string(65, 'a'); })},
      {{"id with dot", false}, with([](auto& o) { o.pairingId = "abcd.efgh"; })},
      {{"id with space", false}, with([](auto& o) { o.pairingId = "abcd efgh"; })},
      {{"id with trailing newline", false}, with([](auto& o) { o.pairingId = "abcdefgh\n"; })},
      {{"id with non-ascii letter", false}, with([](auto& o) { o.pairingId = "abcdefg\xc3\xa9"; })},
      {{"bare word url", false}, with([](auto& o) { o.verificationUrl = "approve"; })},
      {{"empty url", false}, with([](auto& o) { o.verificationUrl = ""; })},
      {{"other scheme", true}, with([](auto& o) { o.verificationUrl = "kelvane:approve"; })},
      {{"interval 0", false}, with([](auto& o) { o.interval = 0; })},
      {{"interval negative", false}, with([](auto& o) { o.interval = -5; })},
      {{"user code and expiry untested", true},
       with([](auto& o) { o.userCode = o.expiresAt = ""; })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out.isValid(), c.valid) << c.name;
}

TEST(ServiceContractTest, PairClaimCheck) {
  // A 32-character token sits on the lower bound; the 7-character "host123" fails where
  // "host_12345" passes.
  const PairClaimOutput base{"host_12345", std::string(32, 'k'), "123"};
  struct ClaimCase : Case {
    PairClaimOutput out;
  };
  auto with = [&](auto change) {
    auto out = base;
    change(out);
    return out;
  };
  // Tokens must have 32 to 128 characters. In the 128 case, 128 / 3 truncates to 42, and 42
  // three-character units plus "xx" make exactly 128. The CRLF case has 62 bytes, but each "\r\n"
  // is one character (see the leadingCharacters test), so it counts 31 and fails.
  const std::vector<ClaimCase> cases = {
      {{"base", true}, base},
      {{"host id of 7", false}, with([](auto& o) { o.hostId = "host123"; })},
      {{"token of 31", false}, with([](auto& o) { o.controlToken = std::string(31, 'k'); })},
      {{"token of 128 any characters", true},
       with([](auto& o) { o.controlToken = repeat(" .\xc3\xa9", 128 / 3) + "xx"; })},
      {{"token of 129", false}, with([](auto& o) { o.controlToken = std::string(129, 'k'); })},
      // 40 family emoji are 40 characters although they are far more bytes.
      {{"token counted in characters", true}, with([](auto& o) {
         o.controlToken =
             repeat("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 40);
       })},
      {{"token of 31 characters in 62 bytes", false},
       with([](auto& o) { o.controlToken = repeat("\r\n", 31); })},
      {{"user id empty", false}, with([](auto& o) { o.robloxUserId = ""; })},
      {{"user id of 20 digits", true},
       with([](auto& o) { o.robloxUserId = std::string(20, '9'); })},
      {{"user id of 21 digits", false},
       with([](auto& o) { o.robloxUserId = std::string(21, '9'); })},
      {{"user id leading zeros", true}, with([](auto& o) { o.robloxUserId = "000123"; })},
      {{"user id with sign", false}, with([](auto& o) { o.robloxUserId = "-123"; })},
      {{"user id with space", false}, with([](auto& o) { o.robloxUserId = "12 3"; })},
      {{"user id with trailing newline", false}, with([](auto& o) { o.robloxUserId = "123\n"; })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out.isValid(), c.valid) << c.name;
}

TEST(ServiceContractTest, TokenCheck) {
  struct TokenCase : Case {
    TokenOutput out;
  };
  const std::string token(32, 't');
  // token_type must be exactly "Bearer", with that capitalisation, and expires_in must be at least
  // 1. The token may carry non-ASCII text but no CR, LF, tab or DEL.
  const std::vector<TokenCase> cases = {
      {{"base", true}, {token, "Bearer", 3600}},
      {{"token of 31", false}, {std::string(31, 't'), "Bearer", 3600}},
      {{"type in other case", false}, {token, "bearer", 3600}},
      {{"expires 0", false}, {token, "Bearer", 0}},
      {{"expires 1", true}, {token, "Bearer", 1}},
      {{"token with a line break", false}, {token + "\r\nx-injected: 1", "Bearer", 60}},
      {{"token with a tab", false}, {token + "\t", "Bearer", 60}},
      {{"token with DEL", false}, {token + "\x7f", "Bearer", 60}},
      {{"token with non-ASCII", true}, {token + "\xc3\xa9", "Bearer", 60}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out.isValid(), c.valid) << c.name;
}

// Reads an answer as its record: none when reading fails, else its check.
template <typename Record>
std::optional<bool> readAndCheck(std::string_view text) {
  // A DecodeError becomes nullopt, so a record that fails to decode differs from one that decodes
  // but fails isValid(). Any other exception escapes and fails the test.
  try {
    return Record::fromJSON(core::JSON::parse(text)).isValid();
  } catch (const core::DecodeError&) {
    return std::nullopt;
  }
}

TEST(ServiceContractTest, ReadingIsStrictAboutTypesAndIgnoresOtherKeys) {
  const std::string token(32, 't');
  // This claim prefix has no closing brace; each case appends the rest, so the host id and token
  // stay valid throughout.
  const std::string claim = R"({"hostId":"host_12345","controlToken":")" + token + R"(")";
  struct ReadCase {
    const char* name;
    std::optional<bool> (*read)(std::string_view);
    std::string text;
    std::optional<bool> expected;  // none: reading fails
  };
  // Decoding rejects a number for text, text for a number, a fractional interval, null for a
  // required field, and a top-level array. Unknown keys are ignored. HelloOutput's inputOrigins
  // and account may be missing or null.
  const std::vector<ReadCase> cases = {
      {"claim", readAndCheck<PairClaimOutput>, claim + R"(,"robloxUserId":"007","extra":[1]})",
       true},
      {"claim user id as a number", readAndCheck<PairClaimOutput>, claim + R"(,"robloxUserId":7})",
       std::nullopt},
      {"claim without user id", readAndCheck<PairClaimOutput>, claim + "}", std::nullopt},
      {"pairing interval not whole", readAndCheck<PairStartOutput>,
       R"({"pairingId":"pair_123","userCode":"C","verificationUrl":"https://a","expiresAt":"x","interval":1.5})",
       std::nullopt},
      {"token lifetime as text", readAndCheck<TokenOutput>,
       R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":"60"})",
       std::nullopt},
      {"token with null type", readAndCheck<TokenOutput>,
       R"({"access_token":")" + token + R"(","token_type":null,"expires_in":60})", std::nullopt},
      {"hello without origins", readAndCheck<HelloOutput>,
       R"({"hostId":"h","protocol":7,"other":{}})", true},
      {"hello with null origins and account", readAndCheck<HelloOutput>,
       R"({"hostId":"h","protocol":1,"inputOrigins":null,"account":null})", true},
      {"hello with no origins", readAndCheck<HelloOutput>,
       R"({"hostId":"h","protocol":1,"inputOrigins":[]})", true},
      {"hello origin not a text", readAndCheck<HelloOutput>,
       R"({"hostId":"h","protocol":1,"inputOrigins":[1]})", std::nullopt},
      {"hello account field of another type", readAndCheck<HelloOutput>,
       R"({"hostId":"h","protocol":1,"account":{"handle":5}})", std::nullopt},
      {"hello protocol as text", readAndCheck<HelloOutput>, R"({"hostId":"h","protocol":"1"})",
       std::nullopt},
      {"not an object", readAndCheck<HelloOutput>, R"([{"hostId":"h","protocol":1}])",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.name;
}

TEST(ServiceContractTest, LeadingCharactersKeepsWholeClusters) {
  const std::string family =
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
  EXPECT_EQ(checks::leadingCharacters("abcdef", 4), "abcd");
  EXPECT_EQ(checks::leadingCharacters("ab", 4), "ab");
  // A limit of 2 keeps "a" plus the whole family sequence rather than cutting inside it.
  EXPECT_EQ(checks::leadingCharacters("a" + family + "b", 2), "a" + family);
  EXPECT_EQ(checks::leadingCharacters("e\xcc\x81x", 1), "e\xcc\x81");  // e + combining acute
  // "\r\n" counts as one character, so a limit of two ends just after it and drops "y".
  EXPECT_EQ(checks::leadingCharacters("x\r\ny", 2), "x\r\n");
}

TEST(ServiceContractTest, SaturatedSeconds) {
  EXPECT_EQ(saturatedSeconds(5), std::chrono::seconds(5));
  EXPECT_EQ(saturatedSeconds(-5), std::chrono::seconds(0));
  // The test requires the result to stay above 99 years, and adding it to now() must still give a
  // later time (see the comment below).
  const auto huge = saturatedSeconds(INT64_MAX);
  EXPECT_GT(huge, std::chrono::hours(24 * 365 * 99));
  // Adding it to the present neither overflows nor wraps.
  EXPECT_GT(std::chrono::system_clock::now() + huge, std::chrono::system_clock::now());
}

TEST(ServiceContractTest, CapabilityWords) {
  const std::vector<std::string_view> words = {
      "templates", "places", "stream_rtc", "stream_hd", "rtc_gather", "window_capture", "windows"};
  // The order of allCapabilities() is part of the contract: capability i maps to word i, both
  // ways.
  ASSERT_EQ(allCapabilities().size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(rawValue(allCapabilities()[i]), words[i]);
    EXPECT_EQ(capabilityFromRawValue(words[i]), allCapabilities()[i]);
  }
  // Matching is exact. A different case, a hyphen for the underscore, empty text and a trailing
  // space all fail.
  for (auto word : {"Templates", "stream-rtc", "STREAM_HD", "", "windows "}) {
    EXPECT_FALSE(capabilityFromRawValue(word).has_value()) << word;
  }
}

}  // namespace
}  // namespace kelvane::host::service
