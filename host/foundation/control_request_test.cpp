#include "host/foundation/control_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvane::host::foundation {
namespace {

using Req = ControlRequest;

std::optional<Req> parse(const std::string& text) { return Req::from(core::JSON::parse(text)); }

std::string hello(const std::string& token, const std::string& client = "kelvane-macos") {
  return R"({"id":1,"op":"hello","token":")" + token + R"(","client":")" + client + R"("})";
}

TEST(ControlRequest, ParsesStrictly) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
  std::string name64;
  for (int i = 0; i < 32; ++i) name64 += emoji;
  struct Case {
    std::string line;
    std::optional<Req> expected;
  };
  const Case cases[] = {
      {hello(std::string(128, 't')), Req{1, Req::Hello{std::string(128, 't')}}},
      {hello(std::string(129, 't')), std::nullopt},
      {hello("t", std::string(64, 'c')), Req{1, Req::Hello{"t"}}},
      {hello("t", std::string(65, 'c')), std::nullopt},
      {R"({"id":1,"op":"hello","token":"t"})", std::nullopt},
      {R"({"id":1,"op":"hello","token":null,"client":"c"})", std::nullopt},
      {R"({"id":3.0,"op":"status","extra":[1]})", Req{3, Req::Status{}}},
      {R"({"id":3.5,"op":"status"})", std::nullopt},
      {R"({"id":"3","op":"status"})", std::nullopt},
      {R"({"op":"status"})", std::nullopt},
      {R"({"id":3,"op":"STATUS"})", std::nullopt},
      {R"({"id":3,"op":"reboot"})", std::nullopt},
      {R"({"id":4,"op":"watch"})", Req{4, Req::Watch{}}},
      {R"({"id":5,"op":"cancel_pair"})", Req{5, Req::CancelPair{}}},
      {R"({"id":6,"op":"unpair"})", Req{6, Req::Unpair{}}},
      {R"({"id":7,"op":"shutdown"})", Req{7, Req::Shutdown{}}},
      {R"({"id":8,"op":"pair"})", Req{8, Req::Pair{}}},
      {R"({"id":8,"op":"pair","server":"https://kelvane.example/x?y"})",
       Req{8, Req::Pair{"https://kelvane.example/x?y", std::nullopt}}},
      {R"({"id":8,"op":"pair","server":"http://127.0.0.1:8080"})",
       Req{8, Req::Pair{"http://127.0.0.1:8080", {}}}},
      {R"({"id":8,"op":"pair","server":"ftp://kelvane.example"})", std::nullopt},
      {R"({"id":8,"op":"pair","server":"HTTPS://kelvane.example"})", std::nullopt},
      {R"({"id":8,"op":"pair","server":"https:nohost"})", std::nullopt},
      {R"({"id":8,"op":"pair","server":"https://)" + std::string(249, 'a') + R"("})", std::nullopt},
      {R"({"id":8,"op":"pair","server":null})", std::nullopt},
      {R"({"id":8,"op":"pair","name":"  \n Studio Mac\t "})",
       Req{8, Req::Pair{std::nullopt, "Studio Mac"}}},
      {R"({"id":8,"op":"pair","name":"   "})", std::nullopt},
      {R"({"id":8,"op":"pair","name":" )" + name64 + R"( "})",
       Req{8, Req::Pair{std::nullopt, name64}}},
      {R"({"id":8,"op":"pair","name":")" + name64 + R"(x"})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse(c.line), c.expected);
  }
}

TEST(ControlError, CodeWords) {
  EXPECT_EQ(ControlError::codeFromWord("internal"), ControlError::Code::internalError);
  EXPECT_EQ(ControlError::codeFromWord("internalError"), std::nullopt);
  EXPECT_EQ(ControlError::word(ControlError::Code::alreadyPairing), "already_pairing");
  const ControlError error(ControlError::Code::notPairing, "There is no pairing to cancel.");
  EXPECT_EQ(error.code(), "not_pairing");
  EXPECT_EQ(std::string(error.what()), "There is no pairing to cancel.");
  EXPECT_EQ(std::string(AlreadyRunning().what()),
            "The Kelvane Studio host is already running for this account");
}

}  // namespace
}  // namespace kelvane::host::foundation
