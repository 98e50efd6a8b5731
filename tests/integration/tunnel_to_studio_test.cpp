// The agent's requests on their whole way, in one process: signed by the
// development service and queued through its admin API, fetched by the real
// host loop, answered by the real operations controller over the real Studio
// bridge (the MCP client running the fake StudioMCP from a fake Studio
// install) and, for the live view, the real capture program watching the fake
// Studio window under Xvfb. Each answer is read back from the admin API.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_test_runner.h"
#include "core/base64url.h"
#include "core/json.h"
#include "dev_service.h"
#include "fake_studio_launcher.h"
#include "host/controller/local_controller.h"
#include "host/foundation/credentials.h"
#include "host/foundation/host_log.h"
#include "host/foundation/http_session.h"
#include "host/foundation/process_hygiene.h"
#include "host/foundation/system_log.h"
#include "host/service/host_loop.h"
#include "host/studio/local_studio.h"
#include "host/studio/native_view.h"
#include "host/studio/studio_install.h"
#include "host/studio/studio_log_sign_in.h"
#include "host/studio/studio_mcp.h"
#include "host/studio/test_support/fake_studio_install.h"
#include "link_test_support.h"
#include "private_network.h"
#include "receiver.h"
#include "test_temp_folder.h"
#include "wait_scale.h"
#include "xvfb_server.h"

namespace kelvane {
namespace {

namespace asio = boost::asio;
using core::JSON;
using host::foundation::testing::readFile;
using host::foundation::testing::TempFolder;
using host::foundation::testing::writeFile;
using host::service::TunnelResponse;
using namespace std::chrono_literals;

// Editor id written into the fake's state file; the session's attestation must report it as
// native_id, and Studio must receive it as studio_id on every tool call, which is how the tests
// tell that the right editor was used.
constexpr const char* kEditor = "studio-1";
// Window title passed to the fake Studio window in the live-view test.
constexpr const char* kTitle = "Obby - Roblox Studio";

// Gives the string inside a JSON value. A null pointer or a non-string value gives "", so a
// missing key compares unequal instead of being dereferenced.
std::string text(const JSON* value) {
  return value && value->asString() ? *value->asString() : std::string();
}

// Tunnel bodies travel Base64-encoded. This decodes one and parses it as JSON. When decoding fails
// it returns the string "<not base64>", and when parsing fails it returns "<not JSON>", so a
// failed assertion that prints the body shows why.
JSON bodyOf(const TunnelResponse& response) {
  const auto bytes = core::Base64::decode(response.body.value_or(""));
  if (!bytes) return JSON("<not base64>");
  return JSON::tryParse(std::string(bytes->begin(), bytes->end())).value_or(JSON("<not JSON>"));
}

// The journal's tools/call lines, as the fake StudioMCP received them.
std::vector<JSON> toolCalls(const std::string& journal) {
  std::vector<JSON> calls;
  std::string all = readFile(journal);
  std::size_t at = 0;
  // Splits the journal on newlines. A last line with no trailing newline is still read, because
  // end falls back to the file size. Lines that do not parse, and calls other than tools/call, are
  // skipped.
  while (at < all.size()) {
    auto end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    if (auto line = JSON::tryParse(all.substr(at, end - at));
        line && text((*line)["method"]) == "tools/call") {
      calls.push_back(*line);
    }
    // Steps past the newline. After the last line this goes past the size and ends the loop.
    at = end + 1;
  }
  return calls;
}

// Each test builds the whole chain through start(), which sets up the service, the Studio bridge,
// the optional capture view and the host loop. Tests then call openSession() before any rpc() or
// base(), because those read session_ and token_.
class TunnelToStudio : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any fixture starts children or opens sockets.
  static void SetUpTestSuite() { host::foundation::ignoreSigpipe(); }

  // Creates the fake home, a private temporary folder for the capture program, and the
  // controller's data folder before start() needs them.
  TunnelToStudio() {
    for (const auto& folder : {home(), temp / "tmp", temp / "host"})
      std::filesystem::create_directories(folder);
    ::chmod((temp / "tmp").c_str(), 0700);
  }

