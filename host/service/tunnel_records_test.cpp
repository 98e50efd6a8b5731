#include "host/service/tunnel_records.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace kelvane::host::service {
namespace {

// A request that passes isValid; each case below changes one part of it.
TunnelRequest validRequest() {
  return {"req_0001",
          "POST",
          "/v1/places?x=1&y=%20",
          {{"Authorization", "Bearer x"}},
          "e30=",
          "2030-01-01T00:00:00.000Z"};
}

TEST(TunnelRecordsTest, RequestCheck) {
  struct Case {
    const char* name;
    bool valid;
    // A capture-less lambda converts to this plain function pointer, which lets every case sit in
    // one list.
    void (*change)(TunnelRequest&);
  };
  // The cases sit on both sides of each bound: ids of 8 and 64 pass while 7 and 65 fail; a path of
  // "/v1/" plus 2044 bytes is 2048 and passes, one more fails; header names of 64 and values of
  // 8192 pass, one more fails.
  const std::vector<Case> cases = {
      {"valid", true, [](TunnelRequest&) {}},
      {"id of 8", true, [](TunnelRequest& r) { r.id = "abcdefgh"; }},
      {"id of 64", true, [](TunnelRequest& r) { r.id = std::string(64, 'z'); }},
      {"id of 7", false, [](TunnelRequest& r) { r.id = "abcdefg"; }},
      {"id of 65", false, [](TunnelRequest& r) { r.id = std::string(65, 'z'); }},
      {"id with dot", false, [](TunnelRequest& r) { r.id = "abcd.efgh"; }},
      {"id with trailing newline", false, [](TunnelRequest& r) { r.id = "abcdefgh\n"; }},
      {"each method", true, [](TunnelRequest& r) { r.method = "DELETE"; }},
      {"lower-case method", false, [](TunnelRequest& r) { r.method = "get"; }},
      {"other method", false, [](TunnelRequest& r) { r.method = "PATCH"; }},
      {"path of 2048 bytes", true,
       [](TunnelRequest& r) { r.path = "/v1/" + std::string(2044, 'a'); }},
      {"path of 2049 bytes", false,
       [](TunnelRequest& r) { r.path = "/v1/" + std::string(2045, 'a'); }},
      {"bare prefix", true, [](TunnelRequest& r) { r.path = "/v1/"; }},
      {"prefix without slash", false, [](TunnelRequest& r) { r.path = "/v1"; }},
      {"path with space", false, [](TunnelRequest& r) { r.path = "/v1/a b"; }},
      {"path with hash", false, [](TunnelRequest& r) { r.path = "/v1/a#b"; }},
      {"path with plus", false, [](TunnelRequest& r) { r.path = "/v1/a+b"; }},
      {"path with trailing newline", false, [](TunnelRequest& r) { r.path = "/v1/a\n"; }},
      {"dot dot in path", false, [](TunnelRequest& r) { r.path = "/v1/a/../b"; }},
      {"dot dot in query", false, [](TunnelRequest& r) { r.path = "/v1/a?f=..x"; }},
      {"single dot", true, [](TunnelRequest& r) { r.path = "/v1/./a.b"; }},
      {"escaped dots", true, [](TunnelRequest& r) { r.path = "/v1/%2e%2e/a"; }},
      {"no headers", true, [](TunnelRequest& r) { r.headers.clear(); }},
      {"header name with underscore", false, [](TunnelRequest& r) { r.headers["x_y"] = "1"; }},
      {"header name with dot", false, [](TunnelRequest& r) { r.headers["x.y"] = "1"; }},
      {"empty header name", false, [](TunnelRequest& r) { r.headers[""] = "1"; }},
      {"header name of 64", true, [](TunnelRequest& r) { r.headers[std::string(64, 'h')] = "1"; }},
      {"header name of 65", false, [](TunnelRequest& r) { r.headers[std::string(65, 'h')] = "1"; }},
      {"header value of 8192", true,
       [](TunnelRequest& r) { r.headers["v"] = std::string(8192, 'v'); }},
      {"header value of 8193", false,
       [](TunnelRequest& r) { r.headers["v"] = std::string(8193, 'v'); }},
      {"header value of 8192 two-byte characters", true,
       [](TunnelRequest& r) {
         // Builds a value of 16384 bytes but 8192 two-byte characters, so it passes: the bound
         // counts characters once the byte count exceeds it.
         r.headers["v"].clear();
         for (int i = 0; i < 8192; ++i) r.headers["v"] += "\xc3\xa9";
       }},
      {"body and deadline untested", true,
       [](TunnelRequest& r) {
         // Neither is base64 or a timestamp, yet the request passes, since isValid does not look
         // at them.
         r.body = "!!";
         r.deadline = "soon";
       }},
  };
  for (const auto& c : cases) {
    auto request = validRequest();
    c.change(request);
    EXPECT_EQ(request.isValid(), c.valid) << c.name;
  }
}

// A request that reads but fails its check only drops out, while one that cannot be read refuses
// the whole answer, even after a good one.
TEST(TunnelRecordsTest, PollAnswerIsRefusedWholeWhenOneRequestDoesNotRead) {
  const std::string good =
      R"({"id":"req_0001","method":"GET","path":"/v1/","headers":{},"body":null,"deadline":"d"})";
  const std::string failsCheck =
      R"({"id":"short","method":"GET","path":"/v1/","headers":{},"deadline":"d"})";
  struct PollCase {
    const char* name;
    std::string requests;
    std::optional<std::size_t> kept;  // none: refused as a whole
  };
  const std::vector<PollCase> cases = {
      {"null body, unknown key", good.substr(0, good.size() - 1) + R"(,"extra":1})", 1},
      {"one fails its check", good + "," + failsCheck, 1},
      {"missing deadline", good + R"(,{"id":"req_0002","method":"GET","path":"/v1/","headers":{}})",
       std::nullopt},
      {"header value not a text",
       good + R"(,{"id":"req_0002","method":"GET","path":"/v1/","headers":{"a":1},"deadline":"d"})",
       std::nullopt},
      {"body not a text",
       R"({"id":"req_0002","method":"GET","path":"/v1/","headers":{},"body":1,"deadline":"d"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case's requests are wrapped in the poll envelope.
    const auto accepted = TunnelPoll::accept(R"({"requests":[)" + c.requests + "]}");
    ASSERT_EQ(accepted.has_value(), c.kept.has_value()) << c.name;
    if (accepted) {
      EXPECT_EQ(accepted->size(), *c.kept) << c.name;
    }
  }
  // A "requests" value that is not a list refuses the answer.
  EXPECT_FALSE(TunnelPoll::accept(R"({"requests":null})"));
  // Text after the JSON makes the parse fail, so the answer is refused.
  EXPECT_FALSE(TunnelPoll::accept(R"({"requests":[]} trailing)"));
}

// Stored names are lower-cased on lookup, but the queried name is compared as given.
TEST(TunnelRecordsTest, HeaderLookupLowerCasesStoredNames) {
  auto request = validRequest();
  request.headers = {{"Idempotency-Key", "k1"}, {"X-Kelvane-Signature", "sig"}};
  EXPECT_EQ(request.header("idempotency-key"), "k1");
  EXPECT_EQ(request.header("x-kelvane-signature"), "sig");
  // The stored name in its own case still misses, because the query is not lower-cased.
  EXPECT_EQ(request.header("Idempotency-Key"), std::nullopt);
  EXPECT_EQ(request.header("authorization"), std::nullopt);
}

TEST(TunnelRecordsTest, SigningInput) {
  auto request = validRequest();
  // The digest covers the base64 text "e30=" as received, not the bytes it encodes.
  EXPECT_EQ(StudioHostContract::tunnelSigningInput(request),
            "kelvane-tunnel-hmac-sha256-v1\nreq_0001\nPOST\n/v1/"
            "places?x=1&y=%20\n2030-01-01T00:00:00.000Z\n"
            "a135823e1f3518ee22848a79f5427d8cee0bfb85fbc6b4e6eda61f883c057c9e");

  // Starts with the newline, so ends_with also shows the digest stands alone on the last line.
  const std::string emptyDigest =
      "\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  request.body = std::nullopt;
  const auto absent = StudioHostContract::tunnelSigningInput(request);
  // An empty body must sign the same as an absent one; both digest no bytes.
  request.body = "";
  EXPECT_EQ(StudioHostContract::tunnelSigningInput(request), absent);
  EXPECT_TRUE(absent.ends_with(emptyDigest)) << absent;
}

TEST(TunnelRecordsTest, BytesAnswerAndSmallHelpers) {
  // Empty data still yields a present, empty body and the content-type header alone.
  const auto empty = TunnelResponse::bytes(200, std::string_view(), "image/png");
  EXPECT_EQ(empty.body, std::optional<std::string>(""));
  EXPECT_EQ(empty.headers, (std::map<std::string, std::string>{{"content-type", "image/png"}}));

  // One, two and three bytes cover two, one and no padding characters; the last pair checks that
  // the encoding uses '+' and '/' rather than a URL-safe alphabet.
  for (auto [data, encoded] : std::vector<std::pair<std::string, std::string>>{
           {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xfb\xff", 2), "+/8="}}) {
    EXPECT_EQ(TunnelResponse::bytes(201, data, "text/plain").body, encoded);
  }
  // Lower-case hex with two digits for each byte, so a leading zero is kept.
  EXPECT_EQ(core::hexString(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  // An empty host id gives the bare prefix.
  EXPECT_EQ(StudioHostContract::hostProfileId(""), "host_");
  EXPECT_EQ(StudioHostContract::hostProfileId("h_1"), "host_h_1");
}

}  // namespace
}  // namespace kelvane::host::service
