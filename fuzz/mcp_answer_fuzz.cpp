#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "host/studio/mcp_wire.h"

// Any line from Studio's MCP server is read without fault, and a server
// request is always answered with a line that reads back as an answer or
// noise, never as another request.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = kelvane::host::studio::readMcpLine(line);
  if (auto* request = std::get_if<kelvane::host::studio::McpServerRequest>(&message)) {
    std::string reply = kelvane::host::studio::mcpReplyLine(*request);
    if (reply.empty() || reply.back() != '\n') std::abort();
    reply.pop_back();
    auto back = kelvane::host::studio::readMcpLine(reply);
    if (std::holds_alternative<kelvane::host::studio::McpServerRequest>(back)) std::abort();
  }
  return 0;
}