  // The loop is cancelled and awaited first, so nothing is still calling the controller, view or
  // bridge when their children are shut down. The runner is torn down last, because it is declared
  // first. An error from shutting down is recorded as a test failure, since a destructor must not
  // throw.
  ~TunnelToStudio() override {
    // Null when start() failed before the loop was launched; view_ and mcp_ can likewise be unset.
    if (running_) {
      running_->cancel();
      running_->finishedWithin(15s);
    }
    try {
      if (view_) runner_.run(view_->shutdown(), 15s);
      if (mcp_) runner_.run(mcp_->close(), 15s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "Studio's children did not end: " << e.what();
    }
  }

  // HOME for the fake Studio, the Studio install lookup and the sign-in log folder.
  std::string home() const { return temp / "home"; }
  // The user's Applications folder, where StudioInstall finds the installed Studio.
  std::string applications() const { return temp / "home/Applications"; }

  // Studio's MCP server and Info.plist beside the RobloxStudio already
  // installed (the fake Studio window).
  void installStudioBeside() {
    const std::string app = applications() + "/RobloxStudio.app";
    host::studio::testing::installExecutable(FAKE_STUDIO_MCP_PATH,
                                             app + "/Contents/MacOS/StudioMCP");
    writeFile(app + "/Contents/Info.plist", host::studio::testing::infoPlist("0.650.0.6500734"));
  }

  // The service with one paired host, the Studio bridge (one open editor on
  // cloud place 1818, signed in as the paired user), the controller (with the
  // capture program at `viewCommand` when given) and the host loop, online.
  void start(std::optional<std::string> viewCommand = std::nullopt) {
    // adminPort 0 lets the service take any free port; ask() reads the real one back through
    // adminPort().
    testing::DevServiceOptions options;
    options.adminPort = 0;
    options.pollHold = 1000ms;
    service_ = std::make_unique<testing::DevService>(options);
    // The host key is registered with the service, and the pairing it returns is written into the
    // credentials, so the loop starts already paired.
    auto credentials = host::foundation::Credentials::make(service_->origin());
    const auto host = service_->addHost(credentials.publicKey);
    hostId_ = host.hostId;
    credentials.paired = host::foundation::Credentials::Paired{
        host.hostId, host.controlToken, host.robloxUserId, "2026-01-01T00:00:00.000Z"};
    userId_ = host.robloxUserId;

    // One edit-mode editor whose identity carries the paired user's id and place 1818, universe
    // 1003 and creator 9. These are exactly the ids openSession() puts in its connection and
    // workspace, which is why the session comes out bound and ready at once.
    writeFile(temp / "studio.json",
              JSON{{"editors", JSON::array({JSON{{"id", kEditor},
                                                 {"mode", "edit"},
                                                 {"name", "Obby (placeId: 1818)"},
                                                 {"identity", JSON{{"userId", userId_},
                                                                   {"placeId", "1818"},
                                                                   {"universeId", "1003"},
                                                                   {"creatorId", "9"},
                                                                   {"creatorType", "User"},
                                                                   {"name", "Obby"}}}}})}}
                  .encoded());

    // Found as the daemon finds it, in the user's Applications folder, and
    // started with the fake's state and journal.
    const host::studio::StudioInstall::Environment environment{{"HOME", home()}};
    // System Applications points at a folder that is never created, so the only install that can
    // be found is the one under the fake home.
    host::studio::StudioLocations locations;
    locations.systemApplications = temp / "no-applications";
    // Copied into locals so the command lambda captures values rather than this.
    const std::string state = temp / "studio.json", journal = journal_;
    // Run when the bridge needs to start StudioMCP. It returns nullopt when no install is found;
    // otherwise it appends the fake's state and journal arguments to the found command.
    host::studio::StudioMcp::Command command =
        [environment, locations, state,
         journal]() -> asio::awaitable<std::optional<host::studio::ProcessCommand>> {
      auto found = host::studio::StudioInstall::mcp(environment, locations);
      if (found) {
        found->arguments.insert(found->arguments.end(), {"--state", state, "--journal", journal});
      }
      co_return found;
    };
    // One bridge shared by LocalStudio, the controller (through studio) and the loop, and closed
    // by the destructor.
    mcp_ = host::studio::StudioMcp::create(runner_.executor(), std::move(command),
                                           {"kelvane-studio-host", "test"}, log_);
    auto studio = std::make_shared<host::studio::LocalStudio>(mcp_);
    // Reads sign-in from the Studio log folder installed under the fake home.
    auto signIn = std::make_shared<host::studio::StudioLogSignIn>(
        runner_.executor(), host::studio::testing::installLogFolder(home()));

    // Without a view command, view_ stays null and the controller gets no capture view; the tools
    // test runs this way.
    if (viewCommand) {
      host::studio::NativeView::Options viewOptions;
      viewOptions.command = *viewCommand;
      viewOptions.temporaryFolder = temp / "tmp";
      view_ = host::studio::NativeView::create(runner_.executor(), viewOptions);
    }
    host::controller::ControllerOptions controllerOptions(
        host.controlToken, host::service::StudioHostContract::hostProfileId(host.hostId), studio,
        temp / "host/places", temp / "host/inputs", view_, false);
    controllerOptions.signIn = signIn;
    auto controller = std::make_shared<host::controller::LocalController>(
        runner_.executor(), std::move(controllerOptions));

    host::service::HostLoop::Options loopOptions;
    // The same 5 ms delay after every failure, whatever the attempt count, so reconnects never
    // slow the test.
    loopOptions.backoff = [](std::int64_t) { return 5ms; };
    loop_ = std::make_unique<host::service::HostLoop>(
        runner_.executor(), credentials, "1.0.0", studio, signIn, controller, log_, nullptr,
        []() -> asio::awaitable<host::service::StudioFacts> {
          co_return host::service::StudioFacts{};
        },
        [](host::service::HelloStudio, std::optional<core::HelloAccount>) -> asio::awaitable<void> {
          co_return;
        },
        [this](const host::service::HostState& s) { states_.add(s); }, loopOptions);
    // Runs the loop's coroutine on the runner; the destructor cancels it and waits for it to
    // finish.
    running_ = std::make_unique<host::service::test::Background<host::service::HostState>>(
        runner_.executor(), loop_->run());
    // Start only returns once the most recent state is Online. The assertion is fatal inside a
    // void helper, so callers wrap start() in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(states_.waitUntil(
        [](const std::vector<host::service::HostState>& all) {
          return !all.empty() && all.back().is<host::service::HostState::Online>();
        },
        testing::scaled(20s)));
  }

