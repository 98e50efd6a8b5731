/*
 * Pins the exact text of request lines and checks how each kind of host line decodes: answers,
 * failures, status events, the lines that fall back to Other and the lines that throw.
 */
#include "core/control_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::core {
namespace {

using Answer = ControlMessage::Answer;
using Other = ControlMessage::Other;

TEST(ControlProtocol, EncodesSortedWithEscapedSlashes) {
  // Keys come out sorted, so "name" lands between "id" and "op".
  EXPECT_EQ(encodeControlRequest(3, "pair", {{"name", "Mac"}}),
            R"({"id":3,"name":"Mac","op":"pair"})"
            "\n");
  // Both slashes of "//" and the path slash each gain a backslash.
  EXPECT_EQ(encodeControlRequest(4, "pair", {{"server", "https://a.example/x"}}),
            R"({"id":4,"op":"pair","server":"https:\/\/a.example\/x"})"
            "\n");
  EXPECT_EQ(encodeControlRequest(1, "status", {}), R"({"id":1,"op":"status"})"
                                                   "\n");
}

TEST(ControlProtocol, DecodesLinesLeniently) {
  // Encoded by DaemonStatus itself, so the status cases test routing rather than status decoding.
  const std::string status = DaemonStatus{}.toJSON().encoded();
  // Matches the defaults decodeControlLine uses when an error carries no usable code or message.
  const ControlFailure fallback{"internal", "The host could not do that"};
  struct Case {
    std::string line;
    ControlMessage expected;
  };
  // An id of 2.0 counts as an integer, while 2.5 and "2" do not. A null id makes even a
  // well-formed error Other.
  const Case cases[] = {
      {R"({"id":2,"ok":true,"result":{"b":1,"a":[]}})", {Answer{2, R"({"a":[],"b":1})"}}},
      {R"({"id":2.0,"ok":true,"result":[1]})", {Answer{2, "[1]"}}},
      {R"({"id":2,"ok":true})", {Answer{2, "null"}}},
      {R"({"id":2,"ok":true,"result":null})", {Answer{2, "null"}}},
      {R"({"id":2,"ok":true,"result":5})", {Answer{2, "null"}}},
      {R"({"id":2,"ok":true,"result":"x"})", {Answer{2, "null"}}},
      {R"({"id":2,"ok":false})", {Answer{2, fallback}}},
      {R"({"id":2,"ok":false,"error":{"message":"Nope"}})",
       {Answer{2, ControlFailure{"internal", "Nope"}}}},
      {R"({"id":2,"ok":false,"error":{"code":"unauthorized","message":"No"}})",
       {Answer{2, ControlFailure{"unauthorized", "No"}}}},
      {R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"x"}})", {Other{}}},
      {R"({"id":2.5,"ok":true})", {Other{}}},
      {R"({"id":"2","ok":true})", {Other{}}},
      {R"({"id":2,"ok":"yes"})", {Other{}}},
      {R"({"event":"progress","status":)" + status + "}", {Other{}}},
      {R"({"event":"status"})", {Other{}}},
      {R"({"event":"status","status":null})", {Other{}}},
      {R"({"event":"status","status":)" + status + "}", {DaemonStatus{}}},
      {R"([1,2])", {Other{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(decodeControlLine(c.line), c.expected);
  }
  // Bare scalars and null throw instead of reading as Other. The last line throws because its
  // status does not decode.
  for (const std::string bad :
       {"not json", "42", "\"text\"", "null", R"({"event":"status","status":{"pid":1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decodeControlLine(bad), Error);
  }
}

}  // namespace
}  // namespace kelvane::core
