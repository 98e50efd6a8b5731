#pragma once

#include <memory>
#include <string>

#include "core/json.h"
#include "host/studio/studio_install.h"
#include "host/studio/studio_mcp.h"
#include "host/studio/studio_ports.h"
#include "host/studio/studio_processes.h"

namespace kelvane::host::studio {

// The text of an MCP tool result: the "text" of the first "content" element
// of type "text", or "" for every other shape.
std::string resultText(const core::JSON& result);

// The local Studio through its MCP server (shared, not owned: its owner
// closes it), its install and its processes. Holds no state of its own.
class LocalStudio : public StudioPort {
 public:
  struct Options {
    // Where Studio is looked for when a place is opened or a launch closed.
    StudioInstall::Environment environment = StudioInstall::processEnvironment();
    StudioInstall::Locations locations;
    // How a Studio opened for a place is started.
    StudioStart start;
    StudioProcesses::Options close;
  };

  // Time limits of the host's own calls.
  static constexpr std::chrono::seconds probeTimeout{20};
  static constexpr std::chrono::seconds toolsTimeout{30};

  // The Luau that reports who and what is in an editor, as JSON text.
  static const std::string identityProbe;

  explicit LocalStudio(std::shared_ptr<StudioMcp> mcp) : LocalStudio(std::move(mcp), Options{}) {}
  LocalStudio(std::shared_ptr<StudioMcp> mcp, Options options);

  boost::asio::awaitable<std::vector<OpenStudio>> studios() override;
  boost::asio::awaitable<std::optional<StudioIdentity>> identify(std::string nativeId) override;
  boost::asio::awaitable<std::vector<core::JSON>> tools() override;
  boost::asio::awaitable<core::JSON> call(std::string name, core::JSON arguments,
                                          std::chrono::milliseconds timeout) override;
  void openPlace(const std::string& placeId, const std::string& universeId) override;
  boost::asio::awaitable<void> openFile(std::string path) override;
  boost::asio::awaitable<int> closeLaunch(StudioLaunch launch) override;

 private:
  // One run of the probe; none when Studio refused it (an rpc failure).
  boost::asio::awaitable<std::optional<core::JSON>> probe(const std::string& nativeId,
                                                          const char* model);

  std::shared_ptr<StudioMcp> mcp_;
  Options options_;
};

}  // namespace kelvane::host::studio
