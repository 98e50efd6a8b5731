#pragma once

// Test helper: a private folder holding the fake MCP server's state file and
// journal, and the command that starts the fake on them.

#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "fake_studio_state.h"
#include "host/studio/child.h"
#include "host/studio/studio_mcp.h"
#include "test_temp_folder.h"

namespace kelvane::host::studio::testing {

class FakeMcpWorld {
 public:
  FakeMcpWorld() : state(dir / "state.json"), journal(dir / "journal.log") {
    setState(core::JSON::object());
  }

  void setState(const core::JSON& value) {
    kelvane::testing::editFakeState(state, [&](core::JSON& s) { s = value; });
  }

  // The JSON lines the server received, in order.
  std::vector<std::string> received() const { return lines('{'); }
  // The pids of every server started so far.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& l : lines('#')) out.push_back(static_cast<pid_t>(std::stol(l.substr(5))));
    return out;
  }

  ProcessCommand processCommand() const {
    return ProcessCommand{FAKE_STUDIO_MCP_PATH, {"--state", state, "--journal", journal}};
  }

  // A command closure that counts how often it was asked; `installed` false
  // makes it find nothing.
  StudioMcp::Command command() {
    auto self = this;
    return [self]() -> boost::asio::awaitable<std::optional<ProcessCommand>> {
      ++self->asked;
      if (!self->installed) co_return std::nullopt;
      co_return self->processCommand();
    };
  }

  // The journal's lines that start with `first`.
  std::vector<std::string> lines(char first) const {
    std::vector<std::string> out;
    std::string text = foundation::testing::readFile(journal);
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (!line.empty() && line[0] == first) out.push_back(line);
      at = end + 1;
    }
    return out;
  }

  foundation::testing::TempFolder dir;
  std::string state;
  std::string journal;
  std::atomic<int> asked{0};
  std::atomic<bool> installed{true};
};

}  // namespace kelvane::host::studio::testing
