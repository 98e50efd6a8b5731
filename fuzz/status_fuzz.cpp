#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/daemon_status.h"

// A status line from a host of any build: reading never crashes, and what the
// reader accepts writes bytes that read back to the same value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane::core;
  auto json = JSON::tryParse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  DaemonStatus status;
  try {
    status = DaemonStatus::fromJSON(*json);
  } catch (const DecodeError&) {
    return 0;
  }
  const std::string written = status.toJSON().encoded();
  const DaemonStatus again = DaemonStatus::fromJSON(JSON::parse(written));
  if (again.toJSON().encoded() != written) std::abort();
  (void)again.state.describe(std::chrono::system_clock::now());
  return 0;
}
