/*
 * Checks the MCP wire's line reader and reply writer against a table of stdout lines. Each row
 * names the kind `readMcpLine` must give, and for answers the id and error text. Then it checks
 * the length bound on string ids, and the exact lines `mcpReplyLine` writes for a ping and for an
 * unknown method.
 */
#include "host/studio/mcp_wire.h"

#include <gtest/gtest.h>

namespace kelvane::host::studio {
namespace {

using core::JSON;

TEST(McpWireTest, ReadsEachKindOfLine) {
  struct Case {
    const char* line;
    // Compared as text with the name derived from the variant below; `id` and `error` are checked
    // only when the kind is "answer".
    const char* kind;  // "ignored", "answer", "request"
    std::int64_t id = 0;
    std::optional<std::string> error = std::nullopt;
  };
  // Among the rows: a leading space, a string id and a fractional id make no answer, while 2.0
  // matches 2 and a trailing "\r" is accepted. A null error or a non-text message gives "StudioMCP
  // error", and an error beside a result still wins.
  const Case cases[] = {
      {"StudioMCP v1 ready", "ignored"},
      {" {\"id\":1,\"result\":{}}", "ignored"},
      {"{not json", "ignored"},
      {"{\"id\":\"2\",\"result\":{}}", "ignored"},
      {"{\"id\":2.5,\"result\":{}}", "ignored"},
      {"{\"id\":null,\"result\":{}}", "ignored"},
      {"{\"result\":{}}", "ignored"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}", "ignored"},
      {"{\"id\":2.0,\"result\":{}}", "answer", 2},
      {"{\"id\":3,\"result\":{}}\r", "answer", 3},
      {"{\"error\":null,\"id\":4}", "answer", 4, "StudioMCP error"},
      {"{\"error\":{\"message\":7},\"id\":4}", "answer", 4, "StudioMCP error"},
      {"{\"error\":{\"message\":\"no\"},\"id\":4,\"result\":{}}", "answer", 4, "no"},
      // A server request whose id equals one of ours is still a request.
      {"{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}", "request"},
      {"{\"id\":\"s1\",\"method\":\"roots/list\"}", "request"},
      {"{\"id\":-1.5e300,\"method\":\"ping\"}", "request"},
      // Ids JSON-RPC does not allow, or too long to repeat, get no reply.
      {"{\"id\":{\"a\":1},\"method\":\"ping\"}", "ignored"},
      {"{\"id\":[1],\"method\":\"ping\"}", "ignored"},
      {"{\"id\":true,\"method\":\"ping\"}", "ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto message = readMcpLine(c.line);
    // Anything that is neither an answer nor a server request counts as "ignored".
    std::string kind = std::holds_alternative<McpAnswer>(message)          ? "answer"
                       : std::holds_alternative<McpServerRequest>(message) ? "request"
                                                                           : "ignored";
    // ASSERT stops the whole test at the first wrong kind, before the answer fields are read.
    ASSERT_EQ(kind, c.kind);
    if (auto* answer = std::get_if<McpAnswer>(&message)) {
      EXPECT_EQ(answer->id, c.id);
      EXPECT_EQ(answer->error, c.error);
    }
  }
  // A string id is repeated in the reply, so its length is bounded.
  auto withId = [](std::size_t length) {
    // A request whose string id is exactly `length` characters long.
    return readMcpLine("{\"id\":\"" + std::string(length, 'i') + "\",\"method\":\"ping\"}");
  };
  // The bound is inclusive: `longestServerId` characters pass, one more is ignored.
  EXPECT_TRUE(std::holds_alternative<McpServerRequest>(withId(longestServerId)));
  EXPECT_TRUE(std::holds_alternative<McpIgnored>(withId(longestServerId + 1)));
  // `std::get` throws unless this is an answer; an answer carrying neither result nor error is
  // expected to get an empty object as its result.
  auto plain = std::get<McpAnswer>(readMcpLine("{\"id\":1}"));
  EXPECT_EQ(plain.result, JSON::object());
}

TEST(McpWireTest, RepliesToServerRequestsWithTheirOwnId) {
  EXPECT_EQ(mcpReplyLine(McpServerRequest{JSON(0), "ping"}),
            "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // Any method but ping gets the JSON-RPC -32601 error. Keys come out in alphabetical order, and
  // the line ends in "\n".
  EXPECT_EQ(mcpReplyLine(McpServerRequest{JSON("a"), "sampling/createMessage"}),
            "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":\"a\","
            "\"jsonrpc\":\"2.0\"}\n");
}

}  // namespace
}  // namespace kelvane::host::studio
