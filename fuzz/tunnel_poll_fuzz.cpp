// Poll answers from the service: decoding, the whole-answer refusal and the
// per-request checks, plus the signing input of every accepted request.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/service/tunnel_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto requests = kelvane::host::service::TunnelPoll::accept(body);
  if (!requests) return 0;
  if (requests->size() > 16) __builtin_trap();
  for (const auto& request : *requests) {
    if (!request.isValid()) __builtin_trap();
    (void)kelvane::host::service::StudioHostContract::tunnelSigningInput(request);
    (void)request.header("x-kelvane-signature");
    (void)request.toJSON().encoded();
  }
  return 0;
}
