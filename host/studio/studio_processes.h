#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/studio/studio_ports.h"

namespace kelvane::host::studio {

// Whether a process that started at `startedAt` (ms on the boot clock) with
// these arguments is the Studio of this launch: started no earlier than 2 s
// before it and no later than 120 s after it, opened on the same file, or on
// the same cloud place through Studio's address scheme.
bool matches(const StudioLaunch& launch, const std::vector<std::string>& arguments,
             std::int64_t startedAt);

// This user's running Studio processes, and the careful ending of the one
// Studio a launch started. Processes come from /proc; a process is ended
// through a pidfd taken after its start time was checked again, so a pid
// reused in the meantime is never signalled.
struct StudioProcesses {
  struct Running {
    pid_t pid = 0;
    std::int64_t startedAt = 0;          // ms on the boot clock
    std::vector<std::string> arguments;  // argv, the program name first

    friend bool operator==(const Running&, const Running&) = default;
  };

  struct Options {
    // How long a polite end may take, and how often it is checked.
    std::chrono::milliseconds wait{5000};
    std::chrono::milliseconds every{100};
    // The executable a Studio process must be running: the located app's.
    // None closes nothing. Empty means the app found in this process's
    // environment.
    std::function<std::optional<std::string>()> studioExecutable;
  };

  // Processes named "RobloxStudio" whose effective user is ours, with
  // readable arguments (ended processes have none). Never fails.
  static std::vector<Running> running();

  // Ends the one Studio that matches the launch: 1 when it ended within the
  // wait, else 0 (no match, two or more, a different executable, gone or
  // replaced meanwhile, or still running). Never forces; never fails. Its
  // wait is not cut short by cancellation.
  static boost::asio::awaitable<int> close(StudioLaunch launch, Options options);
  static boost::asio::awaitable<int> close(StudioLaunch launch) {
    return close(std::move(launch), Options{});
  }
};

}  // namespace kelvane::host::studio
