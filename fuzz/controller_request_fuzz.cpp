// Tunnelled requests through the whole controller, signed with a fixed key
// so that every input gets past the request check to the body, the route
// handlers and the error mapping. Input: the method on the first line, the
// path on the second, an idempotency key on the third (empty for none), and
// the body after that; a body starting with "~" is sent as body text as it
// is, anything else base64-encoded as the service would.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base64url.h"
#include "core/iso_time.h"
#include "core/json.h"
#include "host/controller/local_controller.h"
#include "host/foundation/crypto.h"
#include "host/service/tunnel_records.h"
#include "host/studio/test_support/fake_studio_ports.h"

namespace {

using namespace kelvane;

constexpr std::int64_t kNow = 1767225600000;
const std::string kToken = "fuzz-control-token-0123456789abcdef";

std::string_view line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const auto taken = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  host::service::TunnelRequest request;
  request.id = "fuzz-request-0001";
  request.method = std::string(line(rest));
  request.path = std::string(line(rest));
  const auto key = line(rest);
  if (!key.empty()) request.headers["idempotency-key"] = std::string(key);
  if (!rest.empty()) {
    request.body = rest.front() == '~' ? std::string(rest.substr(1)) : core::Base64::encode(rest);
  }
  request.deadline = core::ISOTime::string(kNow + 60000);
  request.headers["x-kelvane-signature"] = core::Base64URL::encode(host::foundation::hmacSha256(
      kToken, host::service::StudioHostContract::tunnelSigningInput(request)));

  boost::asio::io_context io;
  host::controller::ControllerOptions options(
      kToken, "host_fuzz", std::make_shared<host::studio::FakeStudioPort>(), "/nonexistent",
      "/nonexistent", std::make_shared<host::studio::FakeViewPort>(), false);
  options.now = [] { return kNow; };
  auto controller =
      std::make_shared<host::controller::LocalController>(io.get_executor(), std::move(options));
  host::service::TunnelResponse answer;
  bool answered = false;
  boost::asio::co_spawn(io, controller->handle(request), [&](std::exception_ptr e, auto value) {
    if (e) __builtin_trap();  // handle() never fails
    answer = std::move(value);
    answered = true;
  });
  io.run();
  if (!answered) __builtin_trap();
  // A correctly signed, fresh request is never refused by the check.
  if (answer.status == 401) __builtin_trap();
  if (answer.status < 200 || answer.status > 599) __builtin_trap();
  if (answer.body && !core::Base64::decode(*answer.body)) __builtin_trap();
  return 0;
}
