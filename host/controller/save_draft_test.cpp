/*
 * Drives the save-draft tool end to end through the controller's request handling. The Saving
 * fixture opens a workspace and a session of one kind, obtains a bearer token and sends MCP
 * requests. The fake Studio port records every call, so each test can count the "save_place" calls
 * that reached Studio. The first table changes Studio or the session before the call and checks
 * both the tool result and whether exactly one save went out naming only the bound editor. The
 * other tests cover the tool listing and how savePlaceResult turns Studio's answers into status
 * words.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/controller/local_controller.h"
#include "host/controller/session_test_support.h"

namespace kelvane::host::controller {
namespace {

using namespace testing;
namespace asio = boost::asio;

// The name the agent sees; Studio's own tool is "save_place", which the fake answers and the tests
// count.
const std::string saveTool = "remote_roblox_studio_save_draft";

// The shape savePlaceResult and refusedSaveResult return: one text item and the error flag, so
// results compare whole.
JSON textResult(const std::string& text, bool isError) {
  return JSON{{"content", JSON::array({JSON{{"type", "text"}, {"text", text}}})},
              {"isError", isError}};
}

// A controller with a view port and one bound session, whose agent holds a
// bearer token; Studio answers every save with a structured "Saved".
struct Saving : Sessions {
  // cloud binds by the identity Studio reports, file by the file name an editor shows, and window
  // by native id alone.
  enum class Kind { cloud, file, window };

  explicit Saving(Kind kind, std::string mode = "full_studio") : Sessions(true, true) {
    // Only the save is answered with content; the extra "_meta" is not part of the `saved` result
    // below, so the test also shows savePlaceResult drops it.
    studio->onCall([](const studio::FakeStudioPort::Call& call) -> asio::awaitable<JSON> {
      if (call.name != "save_place") co_return JSON::object();
      co_return JSON{
          {"content", JSON::array({JSON{{"type", "text"}, {"text", "saved"}}})},
          {"structuredContent", JSON{{"status", "Saved"}, {"location", "Cloud"}, {"version", 12}}},
          {"_meta", JSON{{"x", 1}}}};
    });
    std::string workspaceId;
    if (kind == Kind::cloud) {
      // The suffix on the name, and a second editor "e2" showing place "77", the place the agent's
      // arguments later name, make a save sent to the wrong editor visible.
      Editor mine = cloudEditor("e1");
      mine.name = "Obby (placeId: 1818)";
      studio->set({mine, cloudEditor("e2", "77")});
      workspaceId = workspace(cloudWorkspace());
    } else if (kind == Kind::file) {
      workspaceId = workspace(JSON{{"kind", "local_template"}, {"template", "baseplate"}});
      // The session opens the file in Studio; its editor then shows it.
      studio->onOpen([this](const studio::StudioLaunch::Place& place) {
        // Runs when the session opens its written file, so the editor appears with that file's
        // name and the file target binds to it.
        Editor mine{"e1", "42"};
        mine.file = std::filesystem::path(place.text).filename().string();
        studio->add(mine);
      });
    } else {
      // The window shows another place under another name; its target names only the native id, so
      // binding and the save still go to it.
      Editor window = cloudEditor("e1", "77");
      window.name = "Elsewhere";
      studio->set({window});
      workspaceId = workspace(JSON{{"kind", "open_window"}, {"native_id", "e1"}});
    }
    // 86400 seconds is the largest ttl the open accepts, so the session cannot expire during a
    // case.
    id = text(bodyOf(open(workspaceId, JSON{{"authority_mode", mode}, {"ttl_seconds", 86400}})),
              "id");
    EXPECT_EQ(text(view(id), "status"), "ready");
    // Full Studio access needs a writer lease first, with its id and fence passed on; inspection
    // takes access without one. Generation 1 is the fresh session's.
    if (mode == "full_studio") {
      const JSON lease =
          bodyOf(ask({"POST", base() + "/writer-lease", JSON{{"expected_generation", 1}}}));
      token = text(bodyOf(ask({"POST", base() + "/access",
                               JSON{{"expected_generation", 1},
                                    {"lease_id", *lease["id"]},
                                    {"expected_lease_fence", *lease["fence"]}}})),
                   "access_token");
    } else {
      token = text(bodyOf(ask({"POST", base() + "/access", JSON{{"expected_generation", 1}}})),
                   "access_token");
    }
  }

  std::string base() const { return "/v1/sessions/" + id; }

  service::TunnelResponse rpc(JSON message) {
    RequestShape shape{"POST", base() + "/mcp", std::move(message)};
    // Sixty seconds past the fake clock; the table checks that the save reaches Studio with a
    // 60000 ms timeout.
    shape.deadline = clock + 60000;
    auto request = makeRequest(shape);
    request.headers["authorization"] = "Bearer " + token;
    resign(request);
    return send(request);
  }

  // The tool result of one call, without the operation's id.
  JSON call(const std::string& name, JSON arguments = JSON::object()) {
    // Shared by every call in the run, so no two calls carry the same operation key.
    static int keys = 0;
    const auto answer =
        rpc(JSON{{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "tools/call"},
                 {"params", JSON{{"name", name},
                                 {"arguments", std::move(arguments)},
                                 {"_meta", JSON{{"remote_roblox_studio.operation_key",
                                                 "save-key-" + std::to_string(++keys)}}}}}});
    // Refusals come back inside a 200 answer, in the tool result.
    EXPECT_EQ(answer.status, 200) << bodyOf(answer).encoded();
    const JSON body = bodyOf(answer);
    const JSON* result = body["result"];
    // A missing result becomes null JSON, which then fails the caller's comparison.
    if (!result) return JSON();
    JSON kept = *result;
    kept.erase("_meta");
    return kept;
  }

  // Filtered by Studio's tool name, so calls to other tools do not count as saves.
  std::vector<studio::FakeStudioPort::Call> saves() const {
    std::vector<studio::FakeStudioPort::Call> found;
    for (const auto& c : studio->calls()) {
      if (c.name == "save_place") found.push_back(c);
    }
    return found;
  }

  std::string id;
  std::string token;
};

// A request the agent's side sends while a save waits on Studio.
asio::awaitable<void> sendMeanwhile(Saving& h, RequestShape shape) {
  // Sent straight to the controller, not through rpc, so it carries no bearer token.
  shape.deadline = h.clock + 60000;
  co_await h.controller->handle(makeRequest(std::move(shape)));
}

TEST(SaveDraft, SavesOnlyTheSessionsOwnPlaceForItsUser) {
  using Kind = Saving::Kind;
  // The text lists keys alphabetically, although savePlaceResult sets the status first.
  const JSON saved = textResult(R"({"location":"Cloud","status":"Saved","version":12})", false);
  struct Case {
    const char* name;
    Kind kind;
    std::string mode;
    // Runs once the session is bound and before the call.
    std::function<void(Saving&)> before;
    JSON expected;  // the tool result; a save happened when it is `saved`
  };
  auto editors = [](std::vector<Editor> list) {
    return [list](Saving& h) { h.studio->set(list); };
  };
  // A null user stands for Studio reporting nobody signed in; saveDraft asks for the identity
  // afresh, so a change after binding still counts.
  auto signedInAs = [](std::optional<std::string> user) {
    return [user](Saving& h) {
      Editor e = cloudEditor("e1");
      e.userId = user;
      h.studio->set({e});
    };
  };
  auto fileShown = [](std::optional<std::string> shown) {
    return [shown](Saving& h) {
      Editor e{"e1", "42"};
      e.file = shown;
      h.studio->set({e});
    };
  };
  // Something that happens while Studio is asked who the editor is.
  auto whileIdentifying = [](std::function<RequestShape(Saving&)> shape) {
    // Installed as Studio's identity hook. It removes itself before sending, so the request's own
    // handling cannot trigger it again, and it runs that request to the end before saveDraft's
    // identity question returns, so saveDraft's last look sees the change.
    return [shape](Saving& h) {
      h.studio->onIdentify([&h, shape](const std::string&) -> asio::awaitable<void> {
        h.studio->onIdentify(nullptr);
        co_await sendMeanwhile(h, shape(h));
      });
    };
  };
  // Every refused case expects the one fixed refusal, except where Studio cannot say who is signed
  // in, which yields a "studio_timeout" refusal instead.
  const std::vector<Case> cases = {
      {"cloud, its user and place", Kind::cloud, "full_studio", nullptr, saved},
      {"file, showing its file", Kind::file, "full_studio", nullptr, saved},
      {"window, whatever it shows", Kind::window, "full_studio", nullptr, saved},
      {"managed inspection", Kind::cloud, "managed_inspection", nullptr, refusedSaveResult()},
      {"signed in as another user", Kind::cloud, "full_studio", signedInAs("43"),
       refusedSaveResult()},
      {"signed out", Kind::cloud, "full_studio", signedInAs(std::nullopt), refusedSaveResult()},
      {"window signed in as another user", Kind::window, "full_studio", signedInAs("43"),
       refusedSaveResult()},
      {"another place shown", Kind::cloud, "full_studio", editors({cloudEditor("e1", "77")}),
       refusedSaveResult()},
      {"another universe shown", Kind::cloud, "full_studio",
       [](Saving& h) {
         // The case name says only the universe differs; a matching place alone is not enough for
         // the save.
         Editor e = cloudEditor("e1");
         e.identity = placeIdentity("42", "1818", "2002");
         h.studio->set({e});
       },
       refusedSaveResult()},
      {"file editor without a file", Kind::file, "full_studio", fileShown(std::nullopt),
       refusedSaveResult()},
      {"file editor showing another file", Kind::file, "full_studio",
       fileShown("Baseplate-00000000.rbxlx"), refusedSaveResult()},
      {"Studio cannot say who is signed in", Kind::cloud, "full_studio",
       [](Saving& h) {
         Editor e = cloudEditor("e1");
         e.identifyFails = true;
         h.studio->set({e});
       },
       refusedResult("studio_timeout")},
      {"lease taken over meanwhile", Kind::cloud, "full_studio", whileIdentifying([](Saving& h) {
         // Taking the lease again while identification waits makes the last look in saveDraft
         // refuse.
         return RequestShape{"POST", h.base() + "/writer-lease", JSON{{"expected_generation", 1}}};
       }),
       refusedSaveResult()},
      {"session stopped meanwhile", Kind::cloud, "full_studio", whileIdentifying([](Saving& h) {
         return RequestShape{"POST", h.base() + "/stop", JSON{{"expected_generation", 1}}};
       }),
       refusedSaveResult()},
      {"editor close already sent", Kind::cloud, "full_studio",
       [](Saving& h) {
         // A pending close refuses the save even though the session stays bound and ready.
         const auto close =
             h.ask({"POST", h.base() + "/close-editor", JSON{{"expected_generation", 1}}});
         EXPECT_EQ(text(bodyOf(close), "code"), "editor_close_pending");
       },
       refusedSaveResult()},
  };
  // A fresh fixture per case, so no hooks or editors carry over.
  for (const auto& c : cases) {
    Saving h(c.kind, c.mode);
    if (c.before) c.before(h);
    // The agent's arguments play no part, whatever they claim.
    const JSON result = h.call(saveTool, JSON{{"studio_id", "e2"}, {"place_id", "77"}});
    EXPECT_EQ(result, c.expected) << c.name << ": " << result.encoded();
    const auto saves = h.saves();
    if (c.expected == saved) {
      ASSERT_EQ(saves.size(), 1u) << c.name;
      // Though the arguments named "e2", the save names only the bound "e1".
      EXPECT_EQ(saves[0].arguments, (JSON{{"studio_id", "e1"}})) << c.name;
      EXPECT_EQ(saves[0].timeout, std::chrono::milliseconds(60000)) << c.name;
    } else {
      EXPECT_TRUE(saves.empty()) << c.name;
    }
  }
}

// Studio's own save is hidden from the listing, and the save-draft tool, taking no arguments,
// stands in its place.
TEST(SaveDraft, ListedInPlaceOfStudiosSaveWhichStaysRefused) {
  Saving h(Saving::Kind::cloud);
  h.studio->setTools({JSON{{"name", "save_place"}, {"description", "Studio's own"}}});
  const JSON list = bodyOf(h.rpc(JSON{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));
  EXPECT_EQ(*(*list["result"])["tools"],
            JSON::array({JSON{{"name", saveTool},
                              {"description", "Save the open place in Studio."},
                              {"inputSchema", JSON{{"type", "object"},
                                                   {"properties", JSON::object()},
                                                   {"additionalProperties", false}}}}}));
  // Studio's own tool by its own name is refused before anything runs.
  const JSON refused = h.call("save_place");
  EXPECT_EQ(*refused["isError"], JSON(true));
  // The error is some other refusal, not the fixed save one, and no save reached Studio.
  EXPECT_NE(refused, refusedSaveResult());
  EXPECT_TRUE(h.saves().empty());
}

TEST(SaveDraft, StudioAnswersBecomeStatusWords) {
  // structured pairs the content with an empty content array; texts turns strings into text items
  // and keeps other items as given.
  auto structured = [](JSON content) {
    return JSON{{"structuredContent", std::move(content)}, {"content", JSON::array()}};
  };
  auto texts = [](std::vector<JSON> items) {
    JSON content = JSON::array();
    for (auto& item : items) {
      content.push(item.isString() ? JSON{{"type", "text"}, {"text", item}} : item);
    }
    return JSON{{"content", content}};
  };
  struct Case {
    const char* name;
    JSON studio;
    std::string status;  // the status object's text
    bool isError;
  };
  // Traced rows: status words match exactly, so "saved" is Unconfirmed. The location must be Cloud
  // or LocalFile, and the version a whole number from 1 to 2^53-1, so 0, -5, 2.5, 2^53 and "12"
  // are dropped while 7.0 becomes 7. Text items are read in order, skipping the image, the
  // non-JSON text, the array and the object without a status, so Busy wins over the later Saved. A
  // structured status key wins even when null. Only a boolean isError counts, and it overrides
  // Saved.
  const std::vector<Case> cases = {
      {"saved with its place",
       structured(JSON{{"status", "Saved"}, {"location", "Cloud"}, {"version", 12}}),
       R"({"location":"Cloud","status":"Saved","version":12})", false},
      {"not needed", structured(JSON{{"status", "NotNeeded"}, {"location", "LocalFile"}}),
       R"({"location":"LocalFile","status":"NotNeeded"})", false},
      {"busy", structured(JSON{{"status", "Busy"}}), R"({"status":"Busy"})", true},
      {"needs the user", structured(JSON{{"status", "NeedsUserAction"}}),
       R"({"status":"NeedsUserAction"})", true},
      {"failed", structured(JSON{{"status", "Failed"}, {"version", 3}}),
       R"({"status":"Failed","version":3})", true},
      {"lower case word", structured(JSON{{"status", "saved"}}), R"({"status":"Unconfirmed"})",
       true},
      {"unknown word keeps its place", structured(JSON{{"status", "Done"}, {"location", "Cloud"}}),
       R"({"location":"Cloud","status":"Unconfirmed"})", true},
      {"status a number", structured(JSON{{"status", 3}}), R"({"status":"Unconfirmed"})", true},
      {"no status anywhere", texts({"Place saved."}), R"({"status":"Unconfirmed"})", true},
      {"not an object", JSON::array({JSON{{"status", "Saved"}}}), R"({"status":"Unconfirmed"})",
       true},
      {"odd location and versions left out",
       structured(JSON{{"status", "Saved"}, {"location", "Disk"}, {"version", 0}}),
       R"({"status":"Saved"})", false},
      {"negative version", structured(JSON{{"status", "Saved"}, {"version", -5}}),
       R"({"status":"Saved"})", false},
      {"fractional version", structured(JSON{{"status", "Saved"}, {"version", 2.5}}),
       R"({"status":"Saved"})", false},
      {"version past 2^53-1", structured(JSON{{"status", "Saved"}, {"version", 9007199254740992}}),
       R"({"status":"Saved"})", false},
      {"version 2^53-1", structured(JSON{{"status", "Saved"}, {"version", 9007199254740991}}),
       R"({"status":"Saved","version":9007199254740991})", false},
      {"whole version written as a number", structured(JSON{{"status", "Saved"}, {"version", 7.0}}),
       R"({"status":"Saved","version":7})", false},
      {"version as text", structured(JSON{{"status", "Saved"}, {"version", "12"}}),
       R"({"status":"Saved"})", false},
      {"status only in a text item",
       texts({JSON{{"type", "image"}, {"data", "AA=="}}, "not JSON", R"(["status"])",
              R"({"note":"no status"})", R"({"status":"Busy","version":4})",
              R"({"status":"Saved"})"}),
       R"({"status":"Busy","version":4})", true},
      {"structured content without a status",
       JSON{{"structuredContent", JSON{{"saved", true}}},
            {"content", JSON::array({JSON{{"type", "text"}, {"text", R"({"status":"Saved"})"}}})}},
       R"({"status":"Saved"})", false},
      {"structured status wins over the text, even when unreadable",
       JSON{{"structuredContent", JSON{{"status", nullptr}, {"location", "Cloud"}}},
            {"content", JSON::array({JSON{{"type", "text"}, {"text", R"({"status":"Saved"})"}}})}},
       R"({"location":"Cloud","status":"Unconfirmed"})", true},
      {"Studio's own error wins",
       JSON{{"structuredContent", JSON{{"status", "Saved"}}}, {"isError", true}},
       R"({"status":"Saved"})", true},
      {"an error flag that is not a boolean",
       JSON{{"structuredContent", JSON{{"status", "Saved"}}}, {"isError", "true"}},
       R"({"status":"Saved"})", false},
  };
  for (const auto& c : cases) {
    JSON studioAnswer = c.studio;
    // Every object answer gains a "_meta" field that must never reach the result.
    if (studioAnswer.isObject()) studioAnswer.set("_meta", JSON{{"x", 1}});
    EXPECT_EQ(savePlaceResult(studioAnswer), textResult(c.status, c.isError))
        << c.name << ": " << savePlaceResult(studioAnswer).encoded();
  }

  // The refusal is one fixed answer, whatever was asked.
  EXPECT_EQ(refusedSaveResult(), textResult(R"({"status":"Refused"})", true));
  // The text is exactly {"status":"Refused"}, twenty characters, with nothing else alongside.
  EXPECT_EQ(text((*(*refusedSaveResult()["content"]).asArray())[0], "text").size(), 20u);
}

}  // namespace
}  // namespace kelvane::host::controller
