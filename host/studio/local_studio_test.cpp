/*
 * Tests LocalStudio against a fake MCP server whose behaviour comes from a JSON state that each
 * test sets through the world. Every LocalStudio coroutine is run to completion on an
 * AsyncTestRunner, and the test then checks the editors, identities, passed-through calls and
 * errors that come back. The fixture builds one StudioMcp client from the world's command and
 * wraps it in a LocalStudio, and TearDown closes that client. Some tests read world.received() to
 * check the exact request lines the client sent. A last suite checks resultText on its own.
 */
#include "host/studio/local_studio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "async_test_runner.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/process_hygiene.h"
#include "host/studio/test_support/fake_mcp_world.h"
#include "host/studio/test_support/fake_studio_install.h"

namespace kelvane::host::studio {
namespace {

using core::JSON;
using Kind = StudioMcpError::Kind;
using Mode = OpenStudio::Mode;
using namespace std::chrono_literals;

// The id is set after the extra members, so an "id" already present in extra is overwritten.
JSON editor(const std::string& id, JSON extra = JSON::object()) {
  extra.set("id", id);
  return extra;
}

// creatorId "77" and universeId "456" are fixed here, which is why the expected StudioIdentity
// values in the tests always carry them.
JSON identityOf(std::string userId, std::string placeId, std::string creatorType = "User",
                JSON name = "Obby") {
  return JSON{{"creatorId", "77"},       {"creatorType", std::move(creatorType)},
              {"name", std::move(name)}, {"placeId", std::move(placeId)},
              {"universeId", "456"},     {"userId", std::move(userId)}};
}

class LocalStudioTest : public ::testing::Test {
 protected:
  // Runs once per suite, so that a write to a fake server process that has gone away yields an
  // error instead of SIGPIPE's default termination.
  static void SetUpTestSuite() { foundation::ignoreSigpipe(); }
  void TearDown() override { runner.run(mcp->close()); }

  std::vector<OpenStudio> studios() { return runner.run(studio.studios()); }
  std::optional<StudioIdentity> identify(const std::string& id) {
    return runner.run(studio.identify(id));
  }
  // Returns the StudioMcpError message of a failed listing and also checks that its kind is rpc.
  // It returns "listed" when nothing is thrown, and other exception types propagate.
  std::string listingFailure() {
    try {
      studios();
    } catch (const StudioMcpError& e) {
      EXPECT_EQ(e.kind(), Kind::rpc);
      return e.what();
    }
    return "listed";
  }

  testing::FakeMcpWorld world;
  foundation::testing::AsyncTestRunner runner;
  // Members are initialized in declaration order, so world and runner must stay above mcp, which
  // uses both, and studio must stay below mcp.
  std::shared_ptr<StudioMcp> mcp =
      StudioMcp::create(runner.executor(), world.command(), {"kelvane-studio-host", "1"}, nullptr);
  LocalStudio studio{mcp};
};

TEST_F(LocalStudioTest, ListsEditorsWithTheirModes) {
  world.setState(JSON{
      {"editors",
       JSON::array({editor("a", JSON{{"mode", "Play"}}), editor("b", JSON{{"mode", "EDIT"}}),
                    editor("c"), editor("d", JSON{{"mode", 3}}), editor("e", JSON{{"mode", ""}}),
                    editor("f", JSON{{"file", ""}, {"name", ""}}),
                    editor("g", JSON{{"file", "Place-1.rbxl"}, {"name", "Place-1.rbxl"}})})}});
  auto listed = studios();
  ASSERT_EQ(listed.size(), 7u);
  // The expectations follow the table: "Play" and the empty string give play, while "EDIT", an
  // absent mode and the number 3 give edit.
  const Mode modes[] = {Mode::play, Mode::edit, Mode::edit, Mode::edit,
                        Mode::play, Mode::edit, Mode::edit};
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].mode, modes[i]) << i;
  EXPECT_EQ(listed[0].nativeId, "a");
  // For f, the empty "file" and the empty "name" do not come back alike: one field becomes none
  // and the other stays the empty string.
  EXPECT_EQ(listed[5], (OpenStudio{"f", Mode::edit, std::nullopt, ""}));
  EXPECT_EQ(listed[6], (OpenStudio{"g", Mode::edit, "Place-1.rbxl", "Place-1.rbxl"}));
  EXPECT_EQ(listed[2].name, std::nullopt);

