// Tool calls the host answers itself: captures with their guards and
// fallbacks, the stored captures the service downloads, the pictures of
// Studio's results, and the file tools.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base64url.h"
#include "core/hex.h"
#include "host/controller/controller_test_support.h"
#include "host/controller/local_controller.h"
#include "host/controller/view_test_support.h"
#include "host/foundation/crypto.h"
#include "host/studio/file_tools.h"
#include "host/studio/input_links.h"
#include "host/studio/jpeg_downscale.h"

namespace kelvane::core {
// Failures show the JSON text.
void PrintTo(const JSON& value, std::ostream* out) { *out << value.encoded(); }
}  // namespace kelvane::core

namespace kelvane::host::controller {
namespace {

using namespace testing;
namespace asio = boost::asio;
using Call = studio::FakeStudioPort::Call;
using Bytes = std::vector<std::uint8_t>;

// The host tool names as the agent calls them. Studio call names in the cases are compared against
// these.
constexpr std::string_view desktopCapture = "remote_roblox_studio_desktop_capture";
constexpr std::string_view recordScreen = "remote_roblox_studio_record_screen";

// A vector of size bytes set to mark, with the fixed header written over its first 16 bytes. size
// must be at least 16, and different marks make pictures with different bytes.
Bytes pngBytes(std::uint8_t mark, std::size_t size = 32) {
  // Sized first: growing a short vector trips g++ 12's bounds warning at -O3.
  Bytes png(size, mark);
  const std::uint8_t header[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                 0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  std::copy(std::begin(header), std::end(header), png.begin());
  return png;
}

// An MCP image block with the bytes in base64.
JSON imageBlock(std::string mimeType, const Bytes& bytes) {
  return JSON{
      {"type", "image"}, {"mimeType", std::move(mimeType)}, {"data", core::Base64::encode(bytes)}};
}

// A tool result holding one text block.
JSON textResult(std::string text) {
  return JSON{{"content", JSON::array({JSON{{"type", "text"}, {"text", std::move(text)}}})}};
}

// The viewport tests' session on cloud place 1818, bound to editor
// "studio-1" whose window is titled "Obby", with a bearer token for its tool
// calls.
struct ToolSession : Bound {
  // Takes a writer lease and then an access token for the session, the same way the editor-close
  // tests do, so every call below can carry a bearer.
  explicit ToolSession(bool withView = true,
                       const std::function<void(ControllerOptions&)>& adjust = {})
      : Bound(withView, adjust) {
    const JSON lease =
        bodyOf(post("/v1/sessions/" + session + "/writer-lease", JSON{{"expected_generation", 1}}));
    token = text(bodyOf(post("/v1/sessions/" + session + "/access",
                             JSON{{"expected_generation", 1},
                                  {"lease_id", *lease["id"]},
                                  {"expected_lease_fence", *lease["fence"]}})),
                 "access_token");
  }

  service::TunnelResponse post(const std::string& path, JSON body,
                               std::optional<std::string> bearer = {}) {
    // With a bearer, resign runs after the authorization header is set, so it sees the final
    // headers.
    auto request = makeRequest({"POST", path, std::move(body), {}, clock + 60000});
    if (bearer) {
      request.headers["authorization"] = *bearer;
      resign(request);
    }
    return send(request);
  }

  // The tool result of one call, without the operation id.
  JSON call(std::string_view name, JSON arguments = JSON::object()) {
    // Each call gets a fresh key, operation-key-1, operation-key-2 and so on. A repeated key would
    // return the stored result instead of reaching Studio.
    const auto answer =
        post("/v1/sessions/" + session + "/mcp",
             JSON{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "tools/call"},
                  {"params", JSON{{"name", name},
                                  {"arguments", std::move(arguments)},
                                  {"_meta", JSON{{"remote_roblox_studio.operation_key",
                                                  "operation-key-" + std::to_string(++keys)}}}}}},
             "Bearer " + token);
    const JSON body = bodyOf(answer);
    EXPECT_EQ(answer.status, 200) << body.encoded();
    const JSON* result = body["result"];
    EXPECT_TRUE(result) << body.encoded();
    if (!result) return JSON();
    JSON out = *result;
    // The operation id differs from run to run; removing _meta lets results be compared with fixed
    // JSON.
    out.erase("_meta");
    return out;
  }

  service::TunnelResponse artifact(const std::string& artifactId, bool content = false) {
    // With content, the /content route is used, which serves the stored bytes as base64 in the
    // body, with their type in content-type.
    return ask({"GET", "/v1/artifacts/" + artifactId + (content ? "/content" : "")});
  }

  std::string token;
  int keys = 0;
};

const JSON::Array& contentOf(const JSON& result) {
  // The empty array is static, so the returned reference stays valid when a result has no content
  // array.
  static const JSON::Array none;
  const JSON* content = result["content"];
  return content && content->asArray() ? *content->asArray() : none;
}

bool isError(const JSON& result) {
  const JSON* flag = result["isError"];
  // Only a boolean true counts as an error; a missing or non-boolean flag does not.
  return flag && flag->asBool() == true;
}

Bytes bytesOf(const service::TunnelResponse& answer) {
  // A missing body or text that is not base64 gives empty bytes, which no expectation here
  // matches.
  return core::Base64::decode(answer.body.value_or("")).value_or(Bytes{});
}

// A link block's artifact id when it has the link's shape and type; else "".
std::string linkedId(const JSON& block, const std::string& mimeType) {
  const std::string id = text(block, "name");
  // The whole block is compared, so an extra member or a different uri or type yields "".
  if (block != JSON{{"type", "resource_link"},
                    {"name", id},
                    {"uri", "artifact://" + id},
                    {"mimeType", mimeType}}) {
    return {};
  }
  // 36 characters: "art_" followed by 32 lower-case hex digits.
  if (id.size() != 36 || !id.starts_with("art_") ||
      id.find_first_not_of("0123456789abcdef", 4) != std::string::npos) {
    return {};
  }
  return id;
}

// Table-driven: each case runs one tool and compares the Studio call names, the capture-program
// requests (operation and arguments joined by spaces), the outcome, and the stored bytes of any
// final link.
TEST(HostTools, CapturesTakeTheirBranch) {
  const Bytes jpeg = smallJpeg();
  ASSERT_FALSE(jpeg.empty());
  const Bytes frame{0xFF, 0xD8, 0xFF, 0xD9};  // the fake capture program's still
  const Bytes recording{0, 0, 0, 8, 'f', 't', 'y', 'p'};
  using Setup = std::function<void(ToolSession&)>;
  // Studio answers screen_capture with the given result and every other call with plain text.
  auto engineAnswers = [](JSON result) -> Setup {
    return [result](ToolSession& s) {
      s.studio->onCall([result](const Call& c) -> asio::awaitable<JSON> {
        co_return c.name == "screen_capture" ? result : textResult("from Studio");
      });
    };
  };
  const Setup minimized = [](ToolSession& s) {
    s.view->change([](auto& v) { v.minimized = true; });
  };
  // The view turns minimized while Studio runs the capture, so only the check after the call sees
  // it. Those cases expect one screen_capture followed by viewport_minimized.
  const Setup minimizedDuringCall = [&jpeg](ToolSession& s) {
    auto view = s.view;
    s.studio->onCall([view, &jpeg](const Call&) -> asio::awaitable<JSON> {
      view->change([](auto& v) { v.minimized = true; });
      co_return screenCaptureResult(jpeg);
    });
  };
  // Listed without a window name, and no name known from its identity.
  const Setup windowUnknown = [](ToolSession& s) {
    Editor editor{"studio-1", "42"};
    editor.identity = studio::StudioIdentity{"42", "1818", "1003", "9", "User", {}};
    s.studio->set({editor});
  };

  struct Case {
    const char* name;
    bool withView;
    std::string_view tool;
    JSON arguments;
    Setup setup;
    std::string outcome;  // "ok", "refused", or the operation's failure word
    std::vector<std::string> studioCalls;
    std::vector<std::string> viewAsked;
    std::string linkType;  // of the link the result ends with; "" for none
    Bytes linked;          // the stored bytes, when known
  };
  const std::vector<Case> cases = {
      {"refused Studio tool", true, "save_place", JSON::object(), {}, "refused", {}, {}, "", {}},
      {"window still",
       true,
       desktopCapture,
       JSON{{"area", "window"}},
       {},
       "ok",
       {},
       {"target Obby", "frame hd window"},
       "image/jpeg",
       frame},
      {"engine still",
       true,
       desktopCapture,
       JSON::object(),
       {},
       "ok",
       {"screen_capture"},
       {"minimized Obby", "minimized Obby"},
       "image/jpeg",
       {}},
      {"engine gives no frame: the view instead",
       true,
       desktopCapture,
       JSON{{"area", "view"}},
       engineAnswers(JSON{{"content", JSON::array()}, {"isError", true}}),
       "ok",
       {"screen_capture"},
       {"minimized Obby", "minimized Obby", "target Obby", "frame hd view"},
       "image/jpeg",
       frame},
      {"engine call fails: the view instead",
       true,
       desktopCapture,
       JSON{{"area", 1}},
       [](ToolSession& s) {
         s.studio->onCall([](const Call&) -> asio::awaitable<JSON> {
           throw studio::StudioMcpError(studio::StudioMcpError::Kind::timeout, "late");
           co_return JSON();
         });
       },
       "ok",
       {"screen_capture"},
       {"minimized Obby", "target Obby", "frame hd view"},
       "image/jpeg",
       frame},
      {"engine, minimized before",
       true,
       desktopCapture,
       JSON::object(),
       minimized,
       "viewport_minimized",
       {},
       {"minimized Obby"},
       "",
       {}},
      {"engine, minimized after",
       true,
       desktopCapture,
       JSON::object(),
       minimizedDuringCall,
       "viewport_minimized",
       {"screen_capture"},
       {"minimized Obby", "minimized Obby"},
       "",
       {}},
      {"engine without a view port",
       false,
       desktopCapture,
       JSON::object(),
       {},
       "viewport_unavailable",
       {},
       {},
       "",
       {}},
      {"window still without a view port goes to Studio",
       false,
       desktopCapture,
       JSON{{"area", "window"}},
       {},
       "ok",
       {std::string(desktopCapture)},
       {},
       "",
       {}},
      {"recording",
       true,
       recordScreen,
       JSON{{"duration_seconds", 2.5}},
       {},
       "ok",
       {},
       {"target Obby", "record 3 hd view"},
       "video/mp4",
       recording},
      {"recording of the window",
       true,
       recordScreen,
       JSON{{"area", "window"}, {"duration_seconds", "12"}},
       {},
       "ok",
       {},
       {"target Obby", "record 12 hd window"},
       "video/mp4",
       recording},
      {"recording, capture program finds no window",
       true,
       recordScreen,
       JSON::object(),
       [](ToolSession& s) { s.view->change([](auto& v) {
                              v.target = {false, false};
                            }); },
       "viewport_not_found",
       {},
       {"target Obby"},
       "",
       {}},
      {"recording without a view port goes to Studio",
       false,
       recordScreen,
       JSON::object(),
       {},
       "ok",
       {std::string(recordScreen)},
       {},
       "",
       {}},
      {"video capture primes the view",
       true,
       "video_capture",
       JSON::object(),
       {},
       "ok",
       {"video_capture"},
       {"target Obby", "frame standard view"},
       "",
       {}},
      {"video capture, priming fails",
       true,
       "video_capture",
       JSON::object(),
       [](ToolSession& s) {
         s.view->change([](auto& v) { v.failures = {{"frame", "viewport_no_frame"}}; });
       },
       "ok",
       {"video_capture"},
       {"target Obby", "frame standard view"},
       "",
       {}},
      {"video capture, window unknown",
       true,
       "video_capture",
       JSON::object(),
       windowUnknown,
       "viewport_not_found",
       {},
       {},
       "",
       {}},
      {"video capture without a view port",
       false,
       "video_capture",
       JSON::object(),
       {},
       "ok",
       {"video_capture"},
       {},
       "",
       {}},
      {"guarded screen capture",
       true,
       "screen_capture",
       JSON::object(),
       {},
       "ok",
       {"screen_capture"},
       {"minimized Obby", "minimized Obby"},
       "image/jpeg",
       jpeg},
      {"screen capture, minimized before",
       true,
       "screen_capture",
       JSON::object(),
       minimized,
       "viewport_minimized",
       {},
       {"minimized Obby"},
       "",
       {}},
      {"screen capture, minimized after",
       true,
       "screen_capture",
       JSON::object(),
       minimizedDuringCall,
       "viewport_minimized",
       {"screen_capture"},
       {"minimized Obby", "minimized Obby"},
       "",
       {}},
      {"screen capture without a view port",
       false,
       "screen_capture",
       JSON{{"x", 1}},
       {},
       "ok",
       {"screen_capture"},
       {},
       "image/jpeg",
       jpeg},
      {"anything else",
       true,
       "execute_luau",
       JSON{{"code", "print(1)"}, {"studio_id", "forged"}},
       {},
       "ok",
       {"execute_luau"},
       {},
       "",
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolSession s(c.withView);
    // The default engine answer comes first, so a case's own setup can replace it.
    engineAnswers(screenCaptureResult(jpeg))(s);
    if (c.setup) c.setup(s);
    // Requests made while the session was being set up are skipped; only this call's requests are
    // compared.
    const std::size_t viewBefore = c.withView ? s.view->requests().size() : 0;

    const JSON result = s.call(c.tool, c.arguments);

    std::vector<std::string> studioCalls;
    for (const auto& call : s.studio->calls()) {
      studioCalls.push_back(call.name);
      // Every call reaching Studio is bound to "studio-1", even when the agent sent another
      // studio_id, as the "anything else" case does with "forged".
      EXPECT_EQ(text(call.arguments, "studio_id"), "studio-1");
      const bool engine = c.tool == desktopCapture && call.name == "screen_capture";
      // Only the engine still taken for a desktop capture uses a 6000 ms timeout. Every other
      // Studio call uses 60000 ms.
      EXPECT_EQ(call.timeout.count(), engine ? 6000 : 60000) << call.name;
      if (call.name == c.tool) {
        // A forwarded call carries what the agent sent, bound to the session's editor.
        JSON forwarded = c.arguments;
        forwarded.set("studio_id", "studio-1");
        EXPECT_EQ(call.arguments, forwarded) << call.name << ": " << call.arguments.encoded();
      }
    }
    EXPECT_EQ(studioCalls, c.studioCalls);
    std::vector<std::string> viewAsked;
    if (c.withView) {
      const auto requests = s.view->requests();
      for (std::size_t i = viewBefore; i < requests.size(); ++i) {
        std::string line = requests[i].operation;
        for (const auto& argument : requests[i].arguments) line += " " + argument;
        viewAsked.push_back(line);
      }
    }
    EXPECT_EQ(viewAsked, c.viewAsked);

    const auto& content = contentOf(result);
    ASSERT_FALSE(content.empty()) << result.encoded();
    if (c.outcome == "refused") {
      EXPECT_TRUE(isError(result));
      // The refused tool's case also lists no Studio calls, so the call was answered without
      // reaching Studio.
      EXPECT_TRUE(text(content[0], "text").starts_with("Not sent: save_place")) << result.encoded();
      continue;
    }
    if (c.outcome != "ok") {
      // A failure word becomes the same result that refusedResult builds, with nothing stored.
      EXPECT_EQ(result, refusedResult(c.outcome));
      continue;
    }
    EXPECT_FALSE(isError(result)) << result.encoded();
    if (c.linkType.empty()) {
      // A case without a link type expects the result to end in text, with no link appended.
      EXPECT_EQ(text(content.back(), "type"), "text") << result.encoded();
      continue;
    }
    const std::string artifactId = linkedId(content.back(), c.linkType);
    ASSERT_FALSE(artifactId.empty()) << result.encoded();
    const auto stored = s.artifact(artifactId, true);
    ASSERT_EQ(stored.status, 200);
    EXPECT_EQ(stored.headers.at("content-type"), c.linkType);
    const Bytes bytes = bytesOf(stored);
    if (!c.linked.empty()) {
      EXPECT_EQ(bytes, c.linked);
    } else {
      // Studio's picture, fitted again by the host.
      ASSERT_GE(bytes.size(), 4u);
      EXPECT_EQ(bytes[0], 0xFF);
      EXPECT_EQ(bytes[1], 0xD8);
    }
  }
}

TEST(HostTools, DesktopStillKeepsTheLargeSize) {
  // 1600x900 fits the large box as it is; the small box would shrink it to 1280x720.
  std::vector<std::uint8_t> grey(1600 * 900 * 3, 0x80);
  tjhandle h = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // A mid-grey picture, encoded with 4:2:0 subsampling at quality 80, so the host has a real JPEG
  // to fit.
  ASSERT_EQ(tjCompress2(h, grey.data(), 1600, 0, 900, TJPF_RGB, &buffer, &size, TJSAMP_420, 80, 0),
            0);
  const Bytes picture(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(h);

  ToolSession s;
  s.studio->onCall(
      [&picture](const Call&) -> asio::awaitable<JSON> { co_return screenCaptureResult(picture); });
  const JSON result = s.call(desktopCapture);
  const std::string artifactId = linkedId(contentOf(result).back(), "image/jpeg");
  ASSERT_FALSE(artifactId.empty()) << result.encoded();
  // The dimensions are read from the stored picture's header. 1600x900 shows the large box was
  // used and not the small one.
  EXPECT_EQ(studio::imageHeaderSize(bytesOf(s.artifact(artifactId, true))),
            (studio::PixelSize{1600, 900}));
}

TEST(HostTools, RecordingLengths) {
  struct Case {
    JSON asked;
    int seconds;
  };
  // Per this table: missing, 0, and text that is not a plain number give 10; numbers round up (0.4
  // to 1, 2.5 to 3); negatives give 1; anything above 30 gives 30. "2e1" counts as 20, but " 12",
  // "12s" and "0x10" fall back to 10.
  const std::vector<Case> cases = {
      {JSON(), 10},      {JSON(0), 10},     {JSON(0.4), 1},     {JSON(2.5), 3},   {JSON(-2.5), 1},
      {JSON(-7), 1},     {JSON(45), 30},    {JSON(1e300), 30},  {JSON("12"), 12}, {JSON("12s"), 10},
      {JSON(" 12"), 10}, {JSON("2e1"), 20}, {JSON("0x10"), 10}, {JSON(true), 10}, {JSON("nan"), 10},
      {JSON("-0.4"), 1}, {JSON(29.5), 30},  {JSON(""), 10},
  };
  for (const auto& c : cases) {
    // A null JSON stands for an absent argument and is passed as nullptr.
    const bool present = !c.asked.isNull();
    EXPECT_EQ(recordingSeconds(present ? &c.asked : nullptr), c.seconds) << c.asked.encoded();
  }
}

TEST(Artifacts, KeptSixteenForTenMinutes) {
  ToolSession s(false);
  std::uint8_t mark = 0;
  s.studio->onCall([&mark](const Call&) -> asio::awaitable<JSON> {
    // Each call returns a PNG with a new mark, 1 to 17, so every stored picture has distinct
    // bytes.
    co_return JSON{{"content", JSON::array({imageBlock("image/png", pngBytes(++mark))})}};
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) {
    const JSON result = s.call("execute_luau");
    ids.push_back(linkedId(contentOf(result).back(), "image/png"));
    ASSERT_FALSE(ids.back().empty()) << result.encoded();
  }
  // The seventeenth pushed the first out; the rest are served with their
  // type and bytes.
  expectRefusal(s.artifact(ids[0]), 404, "not_found", std::nullopt);
  expectRefusal(s.artifact(ids[0], true), 404, "not_found", std::nullopt);
  const Bytes last = pngBytes(17);
  const auto digest = foundation::sha256(std::span<const std::uint8_t>(last));
  // 32 bytes is pngBytes' default size. The digest is taken over those same 32 bytes.
  EXPECT_EQ(bodyOf(s.artifact(ids[16])),
            (JSON{{"id", ids[16]},
                  {"data", JSON{{"session_id", s.session},
                                {"generation", 1},
                                {"mime_type", "image/png"},
                                {"sha256", core::hexString(std::span<const std::uint8_t>(digest))},
                                {"bytes", 32}}}}));
  const auto content = s.artifact(ids[16], true);
  EXPECT_EQ(content.status, 200);
  EXPECT_EQ(content.headers, (std::map<std::string, std::string>{{"content-type", "image/png"}}));
  EXPECT_EQ(bytesOf(content), last);
  // Only the oldest of the seventeen went; the second is still served.
  EXPECT_EQ(s.artifact(ids[1], true).status, 200);

  // Ending the session leaves its captures to age out on their own.
  EXPECT_EQ(s.stop().status, 200);
  // 600000 ms is ten minutes: the capture is still served at that point and gone 1 ms later.
  s.pass(600000);
  EXPECT_EQ(s.artifact(ids[16]).status, 200);
  EXPECT_EQ(s.artifact(ids[16], true).status, 200);
  s.pass(1);
  // An aged id and one never made get the same answer.
  expectRefusal(s.artifact(ids[16]), 404, "not_found", std::nullopt);
  expectRefusal(s.artifact(ids[16], true), 404, "not_found", std::nullopt);
  expectRefusal(s.artifact("art_00000000000000000000000000000000"), 404, "not_found", std::nullopt);
}

// One tool call with an operation key on the session's MCP route.
service::TunnelResponse keyedCall(ToolSession& s, std::string_view name, const std::string& key) {
  return s.post(
      "/v1/sessions/" + s.session + "/mcp",
      JSON{{"jsonrpc", "2.0"},
           {"id", 1},
           {"method", "tools/call"},
           {"params",
            JSON{{"name", name}, {"_meta", JSON{{"remote_roblox_studio.operation_key", key}}}}}},
      "Bearer " + s.token);
}

std::string operationIdOf(const service::TunnelResponse& answer) {
  const JSON body = bodyOf(answer);
  const JSON* result = body["result"];
  // "" when the answer has no result or no _meta, which the callers treat as a failed call.
  return result && (*result)["_meta"]
             ? text(*(*result)["_meta"], "remote_roblox_studio.operation_id")
             : std::string();
}

TEST(Operations, FinishedOnesLetTheirPicturesGoButKeepTheirKeys) {
  // 64 MiB in the host; a sixteenth of it here, with pictures a sixteenth
  // of 1 MiB, keeps the test quick.
  EXPECT_EQ(ControllerOptions("", "", nullptr, "", "", nullptr, false).keptOperationBytes,
            64u << 20);
  // 4 << 20 is 4 MiB, a sixteenth of the host's 64 MiB.
  ToolSession s(false, [](ControllerOptions& o) { o.keptOperationBytes = 4 << 20; });
  // Each capture holds a picture of 64 KiB: 85 KiB of base64 text.
  const Bytes picture = pngBytes(7, 64 << 10);
  const JSON capture{{"content", JSON::array({imageBlock("image/png", picture)})}};
  s.studio->onCall([&capture](const Call& c) -> asio::awaitable<JSON> {
    co_return c.name == "screen_capture" ? capture : textResult("moved the part");
  });
  auto studioCalls = [&s](std::string_view name) {
    const auto calls = s.studio->calls();
    return std::count_if(calls.begin(), calls.end(),
                         [name](const Call& c) { return c.name == name; });
  };
  auto read = [&s](const std::string& id) { return s.ask({"GET", "/v1/operations/" + id}); };

  // A text-only result with its own key, made before the pictures, whose record must outlive the
  // shedding.
  const std::string luau = operationIdOf(keyedCall(s, "execute_luau", "luau-key-1"));
  ASSERT_FALSE(luau.empty());
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    ids.push_back(
        operationIdOf(keyedCall(s, "screen_capture", "picture-key-" + std::to_string(i))));
  }

  // 60 pictures would hold 5 MiB: the oldest results let theirs go, but no
  // record goes before its hour, and a repeated key reaches Studio no more.
  EXPECT_EQ(bodyOf(s.ask({"GET", "/v1/sessions/" + s.session +
                                     "/operations/lookup?operation_key=luau-key-1"})),
            bodyOf(read(luau)));
  // The repeated key answers with the first operation id, and Studio still saw only one
  // execute_luau.
  EXPECT_EQ(operationIdOf(keyedCall(s, "execute_luau", "luau-key-1")), luau);
  EXPECT_EQ(studioCalls("execute_luau"), 1);
  EXPECT_EQ(operationIdOf(keyedCall(s, "screen_capture", "picture-key-0")), ids[0]);
  EXPECT_EQ(studioCalls("screen_capture"), 60);

  // A shed result keeps its status, its key, its text and its link to the
  // stored capture; in place of its picture a text block says it was let go.
  const JSON letGo{{"type", "text"},
                   {"text", "The picture was let go: the host no longer keeps it."}};
  const JSON shed = bodyOf(read(ids[0]));
  EXPECT_EQ(text(shed, "state"), "succeeded");
  EXPECT_EQ(text(shed, "idempotency_key"), "picture-key-0");
  // The stored input holds only the bound studio_id, because keyedCall sends no arguments.
  EXPECT_EQ(*shed["input"],
            (JSON{{"name", "screen_capture"}, {"arguments", JSON{{"studio_id", "studio-1"}}}}));
  const auto& shedContent = contentOf(*shed["result"]);
  ASSERT_EQ(shedContent.size(), 2u) << shed.encoded();
  EXPECT_EQ(shedContent[0], letGo);
  EXPECT_FALSE(linkedId(shedContent[1], "image/png").empty()) << shed.encoded();
  // The oldest let theirs go; the newest 40 are whole.
  const JSON& whole = capture["content"]->asArray()->front();
  for (int i = 0; i < 60; ++i) {
    const JSON op = bodyOf(read(ids[i]));
    const auto& content = contentOf(*op["result"]);
    ASSERT_EQ(content.size(), 2u) << i;
    // Entries 12 to 19 are not checked, because the test does not pin down exactly where the cut
    // falls between shed and whole.
    if (i < 12) {
      EXPECT_EQ(content[0], letGo) << i;
    } else if (i >= 20) {
      EXPECT_EQ(content[0], whole) << i;
    }
  }
}

TEST(Operations, KeyOfARecordLetGoEarlyIsNeverRunAgain) {
  // At most three finished records are kept, so the fourth call pushes out the first before its
  // hour.
  ToolSession s(false, [](ControllerOptions& o) { o.keptOperations = 3; });
  s.studio->onCall(
      [](const Call&) -> asio::awaitable<JSON> { co_return textResult("moved the part"); });
  const std::string first = operationIdOf(keyedCall(s, "execute_luau", "luau-key-1"));
  for (int i = 2; i <= 4; ++i) {
    EXPECT_FALSE(
        operationIdOf(keyedCall(s, "execute_luau", "luau-key-" + std::to_string(i))).empty());
  }
  // Four finished ones, three kept: the first record went before its hour.
  // Read back, it is a gone operation.
  expectRefusal(s.ask({"GET", "/v1/operations/" + first}), 404, "not_found", std::nullopt);
  expectRefusal(
      s.ask({"GET", "/v1/sessions/" + s.session + "/operations/lookup?operation_key=luau-key-1"}),
      404, "not_found", std::nullopt);
  // Called again, the agent is told it ran (a 404 would say the session is
  // gone), under the id the operation had, and Studio is not asked again.
  const auto repeated = keyedCall(s, "execute_luau", "luau-key-1");
  ASSERT_EQ(repeated.status, 200);
  JSON told = refusedResult(
      "This call already ran under this operation key, and its result is no longer kept. Use a "
      "new operation key to run it again.");
  told.set("_meta", JSON{{"remote_roblox_studio.operation_id", first}});
  EXPECT_EQ(bodyOf(repeated), (JSON{{"jsonrpc", "2.0"}, {"id", 1}, {"result", told}}));
  // Still four calls: the repeat was answered from the remembered key without reaching Studio.
  EXPECT_EQ(s.studio->calls().size(), 4u);
  // A new key still runs.
  EXPECT_FALSE(operationIdOf(keyedCall(s, "execute_luau", "luau-key-5")).empty());
  EXPECT_EQ(s.studio->calls().size(), 5u);
}

TEST(Artifacts, PicturesInStudioResultsGetLinksUpToSixteen) {
  ToolSession s(false);
  std::vector<JSON> blocks;
  std::vector<std::pair<std::string, Bytes>> usable;
  // Unusable pictures first: they keep their place and get no link.
  const Bytes jpeg{0xFF, 0xD8, 0x01, 0xFF, 0xD9};
  // A JPEG missing its last byte, which decodeImage rejects because the bytes do not end as a JPEG
  // should.
  Bytes unended = jpeg;
  unended.pop_back();
  JSON broken = imageBlock("image/jpeg", jpeg);
  // A newline inside the base64 makes the text non-canonical, so the block gets no link.
  broken.set("data", core::Base64::encode(jpeg).insert(4, "\n"));
  // The unusable blocks: cut-off JPEG, broken base64, a GIF type, an image with no data, and a
  // member that is not an object.
  blocks = {JSON{{"type", "text"}, {"text", "twenty pictures"}},
            imageBlock("image/jpeg", unended),
            broken,
            imageBlock("image/gif", pngBytes(1)),
            JSON{{"type", "image"}, {"mimeType", "image/png"}},
            JSON("odd")};
  // A 20-byte WebP: "RIFF" at offset 0, "WEBP" at offset 8, zeros elsewhere. Byte 19 is then set
  // to i so each copy differs.
  Bytes webp(20, 0);
  std::copy_n("RIFF", 4, webp.begin());
  std::copy_n("WEBP", 4, webp.begin() + 8);
  for (std::uint8_t i = 0; i < 20; ++i) {
    std::pair<std::string, Bytes> picture;
    // The usable pictures rotate PNG, JPEG and WebP by i % 3, and only the first 16 of the 20 get
    // links.
    if (i % 3 == 0) picture = {"image/png", pngBytes(i)};
    if (i % 3 == 1) picture = {"image/jpeg", Bytes{0xFF, 0xD8, i, 0xFF, 0xD9}};
    if (i % 3 == 2) {
      webp[19] = i;
      picture = {"image/webp", webp};
    }
    blocks.push_back(imageBlock(picture.first, picture.second));
    usable.push_back(picture);
  }
  const JSON studioResult{{"content", JSON(JSON::Array(blocks))}, {"structuredContent", 1}};
  s.studio->onCall(
      [studioResult](const Call&) -> asio::awaitable<JSON> { co_return studioResult; });

  const JSON result = s.call("execute_luau");
  EXPECT_EQ(*result["structuredContent"], JSON(1));
  const auto& content = contentOf(result);
  // Links are appended after the blocks, which stay untouched and in their places: 26 blocks plus
  // 16 links.
  ASSERT_EQ(content.size(), blocks.size() + 16);
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(content[i], blocks[i]) << i;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string artifactId = linkedId(content[blocks.size() + i], usable[i].first);
    ASSERT_FALSE(artifactId.empty()) << content[blocks.size() + i].encoded();
    const auto stored = s.artifact(artifactId, true);
    EXPECT_EQ(stored.headers.at("content-type"), usable[i].first);
    EXPECT_EQ(bytesOf(stored), usable[i].second) << i;
  }

  // A result without usable pictures comes back as Studio sent it.
  const JSON plain{{"content", JSON::array({imageBlock("image/jpeg", unended)})}, {"x", 2}};
  s.studio->onCall([plain](const Call&) -> asio::awaitable<JSON> { co_return plain; });
  // With no usable picture, nothing is appended, and members such as "x" pass through unchanged.
  EXPECT_EQ(s.call("execute_luau"), plain);
}

TEST(HostTools, FileToolsRunInTheHost) {
  ToolSession s;
  const std::string origin = "https://files.example.test";
  const Bytes png = pngBytes(7);
  s.inputs->serve(origin + "/cat.png?sig=1", std::string(png.begin(), png.end()));
  s.studio->onCall(
      [](const Call& c) -> asio::awaitable<JSON> { co_return textResult("stored " + c.name); });
  const JSON store{
      {"studio_id", "any"}, {"url", origin + "/cat.png?sig=1"}, {"file_name", "c.png"}};
  using Case = studio::InputError::Case;
  auto refusal = [](Case which) { return refusedResult(studio::InputError(which).message()); };

  // Without allowed origins the tools take nothing.
  EXPECT_EQ(s.call(studio::FileTools::storeImage, store), refusal(Case::mediaUnavailable));
  s.run(s.controller->allowInputs({origin + "/"}));

  std::string stagedPath;
  // Checks during the call that the staged file exists, and records its path to check afterwards
  // that it was removed.
  s.studio->onCall([&stagedPath](const Call& c) -> asio::awaitable<JSON> {
    stagedPath = text(c.arguments, "filePath");
    EXPECT_TRUE(std::filesystem::exists(stagedPath));
    co_return textResult("stored " + c.name);
  });
  EXPECT_EQ(s.call(studio::FileTools::storeImage, store), textResult("stored store_image"));
  const auto calls = s.studio->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "store_image");
  // Studio receives only the bound studio_id and the staged path; the agent's url, file_name and
  // studio_id are not forwarded.
  EXPECT_EQ(calls[0].arguments, (JSON{{"studio_id", "studio-1"}, {"filePath", stagedPath}}));
  EXPECT_EQ(calls[0].timeout.count(), 60000);
  EXPECT_TRUE(stagedPath.starts_with(s.places / "inputs")) << stagedPath;
  EXPECT_FALSE(std::filesystem::exists(stagedPath)) << "the staged copy is gone after the call";

  struct Refused {
    const char* name;
    JSON arguments;
    Case which;
  };
  JSON extra = store;
  extra.set("name", "x");
  JSON elsewhere = store;
  elsewhere.set("url", "https://elsewhere.test/cat.png");
  JSON missing = store;
  missing.set("url", origin + "/missing.png");
  // The extra member is refused as mediaUnavailable, the other origin as imageUrlDenied, and a URL
  // the fake does not serve as imageFetchFailed.
  for (const auto& r : std::vector<Refused>{{"extra member", extra, Case::mediaUnavailable},
                                            {"another origin", elsewhere, Case::imageUrlDenied},
                                            {"fetch fails", missing, Case::imageFetchFailed}}) {
    EXPECT_EQ(s.call(studio::FileTools::storeImage, r.arguments), refusal(r.which)) << r.name;
  }
  EXPECT_EQ(s.studio->calls().size(), 1u) << "refused input never reaches Studio";
}

TEST(Clocks, TheWallClockSetEitherWayLeavesWhatOnlyTheHostJudges) {
  // The wall clock moves alone, as when NTP or the user sets it; the boot
  // clock, on which the host ages what nobody else sees, moves only as
  // time passes. Deadlines follow the wall clock as the service's do.
  struct Case {
    const char* name;
    std::int64_t wallMs;
    std::int64_t bootMs;
    bool kept;
  };
  // A day ahead a second later; a day behind once every lifetime (an
  // identity's 3 s up to a finished operation's hour) has run out.
  const Case cases[] = {{"set a day ahead", 86400000, 1000, true},
                        {"set a day back", -86400000, 3600001, false}};
  for (const auto& c : cases) {
    ToolSession s(false);
    s.studio->onCall([](const Call&) -> asio::awaitable<JSON> {
      co_return JSON{{"content", JSON::array({imageBlock("image/png", pngBytes(1))})}};
    });
    const auto called = keyedCall(s, "execute_luau", "key-clock-1");
    const std::string operation = operationIdOf(called);
    const std::string artifactId =
        linkedId(contentOf(*bodyOf(called)["result"]).back(), "image/png");
    ASSERT_FALSE(artifactId.empty()) << bodyOf(called).encoded();
    std::string place = "<roblox!";
    // A 100-byte place upload, sent as base64, whose aging the workspace request below exposes.
    place.resize(100, '\x01');
    const std::string upload =
        text(bodyOf(s.ask({"PUT", "/v1/places", {}, core::Base64::encode(place)})), "id");
    const RequestShape signIn{"GET", "/v1/connections/" + s.connection + "/signin"};
    EXPECT_EQ(s.ask(signIn).status, 200);
    // The identification count before the clocks move. Sign-in identifies again only once the
    // identity has aged on the boot clock.
    const int identified = s.studio->identifications();

    // Each case moves the wall clock and the boot clock separately. Being kept follows only the
    // boot clock.
    s.clock += c.wallMs;
    s.continuous += c.bootMs;
    const int status = c.kept ? 200 : 404;
    EXPECT_EQ(s.artifact(artifactId).status, status) << c.name;
    EXPECT_EQ(s.ask({"GET", "/v1/operations/" + operation}).status, status) << c.name;
    EXPECT_EQ(s.ask({"POST", "/v1/workspaces",
                     JSON{{"kind", "local_place"}, {"place_upload_id", upload}}})
                  .status,
              c.kept ? 200 : 409)
        << c.name;
    EXPECT_EQ(s.ask(signIn).status, 200);
    EXPECT_EQ(s.studio->identifications(), identified + (c.kept ? 0 : 1)) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::host::controller
