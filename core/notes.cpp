/*
 * Chooses at most one notification for each status update. Notes::next first asks notification
 * about the change from the previous daemon state to the new one. It then layers on a connected
 * note owed after pairing and a one-time note about MCP being off. The previous state and two
 * flags live in Notes between calls, so next must see the statuses in the order they arrive.
 */
#include "core/notes.h"

#include "core/menu_summary.h"

namespace kelvane::core {

const Note welcomeNote{
    "Kelvane is in your panel",
    "It lets your agent open and work in Roblox Studio on this computer. Approve it in your "
    "browser, then find its icon in your panel.",
};

const Note mcpOffNote{
    std::string(mcpOffTitle),
    "Your agent can\u2019t use Studio until it is on. Open a place in Studio, then click MCP Off "
    "in "
    "the toolbar to turn it on.",
};

namespace {

const PairCode* shownCode(const DaemonState& state) {
  const auto* pairing = state.as<DaemonState::Pairing>();
  return pairing && pairing->code ? &*pairing->code : nullptr;
}

bool isPairingWithoutCode(const DaemonState& state) {
  const auto* pairing = state.as<DaemonState::Pairing>();
  return pairing && !pairing->code;
}

bool isOnline(const DaemonState& state) {
  const auto* paired = state.as<DaemonState::Paired>();
  return paired && paired->host.as<HostSnapshot::Online>();
}

}  // namespace

std::optional<Note> notification(const std::optional<DaemonState>& before,
                                 const DaemonState& after) {
  // The first status seen gives no note, since there is no earlier state to compare.
  if (!before) return std::nullopt;
  // The code note fires only when a code appears after an unpaired state or a pairing state that
  // had no code yet, so a code already shown is not announced again.
  if (const PairCode* code = shownCode(after);
      code && (before->as<DaemonState::Unpaired>() || isPairingWithoutCode(*before))) {
    return Note{"Your code is " + code->display(), std::string(pairingDetail)};
  }
  const auto* unpaired = after.as<DaemonState::Unpaired>();
  // A removal is announced only when the computer was paired just before.
  if (before->as<DaemonState::Paired>() && unpaired && unpaired->why == UnpairedWhy::removed) {
    return Note{"This computer was removed", "It was removed from your Kelvane account."};
  }
  return std::nullopt;
}

Note connectedNote(const std::optional<HelloAccount>& account) {
  const std::optional<std::string> who = account ? account->who() : std::nullopt;
  return Note{who ? "Connected as " + *who : "Connected",
              "Your agent can now work in Studio on this computer."};
}

std::optional<Note> Notes::next(const DaemonStatus& status) {
  const DaemonState& after = status.state;
  std::optional<Note> note = notification(before, after);

  const bool paired = after.as<DaemonState::Paired>() != nullptr;
  // Going from pairing to paired owes one connected note. It is held until the account is known or
  // the host is online, and dropped if the state stops being paired first.
  if (before && before->as<DaemonState::Pairing>() && paired) owesConnected = true;
  if (!paired) {
    owesConnected = false;
  } else if (owesConnected && (status.account || isOnline(after))) {
    owesConnected = false;
    note = connectedNote(status.account);
  }

  // When another note is due, the MCP-off note waits for a later call. Once told, it stays quiet
  // until mcpOff clears.
  if (isOnline(after) && status.studio.mcpOff && !toldMcpOff && !note) {
    toldMcpOff = true;
    note = mcpOffNote;
  } else if (!status.studio.mcpOff) {
    toldMcpOff = false;
  }

  before = after;
  return note;
}

}  // namespace kelvane::core