  // One request as the agent sends it: queued through the admin API, signed
  // by the service, and its answer read back from the admin API.
  TunnelResponse ask(const std::string& method, const std::string& path,
                     std::optional<JSON> json = std::nullopt,
                     std::map<std::string, std::string> headers = {}) {
    // The request the service signs and tunnels: method and path, plus an optional JSON body and
    // an optional header object.
    JSON request{{"method", method}, {"path", path}};
    if (json) request.set("json", *json);
    if (!headers.empty()) {
      JSON named = JSON::object();
      for (const auto& [name, value] : headers) named.set(name, value);
      request.set("headers", named);
    }
    const std::string admin = "http://127.0.0.1:" + std::to_string(service_->adminPort());
    host::foundation::HttpRequest queue;
    queue.method = "POST";
    queue.url = admin + "/admin/hosts/" + hostId_ + "/requests";
    queue.headers = {{"content-type", "application/json"}};
    queue.body = request.encoded();
    // Queueing must answer 201 with the request id; that id is then used to fetch the answer.
    const auto queued = runner_.run(http_->send(queue), 15s);
    EXPECT_EQ(queued.status, 201) << queued.body;
    const std::string id = text(JSON::parse(queued.body)["id"]);

    host::foundation::HttpRequest fetch;
    // Timeouts nest: the service holds the fetch for up to 40 s, the HTTP timeout is 45 s, and the
    // runner waits 50 s, so each outer wait outlasts the one inside it.
    fetch.url = admin + "/admin/requests/" + id + "/response?wait=40";
    fetch.timeout = 45s;
    const auto answer = runner_.run(http_->send(fetch), 50s);
    EXPECT_EQ(answer.status, 200) << path << " was not answered";
    // A non-200 fetch gives an empty TunnelResponse, so the caller's status check fails instead of
    // parsing a body that is not there.
    if (answer.status != 200) return TunnelResponse{};
    return TunnelResponse::fromJSON(JSON::parse(answer.body));
  }

