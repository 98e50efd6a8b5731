/*
 * Table-driven checks of the target helpers and of errorAnswer, which turns a caught exception
 * into the JSON tunnel response sent back; each row gives the exact expected output.
 */
#include "host/controller/request_target.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <stdexcept>

#include "host/controller/controller_errors.h"
#include "host/foundation/cancelled.h"
#include "host/studio/studio_ports.h"

namespace kelvane::host::controller {
namespace {

TEST(RequestTarget, QueryItems) {
  using Items = std::map<std::string, std::string>;
  // Traced: "a" keeps its first value, "b" has no "=" and so gets the empty value, and "%20%2B+"
  // decodes to a space, a plus and a literal plus.
  EXPECT_EQ(queryItems("/v1/x?a=1&a=2&b&c=%20%2B+"), (Items{{"a", "1"}, {"b", ""}, {"c", " ++"}}));
  EXPECT_EQ(queryItems("/v1/x"), Items{});
  // A lone "?" leaves one nameless, valueless item, which is skipped.
  EXPECT_EQ(queryItems("/v1/x?"), Items{});
  // The space makes the text no relative reference, so even the valid query yields nothing.
  EXPECT_EQ(queryItems("/v1/x y?a=1"), Items{});
  // A decoded value may be any bytes; it is kept, never a failure.
  EXPECT_EQ(queryItems("/v1/x?k=%FF"), (Items{{"k", "\xFF"}}));
  EXPECT_EQ(pathPart("/v1/x%20y?q=1"), "/v1/x%20y");
  // "%zz" is no valid escape, so the whole target is refused rather than kept raw.
  EXPECT_EQ(pathPart("/v1/bad%zz"), std::nullopt);
}

TEST(RequestTarget, HttpsOrigins) {
  // Userinfo, path, query and fragment are dropped while the port stays; the host's case is kept;
  // the scheme must be exactly lower-case "https"; an empty host and a port over 65535 both give
  // none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://files.example.test", "https://files.example.test"},
      {"https://user:pw@files.example.test:8443/a/b?c=d#e", "https://files.example.test:8443"},
      {"https://Files.Example.test/", "https://Files.Example.test"},
      {"http://files.example.test", std::nullopt},
      {"HTTPS://files.example.test", std::nullopt},
      {"files.example.test", std::nullopt},
      {"not a url", std::nullopt},
      {"https:///nohost", std::nullopt},
      {"https://a.test:99999", std::nullopt},
  };
  for (const auto& [text, origin] : cases) EXPECT_EQ(httpsOrigin(text), origin) << text;
}

// Only a Refusal sets its own status and carries a session id; Invalid answers 400, a Studio error
// 503, and everything else, cancellation and aborted operations included, 500 with
// "controller_error".
TEST(ErrorAnswers, MapEveryFailure) {
  using studio::StudioMcpError;
  struct Case {
    const char* name;
    std::exception_ptr failure;
    int status;
    core::JSON body;
  };
  const std::vector<Case> cases = {
      {"refusal with session", std::make_exception_ptr(Refusal(409, "place_open", "s1")), 409,
       core::JSON{{"code", "place_open"}, {"session_id", "s1"}}},
      {"refusal", std::make_exception_ptr(Refusal(404, "not_found")), 404,
       core::JSON{{"code", "not_found"}}},
      {"invalid", std::make_exception_ptr(Invalid()), 400, core::JSON{{"code", "invalid_request"}}},
      {"studio", std::make_exception_ptr(StudioMcpError(StudioMcpError::Kind::timeout, "late")),
       503, core::JSON{{"code", "studio_unavailable"}}},
      {"view", std::make_exception_ptr(studio::ViewError("viewport_minimized")), 500,
       core::JSON{{"code", "controller_error"}}},
      {"cancelled", std::make_exception_ptr(foundation::Cancelled()), 500,
       core::JSON{{"code", "controller_error"}}},
      {"aborted",
       std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
       500, core::JSON{{"code", "controller_error"}}},
      {"other", std::make_exception_ptr(std::runtime_error("x")), 500,
       core::JSON{{"code", "controller_error"}}},
  };
  for (const auto& c : cases) {
    const auto answer = errorAnswer(c.failure);
    EXPECT_EQ(answer, service::TunnelResponse::json(c.status, c.body)) << c.name;
    EXPECT_EQ(answer.headers.at("content-type"), "application/json") << c.name;
  }
}

}  // namespace
}  // namespace kelvane::host::controller