  // listText feeds the parser raw text. An empty studios array lists nothing and is not an error.
  world.setState(JSON{{"listText", R"({"studios":[]})"}});
  EXPECT_TRUE(studios().empty());

  const char* unreadable = "Studio did not return its open editors";
  const char* unidentified = "Studio returned an unidentified editor";
  struct Case {
    JSON state;
    const char* message;
  };
  // Malformed or unparsable listings, and a listing error, give the unreadable message.
  // Well-formed listings with a bad id (empty, numeric or absent) give the unidentified one. In
  // the first such case, a single bad editor fails the whole listing even though "a" is valid.
  const Case cases[] = {
      {JSON{{"listText", "{}"}}, unreadable},
      {JSON{{"listText", "not json"}}, unreadable},
      {JSON{{"listText", R"({"studios":{}})"}}, unreadable},
      {JSON{{"listText", R"({"studios":[]})"}, {"listError", true}}, unreadable},
      {JSON{{"listText", R"({"studios":[{"id":"a"},{"id":""}]})"}}, unidentified},
      {JSON{{"listText", R"({"studios":[{"id":5}]})"}}, unidentified},
      {JSON{{"listText", R"({"studios":[{"mode":"Edit"}]})"}}, unidentified},
  };
  for (const auto& c : cases) {
    world.setState(c.state);
    EXPECT_EQ(listingFailure(), c.message) << c.state.encoded();
  }
}

TEST_F(LocalStudioTest, IdentifiesTheEditorsPlace) {
  std::string longName(250, 'n');
  world.setState(JSON{
      {"editors", JSON::array({
                      editor("ok", JSON{{"identity", identityOf("0", "123")}}),
                      editor("long", JSON{{"identity", identityOf("1", "2", "Group", longName)}}),
                      editor("unnamed", JSON{{"identity", identityOf("1", "2", "User", "")}}),
                      editor("lower", JSON{{"identity", identityOf("1", "2", "user")}}),
                      editor("letter", JSON{{"identity", identityOf("1", "12a")}}),
                      editor("wide", JSON{{"identity", identityOf("1", std::string(21, '9'))}}),
                      editor("anonymous", JSON{{"identity", identityOf("", "2")}}),
                      editor("prose", JSON{{"identityText", "hello"}}),
                      editor("refused", JSON{{"identity", nullptr}}),
                      editor("playing", JSON{{"play", true}, {"identity", identityOf("5", "6")}}),
                  })}});
  EXPECT_EQ(identify("ok"), (StudioIdentity{"0", "123", "456", "77", "User", "Obby"}));
  auto cut = identify("long");
  ASSERT_TRUE(cut);
  // The 250-character name comes back cut to 200 characters.
  EXPECT_EQ(cut->name, std::string(200, 'n'));
  EXPECT_EQ(cut->creatorType, "Group");
  ASSERT_TRUE(identify("unnamed"));
  EXPECT_EQ(identify("unnamed")->name, std::nullopt);
  // Each of these gives none rather than throwing: a lower-case creatorType, a placeId with a
  // letter, a 21-digit placeId, an empty userId, non-JSON text, a null identity, and an editor id
  // the fake does not know.
  for (const char* none : {"lower", "letter", "wide", "anonymous", "prose", "refused", "missing"})
    EXPECT_EQ(identify(none), std::nullopt) << none;

  // In play mode the Edit model refuses, and the server model answers.
  auto before = world.received().size();
  EXPECT_EQ(identify("playing"), (StudioIdentity{"5", "6", "456", "77", "User", "Obby"}));
  auto lines = world.received();
  // Exactly two requests are expected, the Edit probe first and then the Server one.
  ASSERT_EQ(lines.size(), before + 2);
  auto first = JSON::parse(lines[before]);
  auto second = JSON::parse(lines[before + 1]);
  const JSON* arguments = (*first["params"])["arguments"];
  EXPECT_EQ(*arguments, (JSON{{"code", LocalStudio::identityProbe},
                              {"datamodel_type", "Edit"},
                              {"studio_id", "playing"}}));
  EXPECT_EQ(*(*second["params"])["arguments"]->find("datamodel_type"), JSON("Server"));
  // Pins the probe's length, so any change to the script shows up here.
  EXPECT_EQ(LocalStudio::identityProbe.size(), 305u);
}