  // A ready session on the open editor, with its writer lease and an access
  // token for MCP calls, as an agent takes them.
  void openSession() {
    // Connection, then workspace, then session, with each step taking ids from the bodies before
    // it. The workspace target repeats the editor identity from studio.json.
    const auto connection =
        ask("POST", "/v1/connections",
            JSON{{"profile_id", host::service::StudioHostContract::hostProfileId(hostId_)},
                 {"expected_roblox_user_id", userId_}});
    ASSERT_EQ(connection.status, 200) << bodyOf(connection).encoded();
    const auto workspace =
        ask("POST", "/v1/workspaces",
            JSON{{"kind", "live_cloud_place"},
                 {"target", JSON{{"creator", JSON{{"type", "user"}, {"id", "9"}}},
                                 {"place_id", "1818"},
                                 {"universe_id", "1003"}}}});
    ASSERT_EQ(workspace.status, 200) << bodyOf(workspace).encoded();
    const auto opened = ask("POST", "/v1/sessions",
                            JSON{{"connection_id", text(bodyOf(connection)["id"])},
                                 {"workspace_id", text(bodyOf(workspace)["id"])}});
    ASSERT_EQ(opened.status, 200) << bodyOf(opened).encoded();
    const JSON session = bodyOf(opened);
    session_ = text(session["id"]);
    // Bound at once: the editor shows the workspace's place.
    ASSERT_EQ(text(session["status"]), "ready") << session.encoded();
    // The attestation names the Studio editor that the session was bound to.
    const JSON* attestation = (*session["data"])["attestation"];
    ASSERT_TRUE(attestation) << session.encoded();
    EXPECT_EQ(text((*attestation)["native_id"]), kEditor);

    // Generation 1 is the new session's generation. The lease's id and fence go into the access
    // request, and the access token becomes the Bearer token that rpc() sends.
    const auto lease = ask("POST", base() + "/writer-lease", JSON{{"expected_generation", 1}});
    ASSERT_EQ(lease.status, 200) << bodyOf(lease).encoded();
    const auto access = ask("POST", base() + "/access",
                            JSON{{"expected_generation", 1},
                                 {"lease_id", *bodyOf(lease)["id"]},
                                 {"expected_lease_fence", *bodyOf(lease)["fence"]},
                                 {"ttl_seconds", 600}});
    ASSERT_EQ(access.status, 200) << bodyOf(access).encoded();
    token_ = text(bodyOf(access)["access_token"]);
    ASSERT_FALSE(token_.empty());
  }

  // Posts one JSON-RPC message to the session's MCP endpoint. It needs openSession() to have run
  // first.
  TunnelResponse rpc(JSON message) {
    return ask("POST", base() + "/mcp", std::move(message),
               {{"authorization", "Bearer " + token_}});
  }

  // Before openSession() the id is empty, so this path has no session in it.
  std::string base() const { return "/v1/sessions/" + session_; }

