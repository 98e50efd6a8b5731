#pragma once

// The lines exchanged with Studio's MCP server: JSON-RPC 2.0, one compact
// JSON object per line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace kelvane::host::studio {

// The protocol version the host speaks in its initialize request.
inline constexpr std::string_view mcpProtocolVersion = "2025-06-18";

// The server's answer to one of our requests.
struct McpAnswer {
  std::int64_t id = 0;
  // Set for an error answer: the error's "message", else "StudioMCP error".
  std::optional<std::string> error;
  // The "result" member, or an empty object without one.
  core::JSON result;
};

// The longest string id of a server request that is answered: the reply
// repeats it, so a longer one is not worth the memory.
inline constexpr std::size_t longestServerId = 256;

// A request the server sends us (it has a "method" and an "id").
struct McpServerRequest {
  // Echoed as it came: a number, or a string of at most longestServerId bytes.
  core::JSON id;
  std::string method;
};

// Noise, a notification, or anything we do not read.
struct McpIgnored {};

using McpMessage = std::variant<McpIgnored, McpAnswer, McpServerRequest>;

// Reads one line of the server's output. A line with a "method" member is a
// message of the server's own, never an answer, even when its id equals one
// of ours: servers number their requests from 0 in the same id space. One
// whose id JSON-RPC does not allow (an object, an array, true or false), or
// a string id longer than longestServerId, is ignored.
McpMessage readMcpLine(std::string_view line);

// One request line, with its line feed.
std::string mcpRequestLine(std::int64_t id, std::string_view method, core::JSON params);
// The "notifications/initialized" line, with its line feed.
std::string mcpInitializedLine();
// Our reply to a server request: an empty result for "ping", "method not
// found" for everything else. With its line feed.
std::string mcpReplyLine(const McpServerRequest& request);

}  // namespace kelvane::host::studio
