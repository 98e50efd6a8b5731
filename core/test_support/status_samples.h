/*
 * Gives tests ready-made DaemonStatus, pairing and account values, so each test states only what
 * it varies. status() wraps a given state with fixed identity fields and marks Studio installed.
 * paired() binds a host snapshot to the shared server and host id; online() and connecting() are
 * its two common snapshots. account() fills the three name fields.
 */
#pragma once

// Small builders for published statuses, shared by the app-logic tests.

#include <optional>
#include <string>
#include <vector>

#include "core/daemon_status.h"

namespace kelvane::core::samples {

// Every paired sample uses these, so tests can compare against them.
inline constexpr const char* server = "https://kelvane.app";
inline constexpr const char* hostId = "host_0001";

inline DaemonStatus status(DaemonState state) {
  DaemonStatus s;
  s.version = "1.0.0";
  s.platform = "macos";
  s.pid = 42;
  s.computerName = "Studio Mac";
  s.state = std::move(state);
  s.studio.installed = true;
  return s;
}

inline PairCode code(std::string userCode) {
  return {std::move(userCode), "https://kelvane.app/device", "2026-01-01T00:10:00.000Z"};
}

inline DaemonState paired(HostSnapshot host) {
  return DaemonState::paired(server, hostId, std::move(host));
}
inline DaemonState online() { return paired(HostSnapshot::online("2026-01-01T00:00:00.000Z", 0)); }
inline DaemonState connecting() { return paired(HostSnapshot::connecting(0)); }

inline HelloAccount account(std::optional<std::string> handle,
                            std::optional<std::string> displayName,
                            std::optional<std::string> robloxName = std::nullopt) {
  HelloAccount a;
  a.handle = std::move(handle);
  a.displayName = std::move(displayName);
  a.robloxName = std::move(robloxName);
  return a;
}

}  // namespace kelvane::core::samples
