/*
 * Decodes and encodes the newline-delimited JSON-RPC 2.0 lines exchanged with Studio's MCP server.
 * readMcpLine sorts each incoming line into an answer to us, a server request, or something
 * ignored, and the three writers build request, initialized and reply lines.
 */
#include "host/studio/mcp_wire.h"

namespace kelvane::host::studio {

using core::JSON;

McpMessage readMcpLine(std::string_view line) {
  // A cheap first-byte check skips noise lines before any parse is tried.
  if (line.empty() || line.front() != '{') return McpIgnored{};
  auto message = JSON::tryParse(line);
  if (!message || !message->isObject()) return McpIgnored{};
  const JSON* id = (*message)["id"];
  if (message->contains("method")) {
    const JSON* method = (*message)["method"];
    // Without an id (or with a null one) it is a notification: nothing to answer.
    if (id == nullptr || id->isNull()) return McpIgnored{};
    // Only numeric ids or strings of at most longestServerId bytes are kept, and the reply echoes
    // them verbatim.
    const bool number = id->isInt() || id->isDouble();
    const bool word = id->isString() && id->asString()->size() <= longestServerId;
    if (!number && !word) return McpIgnored{};
    McpServerRequest request;
    request.id = *id;
    if (const auto* name = method->asString()) request.method = *name;
    return request;
  }
  if (id == nullptr) return McpIgnored{};
  // Answers only match our requests by integer id, so any other id is ignored.
  auto number = id->asInt();
  if (!number) return McpIgnored{};
  McpAnswer answer;
  answer.id = *number;
  if (const JSON* error = (*message)["error"]) {
    const JSON* text = (*error)["message"];
    // An error without a string message gets the generic text.
    answer.error = text && text->isString() ? *text->asString() : std::string("StudioMCP error");
    return answer;
  }
  const JSON* result = (*message)["result"];
  answer.result = result ? *result : JSON::object();
  return answer;
}

std::string mcpRequestLine(std::int64_t id, std::string_view method, JSON params) {
  JSON request = {{"id", id},
                  {"jsonrpc", "2.0"},
                  {"method", std::string(method)},
                  {"params", std::move(params)}};
  return request.encoded() + "\n";
}

std::string mcpInitializedLine() {
  JSON note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  return note.encoded() + "\n";
}

std::string mcpReplyLine(const McpServerRequest& request) {
  JSON reply = {{"id", request.id}, {"jsonrpc", "2.0"}};
  if (request.method == "ping") {
    reply.set("result", JSON::object());
  } else {
    // -32601 is JSON-RPC's code for method not found.
    reply.set("error", JSON{{"code", -32601}, {"message", "Method not found"}});
  }
  return reply.encoded() + "\n";
}

}  // namespace kelvane::host::studio
