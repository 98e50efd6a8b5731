// A stand-in for the Studio app, installed by tests as
// .../RobloxStudio.app/Contents/MacOS/RobloxStudio. It must be a compiled
// program: a script's process runs its interpreter, which no Studio check
// would accept.
//
// At start it registers one editor in the fake MCP server's state
// (FAKE_STUDIO_STATE): for "-localPlaceFile PATH" one in edit mode on the
// file's name, for "-protocolString roblox-studio:...+placeId:P+universeId:U"
// one with that place's identity. It appends "!launch" and its arguments to
// FAKE_STUDIO_JOURNAL, then waits. SIGTERM removes its editor and ends it
// with status 0, unless FAKE_STUDIO_IGNORE_TERM=1.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.h"
#include "fake_studio_state.h"

using kelvane::core::JSON;

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string afterPrefix(const std::string& piece, const std::string& prefix) {
  return piece.rfind(prefix, 0) == 0 ? piece.substr(prefix.size()) : "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string state = env("FAKE_STUDIO_STATE");
  const std::string editorId = "fake-" + std::to_string(::getpid()) + "-1";
  std::vector<std::string> args(argv + 1, argv + argc);
  JSON launched = JSON::array();
  for (const auto& a : args) launched.push(a);
  kelvane::testing::appendJournal(
      env("FAKE_STUDIO_JOURNAL"),
      "!launch " +
          JSON{{"arguments", launched}, {"pid", static_cast<std::int64_t>(::getpid())}}.encoded());

  std::optional<JSON> editor;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-localPlaceFile") {
      std::string file = args[i + 1].substr(args[i + 1].rfind('/') + 1);
      editor = JSON{{"id", editorId}, {"mode", "Edit"}, {"file", file}, {"name", file}};
    }
    if (args[i] == "-protocolString") {
      std::string place, universe;
      std::string text = args[i + 1];
      std::size_t at = 0;
      while (at <= text.size()) {
        auto end = text.find('+', at);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(at, end - at);
        if (auto p = afterPrefix(piece, "placeId:"); !p.empty()) place = p;
        if (auto u = afterPrefix(piece, "universeId:"); !u.empty()) universe = u;
        at = end + 1;
      }
      editor = JSON{{"id", editorId},
                    {"mode", "Edit"},
                    {"name", "Place (placeId: " + place + ")"},
                    {"identity", JSON{{"creatorId", "1"},
                                      {"creatorType", "User"},
                                      {"name", "Place " + place},
                                      {"placeId", place},
                                      {"universeId", universe},
                                      {"userId", "1"}}}};
    }
  }
  if (editor) {
    kelvane::testing::editFakeState(state, [&](JSON& s) {
      JSON editors = s["editors"] && s["editors"]->isArray() ? *s["editors"] : JSON::array();
      editors.push(*editor);
      s.set("editors", editors);
    });
  }

  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  if (env("FAKE_STUDIO_IGNORE_TERM") == "1") {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  int signal = 0;
  ::sigwait(&term, &signal);
  kelvane::testing::editFakeState(state, [&](JSON& s) {
    const JSON* editors = s["editors"];
    if (!editors || !editors->isArray()) return;
    JSON kept = JSON::array();
    for (const auto& e : *editors->asArray())
      if (!(e["id"] && e["id"]->asString() && *e["id"]->asString() == editorId)) kept.push(e);
    s.set("editors", kept);
  });
  return 0;
}