TEST_F(LocalStudioTest, PassesCallsAndFailuresThrough) {
  EXPECT_EQ(runner.run(studio.tools()).size(), 14u);
  JSON result = runner.run(studio.call("save_place", JSON{{"studio_id", "x"}}, 5000ms));
  // The fake answers a call with its name and arguments as the result text, which resultText
  // extracts.
  EXPECT_EQ(resultText(result), R"({"arguments":{"studio_id":"x"},"name":"save_place"})");

  // Without a server, identify fails rather than answering none.
  world.installed = false;
  auto missing =
      StudioMcp::create(runner.executor(), world.command(), {"kelvane-doctor", "1"}, nullptr);
  // absent wraps a client whose command finds no installed server.
  LocalStudio absent(missing);
  try {
    runner.run(absent.identify("x"));
    ADD_FAILURE() << "identified without a server";
  } catch (const StudioMcpError& e) {
    EXPECT_EQ(e.kind(), Kind::unavailable);
    EXPECT_STREQ(e.what(), "Roblox Studio is not installed on this computer");
  }
}

TEST_F(LocalStudioTest, ClosesTheStudioItOpened) {
  // A fake Studio app is installed under a temporary HOME, and the system applications location
  // points into the world's directory.
  std::string home = world.dir / "home";
  testing::installStudio(home + "/Applications");
  LocalStudio::Options options;
  options.environment = {{"HOME", home}};
  options.locations.systemApplications = world.dir / "System";
  // Closing is polled every 20 ms.
  options.close.every = 20ms;
  LocalStudio local(mcp, options);
  // The app registers its editor in the fake server's state.
  ::setenv("FAKE_STUDIO_STATE", world.state.c_str(), 1);
  std::string path = world.dir / "places/Place-00aa11bb.rbxl";
  // The boot-clock time in milliseconds, taken before the open, is passed to closeLaunch together
  // with the path.
  auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                foundation::BootClock::now().time_since_epoch())
                .count();
  runner.run(local.openFile(path));
  std::vector<OpenStudio> open;
  // Polls up to 300 times, 10 ms apart (about 3 s), until the launched app's editor appears in the
  // listing.
  for (int i = 0; i < 300 && open.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    open = studios();
  }
  ::unsetenv("FAKE_STUDIO_STATE");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].file, "Place-00aa11bb.rbxl");

  // closeLaunch returns how many it closed: 1 here, and 0 on the second call once nothing matches.
  EXPECT_EQ(runner.run(local.closeLaunch(StudioLaunch{StudioLaunch::Place::file(path), at}), 20s),
            1);
  EXPECT_TRUE(studios().empty());
  // Nothing left to close.
  EXPECT_EQ(runner.run(local.closeLaunch(StudioLaunch{StudioLaunch::Place::file(path), at}), 20s),
            0);
}

// Only the first element whose type is "text" counts. When its text is not a string the result is
// "", even if a later element has one. Content that is not an array, a result that is not an
// object, or a bare top-level text also give "".
TEST(ResultTextTest, TakesTheFirstTextElement) {
  struct Case {
    JSON result;
    std::string text;
  };
  const Case cases[] = {
      {JSON{{"content", JSON::array({JSON{{"type", "image"}, {"text", "no"}},
                                     JSON{{"type", "text"}, {"text", "yes"}}})}},
       "yes"},
      {JSON{{"content", JSON::array({JSON{{"type", "text"}, {"text", 1}},
                                     JSON{{"type", "text"}, {"text", "later"}}})}},
       ""},
      {JSON{{"content", JSON::object()}}, ""},
      {JSON::array(), ""},
      {JSON{{"text", "bare"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resultText(c.result), c.text) << c.result.encoded();
}

}  // namespace
}  // namespace kelvane::host::studio
