// The host's file tools end to end: links fetched over HTTPS from a test
// server, Studio played by the fake MCP server through the real client.
#include "host/studio/file_tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "async_test_runner.h"
#include "core/hex.h"
#include "host/foundation/on_strand.h"
#include "host/foundation/process_hygiene.h"
#include "host/studio/studio_mcp.h"
#include "host/studio/test_support/fake_mcp_world.h"
#include "https_file_server.h"
#include "test_temp_folder.h"

namespace kelvane::host::studio {
namespace {

namespace asio = boost::asio;
using core::JSON;
using foundation::testing::AsyncTestRunner;
using foundation::testing::TempFolder;
using kelvane::testing::HttpsFileServer;
using namespace std::chrono_literals;

// The png value is 48 bytes long (8 + 40), which is the Content-Length the upload test expects.
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
const std::string jpeg = "\xff\xd8\xff jpeg \xff\xd9";

// A member that must be there.
const JSON& get(const JSON& value, std::string_view key) {
  // A fixed placeholder, so a missing member makes a comparison fail with a readable value instead
  // of dereferencing null.
  static const JSON missing("<missing>");
  const JSON* member = value[key];
  return member ? *member : missing;
}

// The JSON report the fake put in the text of its result: the last text block.
JSON report(const JSON& result) {
  // Assumes the result has a content array with at least one block. The first block holds the
  // upload text, and the last holds the fake's report.
  const JSON::Array& content = *result["content"]->asArray();
  return JSON::parse(*content.back()["text"]->asString());
}

class FileToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { foundation::ignoreSigpipe(); }

  FileToolsTest()
      : server_([](const std::string& path) -> std::optional<std::string> {
          if (path.starts_with("/png")) return HttpsFileServer::ok(png);
          if (path.starts_with("/jpeg")) return HttpsFileServer::ok(jpeg);
          if (path.starts_with("/model")) return HttpsFileServer::ok("model bytes " + path);
          if (path == "/empty") return HttpsFileServer::ok("");
          return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }) {
    // The real MCP client runs the fake world's command; the destructor closes it.
    mcp_ = StudioMcp::create(runner_.executor(), world_.command(), {"kelvane-studio-host", "9.9"},
                             nullptr);
    context_.studioId = "studio-1";
    // Only the test server's origin is allowed, so links to other hosts are denied.
    context_.origins = {server_.origin()};
    // Staging goes under the temp folder, where nothingStaged() can inspect it.
    context_.stagingDir = temp_ / "inputs";
    context_.session = foundation::makeSession({server_.caFile(), std::nullopt});
    // The lambda holds its own shared_ptr to the client, and each Studio call gets a 30s limit.
    context_.call = [mcp = mcp_](std::string tool, JSON arguments) {
      return mcp->call(std::move(tool), std::move(arguments), 30s);
    };
  }
  // close() runs in the destructor body, before any member, the runner and world included, is
  // destroyed.
  ~FileToolsTest() override { runner_.run(mcp_->close()); }

  std::string link(const std::string& path) const { return server_.origin() + path; }

  JSON run(std::string_view tool, JSON arguments) {
    // As in the host, the tool runs inside an actor (the controller).
    return runner_.run(
        foundation::onStrand(asio::make_strand(runner_.executor()),
                             fileTool(std::string(tool), std::move(arguments), context_)),
        30s);
  }

  // The code of the call's InputError, or "ok".
  std::string outcome(std::string_view tool, JSON arguments) {
    // Only InputError is caught. Any other exception propagates and fails the test.
    try {
      run(tool, std::move(arguments));
      return "ok";
    } catch (const InputError& e) {
      return e.code();
    }
  }

  bool nothingStaged() const {
    // Passes when the staging folder was never created or is empty again.
    return !std::filesystem::exists(context_.stagingDir) ||
           std::filesystem::is_empty(context_.stagingDir);
  }

  // The tool calls Studio received.
  std::vector<JSON> studioCalls() const {
    std::vector<JSON> out;
    // world_.received() holds every JSON line the fake was sent. Only tools/call requests are
    // kept, as their params.
    for (const auto& line : world_.received()) {
      JSON message = JSON::parse(line);
      if (const JSON* method = message["method"]; method && *method == JSON("tools/call"))
        out.push_back(*message["params"]);
    }
    return out;
  }

