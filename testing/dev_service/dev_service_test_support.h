#pragma once

// A blocking HTTP(S) client and an assertion signer, for the service's own tests.

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "core/base64url.h"
#include "core/json.h"
#include "host/foundation/crypto.h"

namespace kelvane::testing::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Reply {
  int status = 0;
  std::string body;
  // A header that appears more than once in an answer keeps only its last value here.
  std::map<std::string, std::string> headers;  // names in lower case
};

// One request on a fresh connection; none when the exchange fails (refused
// TLS, connection closed, truncated answer, no answer within 5 s).
inline std::optional<Reply> call(uint16_t port, const std::string& method,
                                 const std::string& target, const std::string& body = "",
                                 const std::map<std::string, std::string>& headers = {},
                                 asio::ssl::context* tls = nullptr,
                                 const std::string& hostName = "127.0.0.1") {
  asio::io_context ioc;
  beast::tcp_stream tcp(ioc);
  // The deadline is set once, so the 5 s cover connect, handshake, write and read together, not
  // each step.
  tcp.expires_after(std::chrono::seconds(5));
  boost::system::error_code ec;
  // The connection always goes to loopback; hostName only feeds the Host header, SNI and the
  // certificate name check.
  tcp.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  // 11 is Beast's encoding of HTTP/1.1.
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, hostName);
  for (const auto& [k, v] : headers) request.set(k, v);
  request.body() = body;
  // Sets Content-Length from the body, so an empty body is sent with a length of zero.
  request.prepare_payload();
  beast::flat_buffer buffer;
  // Poll answers may carry many megabytes of request bodies.
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // Shared by the TLS and plain paths; the read is skipped when the write failed, so ec keeps the
  // first error.
  auto exchange = [&](auto& stream) {
    http::write(stream, request, ec);
    if (!ec) http::read(stream, buffer, parser, ec);
  };
  if (tls) {
    beast::ssl_stream<beast::tcp_stream&> stream(tcp, *tls);
    // The peer's certificate must chain to what the given context trusts and name hostName; SNI is
    // sent so the server sees that name during the handshake.
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(hostName));
    SSL_set_tlsext_host_name(stream.native_handle(), hostName.c_str());
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (!ec) exchange(stream);
  } else {
    exchange(tcp);
  }
  if (ec) return std::nullopt;
  const auto& response = parser.get();
  Reply r;
  r.status = static_cast<int>(response.result_int());
  r.body = response.body();
  for (const auto& f : response) {
    std::string name(f.name_string());
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    r.headers[name] = std::string(f.value());
  }
  return r;
}

// A compact EdDSA token as a host signs it.
inline std::string signAssertion(const host::foundation::Ed25519PrivateKey& key,
                                 const std::string& audience, const std::string& subject,
                                 std::int64_t iat, std::int64_t lifetime = 120,
                                 const std::string& jti = host::foundation::uuidV4()) {
  // Example: iat 1000 with the default lifetime gives exp 1120. The default jti is drawn anew on
  // each call, so repeating an assertion needs an explicit jti.
  core::JSON header{{"alg", "EdDSA"}, {"typ", "JWT"}};
  core::JSON claims{{"aud", audience}, {"exp", iat + lifetime}, {"iat", iat}, {"iss", subject},
                    {"jti", jti},      {"sub", subject}};
  // The signature covers the text base64url(header) "." base64url(claims), and is appended as the
  // third dot-separated part.
  std::string input =
      core::Base64URL::encode(header.encoded()) + "." + core::Base64URL::encode(claims.encoded());
  auto signature = key.sign(input);
  return input + "." + core::Base64URL::encode(signature);
}

inline std::string publicKeyText(const host::foundation::Ed25519PrivateKey& key) {
  return core::Base64URL::encode(key.publicKey());
}

}  // namespace kelvane::testing::support