  // First, so it outlives everything that holds its executor.
  host::foundation::testing::AsyncTestRunner runner_{4};
  TempFolder temp;
  // The fake StudioMCP writes one JSON line for each message it receives; toolCalls() reads these
  // lines back.
  std::string journal_ = temp / "journal.log";
  std::shared_ptr<host::foundation::HostLog> log_ = std::make_shared<host::foundation::HostLog>(
      std::nullopt, false, host::foundation::LogLevel::warn,
      host::foundation::HostLog::Options{
          std::make_shared<host::foundation::CapturingSystemLog>(), {}, -1});
  // Used only for calls to the admin API, not by the host loop.
  std::shared_ptr<host::foundation::HttpSession> http_ = host::foundation::makeSession();
  std::unique_ptr<testing::DevService> service_;
  std::shared_ptr<host::studio::StudioMcp> mcp_;
  std::shared_ptr<host::studio::NativeView> view_;
  std::unique_ptr<host::service::HostLoop> loop_;
  std::unique_ptr<host::service::test::Background<host::service::HostState>> running_;
  host::service::test::Recorded<host::service::HostState> states_;
  std::string hostId_, userId_, session_, token_;
};

TEST_F(TunnelToStudio, ToolsAreListedAndCalledInTheSessionsEditor) {
  // Installed before start(), because the bridge's command looks for the install whenever it
  // starts StudioMCP.
  host::studio::testing::installStudio(applications());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(openSession());

  const auto listed = rpc(JSON{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_EQ(listed.status, 200) << bodyOf(listed).encoded();
  const JSON list = bodyOf(listed);
  EXPECT_EQ(*list["id"], JSON(1));
  std::vector<std::string> names;
  const JSON* tools = (*list["result"])["tools"];
  ASSERT_TRUE(tools && tools->isArray()) << list.encoded();
  for (const auto& tool : *tools->asArray()) names.push_back(text(tool["name"]));
  EXPECT_NE(std::find(names.begin(), names.end(), "execute_luau"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "list_roblox_studios"), names.end());
  // Studio's own save is offered in its host form only.
  EXPECT_EQ(std::find(names.begin(), names.end(), "save_place"), names.end());

  // The operation key in _meta is what the lookup below finds the operation by.
  const auto called = rpc(
      JSON{{"jsonrpc", "2.0"},
           {"id", "call-1"},
           {"method", "tools/call"},
           {"params",
            JSON{{"name", "execute_luau"},
                 {"arguments", JSON{{"code", "return 1+1"}}},
                 {"_meta", JSON{{"remote_roblox_studio.operation_key", "whole-path-luau-1"}}}}}});
  ASSERT_EQ(called.status, 200) << bodyOf(called).encoded();
  const JSON answer = bodyOf(called);
  EXPECT_EQ(*answer["id"], JSON("call-1"));
  const JSON* result = answer["result"];
  ASSERT_TRUE(result) << answer.encoded();
  EXPECT_EQ(*(*result)["isError"], JSON(false));
  // The fake answers a script with the editor's place as Studio reports it.
  const JSON* content = (*result)["content"];
  ASSERT_TRUE(content && content->isArray() && !content->asArray()->empty()) << answer.encoded();
  // The fake's script result is JSON carried as text in the first content item.
  const auto reported = JSON::tryParse(text((*content->asArray())[0]["text"]));
  ASSERT_TRUE(reported) << answer.encoded();
  EXPECT_EQ(text((*reported)["placeId"]), "1818");
  // The operation id is returned in the result's _meta and read back below.
  const std::string operation = text((*(*result)["_meta"])["remote_roblox_studio.operation_id"]);
  ASSERT_FALSE(operation.empty()) << answer.encoded();

  // Studio ran the agent's script in the session's own editor.
  const auto calls = toolCalls(journal_);
  // The last tools/call in the journal is this script, because the listing sent no tools/call.
  ASSERT_FALSE(calls.empty());
  const JSON* params = calls.back()["params"];
  ASSERT_TRUE(params);
  EXPECT_EQ(text((*params)["name"]), "execute_luau");
  EXPECT_EQ(text((*(*params)["arguments"])["code"]), "return 1+1");
  EXPECT_EQ(text((*(*params)["arguments"])["studio_id"]), kEditor);

  // The operation stays readable by its id and by its key.
  const auto byId = ask("GET", "/v1/operations/" + operation);
  ASSERT_EQ(byId.status, 200) << bodyOf(byId).encoded();
  EXPECT_EQ(text(bodyOf(byId)["state"]), "succeeded");
  const auto byKey = ask("GET", base() + "/operations/lookup?operation_key=whole-path-luau-1");
  ASSERT_EQ(byKey.status, 200) << bodyOf(byKey).encoded();
  EXPECT_EQ(text(bodyOf(byKey)["id"]), operation);
  // The call went to Studio once; the lookups only read.
  EXPECT_EQ(toolCalls(journal_).size(), calls.size());
}

TEST_F(TunnelToStudio, LiveViewOfferIsAnsweredAndAFrameIsAJpeg) {
  // Skips unless the macro's network condition is met; the WebRTC viewer needs it.
  REQUIRE_PRIVATE_NETWORK();
  testing::XvfbServer xvfb;
  // The fake Studio window runs as the installed Studio app.
  testing::FakeStudio window(applications(), xvfb.display(), home(), {"--title", kTitle});
  installStudioBeside();
  // A wrapper that starts the capture program with the Xvfb display and the fake home, made
  // executable and given to start() as the view command.
  const std::string launcher = temp / "vistrel";
  std::ofstream(launcher) << "#!/bin/sh\nDISPLAY='" << xvfb.display() << "' HOME='" << home()
                          << "' exec '" << VISTREL_PATH << "'\n";
  ::chmod(launcher.c_str(), 0755);
  ASSERT_NO_FATAL_FAILURE(start(launcher));
  ASSERT_NO_FATAL_FAILURE(openSession());

  std::string error;
  // Default options; its SDP offer is sent through the tunnel as the agent's viewer.
  auto receiver = vistrel::webrtc::Receiver::create({}, error);
  ASSERT_TRUE(receiver) << error;
  // fps=15 is the frame rate the viewer asks for; a new peer is answered with 201 rather than 200.
  const auto offered = ask("POST", base() + "/viewport/rtc?expected_generation=1&fps=15",
                           JSON{{"sdp", receiver->offer()}});
  ASSERT_EQ(offered.status, 201) << bodyOf(offered).encoded();
  const JSON answer = bodyOf(offered);
  const std::string sdp = text(answer["sdp"]);
  // Checks that the answer looks like SDP: it starts with the version line and has a video media
  // section.
  EXPECT_TRUE(sdp.starts_with("v=0\r\n")) << sdp;
  EXPECT_NE(sdp.find("m=video "), std::string::npos) << sdp;
  EXPECT_FALSE(text(answer["peer"]).empty());
  // The answer is a working one: the viewer connects and pictures arrive.
  ASSERT_TRUE(receiver->accept(sdp, error)) << error;
  // Waits, with scaled time, until at least one frame has been received over the connection.
  EXPECT_TRUE(receiver->waitFor([&] { return receiver->stats().frames > 0; }, testing::scaled(15s)))
      << receiver->failure();
  receiver->close();

  const auto frame = ask("GET", base() + "/viewport/frame?expected_generation=1");
  ASSERT_EQ(frame.status, 200) << bodyOf(frame).encoded();
  EXPECT_EQ(frame.headers.at("content-type"), "image/jpeg");
  // A body that is missing or not Base64 becomes no bytes, which fails the size check below rather
  // than crashing the test.
  const auto jpeg = core::Base64::decode(frame.body.value_or("")).value_or(core::Bytes{});
  // More than 4 bytes keeps the start and end marker pairs apart. FF D8 is the JPEG start-of-image
  // marker, and FF D9 is the end-of-image marker.
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xff);
  EXPECT_EQ(jpeg[1], 0xd8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xff);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xd9);
  // The picture came from the capture program, not from Studio's own capture.
  for (const auto& call : toolCalls(journal_))
    EXPECT_NE(text((*call["params"])["name"]), "screen_capture");
}

}  // namespace
}  // namespace kelvane
