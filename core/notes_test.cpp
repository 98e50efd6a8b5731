#include "core/notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status_samples.h"

namespace kelvane::core {
namespace {

using namespace samples;

DaemonStatus withAccount(DaemonState state, HelloAccount a) {
  DaemonStatus s = status(std::move(state));
  s.account = std::move(a);
  return s;
}

DaemonStatus withMcpOff(DaemonState state, bool mcpOff = true) {
  DaemonStatus s = status(std::move(state));
  s.studio.mcpOff = mcpOff;
  return s;
}

const Note codeNote{"Your code is ABCD-EFGH",
                    "Check that the page in your browser shows this code, then approve."};
const Note removedNote{"This computer was removed", "It was removed from your Kelvane account."};
const Note connected{"Connected", "Your agent can now work in Studio on this computer."};

// Each scenario feeds a fresh Notes the statuses in order and expects one
// result per status.
TEST(Notes, SequencesOfStatusesRaiseEachNoteOnce) {
  struct Step {
    DaemonStatus status;
    std::optional<Note> note;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const DaemonState unpaired = DaemonState::unpaired(UnpairedWhy::new_);
  const DaemonState asking = DaemonState::pairing(server);
  const DaemonState showing = DaemonState::pairing(server, code("ABCDEFGH"));
  const std::vector<Scenario> scenarios = {
      {"code shown after asking",
       {{status(unpaired), {}},
        {status(asking), {}},
        {status(showing), codeNote},
        {status(DaemonState::pairing(server, code("ABCDEFGH"))), {}},
        {status(DaemonState::pairing(server, code("ZZZZYYYY"))), {}}}},
      {"code shown straight from unpaired, 6 characters",
       {{status(unpaired), {}},
        {status(DaemonState::pairing(server, code("ABCDEF"))),
         Note{"Your code is ABCDEF", codeNote.body}}}},
      {"first status after start says nothing",
       {{status(showing), {}}, {status(DaemonState::unpaired(UnpairedWhy::removed)), {}}}},
      {"connected note waits for online without an account",
       {{status(showing), {}},
        {status(connecting()), {}},
        {status(online()), connected},
        {status(online()), {}}}},
      {"connected note at once with a handle",
       {{status(asking), {}},
        {withAccount(connecting(), account("ana", "Ana")),
         Note{"Connected as @ana", connected.body}}}},
      {"connected note with a display name only",
       {{status(showing), {}},
        {withAccount(connecting(), account("", "Ana B")),
         Note{"Connected as Ana B", connected.body}}}},
      {"leaving paired drops the owed note",
       {{status(showing), {}},
        {status(connecting()), {}},
        {status(DaemonState::unpaired(UnpairedWhy::removed)), removedNote},
        {status(online()), {}}}},
      {"removal but not a user unpair",
       {{status(online()), {}},
        {status(DaemonState::unpaired(UnpairedWhy::unpaired)), {}},
        {status(online()), {}},
        {status(DaemonState::unpaired(UnpairedWhy::removed)), removedNote}}},
      {"MCP off once per period it stays off",
       {{withMcpOff(online()), mcpOffNote},
        {withMcpOff(online()), {}},
        {withMcpOff(connecting()), {}},
        {withMcpOff(online()), {}},
        {withMcpOff(online(), false), {}},
        {withMcpOff(online()), mcpOffNote}}},
      {"MCP off needs an online host",
       {{withMcpOff(connecting()), {}}, {withMcpOff(online()), mcpOffNote}}},
      {"connected note defers the MCP-off note",
       {{status(showing), {}},
        {withMcpOff(online()), connected},
        {withMcpOff(online()), mcpOffNote}}},
  };
  for (const Scenario& sc : scenarios) {
    Notes notes;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      EXPECT_EQ(notes.next(sc.steps[i].status), sc.steps[i].note) << sc.name << ", status " << i;
    }
  }
}

TEST(Notes, FixedTexts) {
  EXPECT_EQ(welcomeNote.title, "Kelvane is in your panel");
  EXPECT_EQ(
      welcomeNote.body,
      "It lets your agent open and work in Roblox Studio on this computer. Approve it in your "
      "browser, then find its icon in your panel.");
  EXPECT_EQ(mcpOffNote.title, "Turn on Studio\xE2\x80\x99s MCP server");
  EXPECT_EQ(mcpOffNote.body,
            "Your agent can\xE2\x80\x99t use Studio until it is on. Open a place in Studio, then "
            "click MCP Off in the toolbar to turn it on.");
  EXPECT_EQ(connectedNote(std::nullopt).title, "Connected");
  EXPECT_EQ(connectedNote(account(std::nullopt, "")).title, "Connected");
}

}  // namespace
}  // namespace kelvane::core
