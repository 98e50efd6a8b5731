#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon_state.h"
#include "core/json.h"
#include "core/studio_issue.h"
#include "core/studio_work.h"

namespace kelvane::core {

// The Studio the account has pinned.
struct PinnedStudio {
  std::string name;
  std::optional<std::string> iconUrl;

  JSON toJSON() const;
  static PinnedStudio fromJSON(const JSON& value);
  friend bool operator==(const PinnedStudio&, const PinnedStudio&) = default;
};

// The service's summary of the paired account; every field optional.
struct HelloAccount {
  std::optional<std::string> handle;
  std::optional<std::string> displayName;
  std::optional<std::string> avatarUrl;
  std::optional<std::string> robloxName;
  std::optional<PinnedStudio> studio;

  // "@handle", else the display name, else absent (empty texts skipped).
  std::optional<std::string> who() const;

  // Only present fields are written.
  JSON toJSON() const;
  // Throws DecodeError for a non-object, a wrong-typed field or a pinned
  // studio without "name".
  static HelloAccount fromJSON(const JSON& value);
  friend bool operator==(const HelloAccount&, const HelloAccount&) = default;
};

// "This computer's clock is N min ahead" (or "behind", when the service's
// clock is ahead by `offsetSeconds`), in whole minutes; under a minute,
// "N s ahead".
std::string clockNote(std::int64_t offsetSeconds);

// The host's published status, written by the host and read leniently by the
// app and the command line (possibly of another build).
struct DaemonStatus {
  static constexpr std::int64_t currentProtocol = 1;
  static constexpr std::string_view currentPlatform = "macos";

  // One reading of the local Studio.
  struct Studio {
    bool installed = false;
    std::optional<std::int64_t> open =
        std::nullopt;  // open Studio windows; absent when not counted
    bool signedOut = false;
    bool outdated = false;
    bool mcpOff = false;
    bool otherAccount = false;

    // Outdated, then not installed, then MCP off (the window count plays no part).
    std::optional<StudioIssue> issue() const;

    JSON toJSON() const;
    static Studio fromJSON(const JSON& value);
    friend bool operator==(const Studio&, const Studio&) = default;
  };

  std::int64_t protocolVersion = currentProtocol;
  std::string version;
  std::string platform{currentPlatform};
  std::int64_t pid = 0;
  std::string computerName;
  DaemonState state = DaemonState::unpaired(UnpairedWhy::new_);
  Studio studio;
  bool liveView = false;
  std::optional<std::string> lastServedAt;
  std::vector<StudioWork> work;
  std::optional<HelloAccount> account;
  // How far the service's clock is ahead of this computer's, in seconds
  // (negative: behind), while a wrong clock is what makes the service or
  // the host refuse; absent otherwise.
  std::optional<std::int64_t> clockOffset;

  // clockNote of the offset while there is one.
  std::optional<std::string> clockNote() const;

  // "lastServedAt" as null when absent, "work" always, "account" and
  // "clockOffset" only when present.
  JSON toJSON() const;
  // Throws DecodeError when a required key is missing or anything but the
  // account or the clock offset has the wrong type; a malformed account or
  // clock offset is dropped.
  static DaemonStatus fromJSON(const JSON& value);

  friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

}  // namespace kelvane::core