  TempFolder temp_;
  HttpsFileServer server_;
  testing::FakeMcpWorld world_;
  AsyncTestRunner runner_;
  std::shared_ptr<StudioMcp> mcp_;
  FileToolContext context_;
};

TEST_F(FileToolsTest, StoreImageStagesAPrivateFileForStudioAndRemovesIt) {
  JSON result =
      run(FileTools::storeImage,
          JSON{{"studio_id", "ignored"}, {"url", link("/png?sig=abc")}, {"file_name", "cat.gif"}});
  JSON seen = report(result);
  const std::string path = *get(get(seen, "file"), "path").asString();
  EXPECT_EQ(get(seen, "arguments"), (JSON{{"studio_id", "studio-1"}, {"filePath", path}}));
  EXPECT_TRUE(path.ends_with(".png")) << "the extension comes from the bytes";
  EXPECT_EQ(get(get(seen, "file"), "hex"), JSON(core::hexString(png)));
  // The fake reports the modes it saw while the file existed. Once the call returns, the path is
  // gone.
  EXPECT_EQ(get(get(seen, "file"), "fileMode"), JSON("600"));
  EXPECT_EQ(get(get(seen, "file"), "folderMode"), JSON("700"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(nothingStaged());
}

TEST_F(FileToolsTest, UploadServesTheImagesOnLoopbackAndGivesBackTheAgentsLinks) {
  const std::string first = link("/png?sig=1"), second = link("/jpeg?sig=2");
  JSON result = run(FileTools::uploadImage,
                    JSON{{"studio_id", "ignored"},
                         {"files", JSON::array({JSON{{"url", first}, {"file_name", "a.png"}},
                                                JSON{{"url", second}, {"file_name", "b.jpg"}}})}});
  // Studio's text names the agent's links, so relink rewrote the loopback links it held.
  EXPECT_EQ(*result["content"]->asArray()->front()["text"]->asString(),
            "Uploaded " + first + ". Uploaded " + second + ". ");
  JSON seen = report(result);
  EXPECT_EQ(get(get(seen, "arguments"), "studio_id"), JSON("studio-1"));
  // The report shows agent links as well, because relink rewrote the whole result, the text block
  // holding the report included.
  EXPECT_EQ(get(get(seen, "arguments"), "imagePaths"), JSON::array({first, second}));
  const JSON::Array& fetched = *seen["fetched"]->asArray();
  ASSERT_EQ(fetched.size(), 2u);
  // The fake read the full HTTP response from the loopback link: headers, then the 48 png bytes.
  EXPECT_EQ(
      get(fetched[0], "hex"),
      JSON(core::hexString("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 48\r\n"
                           "Connection: close\r\n\r\n" +
                           png)));
  EXPECT_EQ(
      get(fetched[1], "hex"),
      JSON(core::hexString("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                           std::to_string(jpeg.size()) + "\r\nConnection: close\r\n\r\n" + jpeg)));
  // No loopback address, with or without a port, appears anywhere in the encoded result.
  EXPECT_EQ(result.encoded().find("127.0.0.1:" + std::to_string(0)), std::string::npos);
  EXPECT_EQ(result.encoded().find("http://127.0.0.1"), std::string::npos);
  EXPECT_TRUE(nothingStaged());
}

// Ten is the most one upload accepts.
TEST_F(FileToolsTest, TenImagesAreFetchedInOrder) {
  JSON files = JSON::array();
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    paths.push_back("/png-" + std::to_string(i));
    files.push(JSON{{"url", link(paths.back())}, {"file_name", "x.png"}});
  }
  JSON result = run(FileTools::uploadImage, JSON{{"studio_id", "s"}, {"files", files}});
  // The server saw the paths in the order given, which shows the fetches run one after another.
  EXPECT_EQ(server_.requested(), paths);
  const JSON seen = report(result);
  const JSON::Array& fetched = *seen["fetched"]->asArray();
  ASSERT_EQ(fetched.size(), 10u);
  for (const auto& f : fetched)
    EXPECT_TRUE(get(f, "hex").asString()->starts_with(core::hexString("HTTP/1.1 200 OK")))
        << f.encoded();
}

TEST_F(FileToolsTest, OpenCloudStagesEveryFileAndSendsExactlyTheRequest) {
  // "Model.RBXMX" checks that the extension is lowered. The second file's contentType overrides
  // the type its .png name would give.
  JSON result = run(FileTools::openCloud,
                    JSON{{"studio_id", "ignored"},
                         {"method", "POST"},
                         {"endpoint", "/assets/v1/assets"},
                         {"body", "{\"displayName\":\"x\"}"},
                         {"scopes", JSON::array({"asset:write"})},
                         {"files", JSON::array({JSON{{"name", "fileContent"},
                                                     {"url", link("/model1")},
                                                     {"file_name", "Model.RBXMX"}},
                                                JSON{{"name", "thumb.nail-1"},
                                                     {"url", link("/model2")},
                                                     {"file_name", "t.png"},
                                                     {"contentType", "image/x-custom+png"}}})}});
  JSON seen = report(result);
  const JSON& sent = get(seen, "arguments");
  const JSON::Array& files = *sent["files"]->asArray();
  ASSERT_EQ(files.size(), 2u);
  // Each file sent to Studio carries only name, path and contentType; url and file_name are
  // dropped. studio_id comes from the context.
  EXPECT_EQ(sent, (JSON{{"method", "POST"},
                        {"endpoint", "/assets/v1/assets"},
                        {"body", "{\"displayName\":\"x\"}"},
                        {"scopes", JSON::array({"asset:write"})},
                        {"studio_id", "studio-1"},
                        {"files", JSON::array({JSON{{"name", "fileContent"},
                                                    {"path", get(files[0], "path")},
                                                    {"contentType", "model/x-rbxm"}},
                                               JSON{{"name", "thumb.nail-1"},
                                                    {"path", get(files[1], "path")},
                                                    {"contentType", "image/x-custom+png"}}})}}));
  const JSON::Array& staged = *seen["files"]->asArray();
  // The staged path takes the lowered extension, rbxmx.
  EXPECT_TRUE(files[0]["path"]->asString()->ends_with(".rbxmx"));
  EXPECT_EQ(get(staged[0], "hex"), JSON(core::hexString("model bytes /model1")));
  EXPECT_EQ(get(staged[1], "hex"), JSON(core::hexString("model bytes /model2")));
  for (const auto& f : staged) {
    EXPECT_EQ(get(f, "fileMode"), JSON("600"));
    EXPECT_EQ(get(f, "folderMode"), JSON("700"));
  }
  // Both files of one call are staged in the same folder.
  EXPECT_EQ(std::filesystem::path(*files[0]["path"]->asString()).parent_path(),
            std::filesystem::path(*files[1]["path"]->asString()).parent_path());
  EXPECT_TRUE(nothingStaged());
}

TEST_F(FileToolsTest, ARefusedFileStopsTheRestAndLeavesNothingBehind) {
  JSON files = JSON::array();
  for (int i = 1; i <= 5; ++i) {
    const std::string url =
        i == 3 ? "https://elsewhere.example/model3" : link("/model" + std::to_string(i));
    files.push(JSON{{"name", "f"}, {"url", url}, {"file_name", "m.rbxm"}});
  }
  EXPECT_EQ(
      outcome(FileTools::openCloud,
              JSON{{"studio_id", "s"}, {"method", "PATCH"}, {"endpoint", "/x"}, {"files", files}}),
      "file_url_denied");
  // The third, refused link stops the call before it is fetched, so /model4 and /model5 are never
  // requested. The two files already staged are removed.
  EXPECT_EQ(server_.requested(), (std::vector<std::string>{"/model1", "/model2"}));
  EXPECT_TRUE(nothingStaged());

  // An upload whose second link is refused fetches only the first.
  JSON images = JSON::array({JSON{{"url", link("/png-a")}, {"file_name", "a.png"}},
                             JSON{{"url", "http://insecure.example/b.png"}, {"file_name", "b"}},
                             JSON{{"url", link("/png-c")}, {"file_name", "c.png"}}});
  EXPECT_EQ(outcome(FileTools::uploadImage, JSON{{"studio_id", "s"}, {"files", images}}),
            "image_url_denied");
  // requested() keeps the paths from the first half of this test, so only its last entry is
  // checked.
  EXPECT_EQ(server_.requested().back(), "/png-a");
  // Covers both halves: neither call reached Studio.
  EXPECT_TRUE(studioCalls().empty()) << "Studio was never asked";
}

TEST_F(FileToolsTest, MalformedCallsAreRefusedBeforeAnythingIsFetched) {
  auto upload = [&](int count) {
    JSON files = JSON::array();
    for (int i = 0; i < count; ++i) files.push(JSON{{"url", link("/png")}, {"file_name", "a.png"}});
    return JSON{{"studio_id", "s"}, {"files", files}};
  };
  auto cloud = [&](JSON file, std::string method = "POST") {
    return JSON{{"studio_id", "s"},
                {"method", method},
                {"endpoint", "/x"},
                {"files", JSON::array({std::move(file)})}};
  };
  auto cloudFile = [&](std::string fileName, std::optional<std::string> type = std::nullopt,
                       std::string name = "f") {
    JSON f{{"name", name}, {"url", link("/model")}, {"file_name", fileName}};
    if (type) f.set("contentType", *type);
    return f;
  };
  const std::string store = std::string(FileTools::storeImage);
  // The last two cases reach the server, one returning an empty body and one a 404. They still
  // stage nothing and call no Studio tool.
  struct Case {
    const char* name;
    std::string tool;
    JSON arguments;
    const char* want;
  } cases[] = {
      {"store: an extra member", store,
       JSON{{"studio_id", "s"}, {"url", link("/png")}, {"file_name", "a"}, {"name", "x"}},
       "media_unavailable"},
      {"store: file_name not a string", store,
       JSON{{"studio_id", "s"}, {"url", link("/png")}, {"file_name", 3}}, "media_unavailable"},
      {"store: no file_name", store, JSON{{"studio_id", "s"}, {"url", link("/png")}},
       "media_unavailable"},
      {"store: arguments not an object", store, JSON::array(), "media_unavailable"},
      {"an unknown tool", "remote_roblox_studio_other", JSON::object(), "media_unavailable"},
      {"upload: no files", std::string(FileTools::uploadImage), upload(0), "media_unavailable"},
      {"upload: eleven files", std::string(FileTools::uploadImage), upload(11),
       "media_unavailable"},
      {"cloud: lower-case method", std::string(FileTools::openCloud),
       cloud(cloudFile("m.rbxm"), "post"), "invalid_upload"},
      {"cloud: a double extension", std::string(FileTools::openCloud),
       cloud(cloudFile("archive.tar.gz")), "invalid_file"},
      {"cloud: no extension", std::string(FileTools::openCloud), cloud(cloudFile("model")),
       "invalid_file"},
      {"cloud: a parameter in the type", std::string(FileTools::openCloud),
       cloud(cloudFile("a.png", "image/png; q=1")), "invalid_upload"},
      {"cloud: a space in the form field", std::string(FileTools::openCloud),
       cloud(cloudFile("a.png", std::nullopt, "my file")), "invalid_upload"},
      {"cloud: an empty file", std::string(FileTools::openCloud),
       cloud(JSON{{"name", "f"}, {"url", link("/empty")}, {"file_name", "a.wav"}}), "invalid_file"},
      {"cloud: a failed fetch", std::string(FileTools::openCloud),
       cloud(JSON{{"name", "f"}, {"url", link("/gone")}, {"file_name", "a.wav"}}),
       "file_fetch_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.tool, c.arguments), c.want);
  }
  // None of the cases produced a Studio tool call.
  EXPECT_TRUE(studioCalls().empty());
  EXPECT_TRUE(nothingStaged());

  // Without allowed origins no tool takes work, whatever it is given.
  context_.origins.clear();
  for (std::string_view tool :
       {FileTools::storeImage, FileTools::uploadImage, FileTools::openCloud})
    EXPECT_EQ(outcome(tool, upload(1)), "media_unavailable");
}

TEST(OpenCloudFiles, KindsAndContentTypes) {
  // The 16 extensions in the table. Upper-case "RBXMX" maps to rbxmx, and an empty contentType
  // keeps the table's type.
  EXPECT_EQ(openCloudFileKinds().size(), 16u);
  EXPECT_EQ(openCloudFile(JSON{{"name", "f"}, {"url", "u"}, {"file_name", "Model.RBXMX"}}),
            (OpenCloudFile{"f", "u", "rbxmx", "model/x-rbxm"}));
  EXPECT_EQ(
      openCloudFile(JSON{{"name", "f"}, {"url", "u"}, {"file_name", "a.mp3"}, {"contentType", ""}}),
      (OpenCloudFile{"f", "u", "mp3", "audio/mpeg"}));
}

TEST(FileToolRefusals, StudioToolsThatMustNotRunHereAreAnsweredWithTheirText) {
  const std::string path = "it reads a path on this computer. Pass library files instead.";
  // The single refusal text for any url that studioMayFetch rejects. The domain at its end comes
  // from robloxWebDomain.
  const std::string httpGet =
      "Not sent: Studio here reads only Roblox\xe2\x80\x99s own sites "
      "(https://\xe2\x80\xa6roblox.com).";
  // An explicit port 443 on https is allowed. http, user info, port 8080, a missing url and array
  // arguments are all refused. open_cloud_invoke is refused only with a non-empty files array.
  // Lookup is case-sensitive, so Save_Place passes.
  struct Case {
    const char* tool;
    JSON arguments;
    std::optional<std::string> want;
  } cases[] = {
      {"set_active_studio", JSON::object(),
       "Not sent: set_active_studio does not run on this computer: the session already chose "
       "this Studio window, and keeps it."},
      {"subagent", JSON::object(),
       "Not sent: subagent does not run on this computer: start a helper with your own tools "
       "instead."},
      {"create_skill", JSON::object(),
       "Not sent: create_skill does not run on this computer: keep what the team should know in "
       "a note instead."},
      {"edit_skill", JSON::object(),
       "Not sent: edit_skill does not run on this computer: keep what the team should know in a "
       "note instead."},
      {"submit_feedback", JSON::object(),
       "Not sent: submit_feedback does not run on this computer: send feedback with your own "
       "tools instead."},
      {"save_place", JSON::object(),
       "Not sent: save_place does not run on this computer: use studio_save for the editor this "
       "session controls."},
      {"store_image", JSON::object(),
       "Not sent: store_image does not run on this computer: " + path},
      {"upload_image", JSON::object(),
       "Not sent: upload_image does not run on this computer: " + path},
      {"http_get", JSON{{"url", "https://apis.roblox.com:443/x"}}, std::nullopt},
      {"http_get", JSON{{"url", "http://www.roblox.com/x"}}, httpGet},
      {"http_get", JSON{{"url", "https://me@www.roblox.com/x"}}, httpGet},
      {"http_get", JSON{{"url", "https://www.roblox.com:8080/x"}}, httpGet},
      {"http_get", JSON::object(), httpGet},
      {"http_get", JSON::array(), httpGet},
      {"open_cloud_invoke", JSON{{"files", JSON::array({JSON{{"path", "/etc/passwd"}}})}},
       "Not sent: open_cloud_invoke reads its files from a path on this computer. Pass library "
       "files instead."},
      {"open_cloud_invoke", JSON{{"files", JSON::array()}}, std::nullopt},
      {"open_cloud_invoke", JSON{{"files", "x"}}, std::nullopt},
      {"Save_Place", JSON::object(), std::nullopt},
      {"execute_luau", JSON::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(refusal(c.tool, c.arguments), c.want);
  }
}

TEST(FileToolList, ThreeDefinitionsAsTheProxyListsThem) {
  const std::string s = R"({"type":"string"})";
  // Members appear in sorted order (description, inputSchema, name), not the order definition()
  // builds them in, so this also checks that encoded() writes keys sorted.
  const std::string want =
      R"([{"description":"Store an image from a signed link as a Roblox image asset",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"file_name":)" +
      s + R"(,"studio_id":)" + s + R"(,"url":)" + s +
      R"(},"required":["studio_id","url","file_name"],"type":"object"},)"
      R"("name":"remote_roblox_studio_store_image"},)"
      R"({"description":"Upload images from signed links as Roblox image assets",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{"files":{"items":)"
      R"({"additionalProperties":false,"properties":{"file_name":)" +
      s + R"(,"url":)" + s +
      R"(},"required":["url","file_name"],"type":"object"},"maxItems":10,"minItems":1,)"
      R"("type":"array"},"studio_id":)" +
      s +
      R"(},"required":["studio_id","files"],"type":"object"},)"
      R"("name":"remote_roblox_studio_upload_image"},)"
      R"({"description":"Send an Open Cloud request with files from signed links, under the )"
      R"(account signed in to Studio","inputSchema":{"additionalProperties":false,"properties":)"
      R"({"body":)" +
      s + R"(,"endpoint":)" + s +
      R"(,"files":{"items":{"additionalProperties":)"
      R"(false,"properties":{"contentType":)" +
      s + R"(,"file_name":)" + s + R"(,"name":)" + s + R"(,"url":)" + s +
      R"(},"required":["name","url","file_name"],"type":"object"},)"
      R"("maxItems":5,"minItems":1,"type":"array"},"method":{"enum":["POST","PUT","PATCH"],)"
      R"("type":"string"},"scopes":{"items":)" +
      s + R"(,"type":"array"},"studio_id":)" + s +
      R"(},"required":["studio_id","method","endpoint","files"],"type":"object"},)"
      R"("name":"remote_roblox_studio_open_cloud_invoke"}])";
  EXPECT_EQ(fileToolList().encoded(), want);
  // Three names, one for each definition listed.
  EXPECT_EQ(FileTools::names().size(), 3u);
}

}  // namespace
}  // namespace kelvane::host::studio
