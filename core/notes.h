#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/daemon_status.h"

namespace kelvane::core {

// One local notification: a title and a body.
struct Note {
  std::string title;
  std::string body;
  bool operator==(const Note&) const = default;
};

extern const Note welcomeNote;
extern const Note mcpOffNote;

// The note due when the pairing state moves from `before` to `after`, if any.
std::optional<Note> notification(const std::optional<DaemonState>& before,
                                 const DaemonState& after);

// The note for a pairing that has just finished.
Note connectedNote(const std::optional<HelloAccount>& account);

// What the app remembers between statuses so that each note is given once.
struct Notes {
  std::optional<DaemonState> before;
  bool owesConnected = false;
  bool toldMcpOff = false;

  // The note to post for this status, if any.
  std::optional<Note> next(const DaemonStatus& status);
};

}  // namespace kelvane::core
