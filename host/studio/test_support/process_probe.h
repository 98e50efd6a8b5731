#pragma once

// Test helper: what /proc says of a process, and waits on it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wait_scale.h"

namespace kelvane::host::studio::testing {

struct ProcessInfo {
  pid_t parent = 0;
  pid_t session = 0;
  char state = '?';       // 'Z' for a zombie
  std::string arguments;  // joined by blanks
};

// None once the process has gone (reaped).
inline std::optional<ProcessInfo> processInfo(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::ifstream stat(folder + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name may hold blanks and parentheses; the fields follow the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessInfo info;
  pid_t group = 0;
  std::istringstream fields(text.substr(close + 1));
  if (!(fields >> info.state >> info.parent >> group >> info.session)) return std::nullopt;
  std::ifstream cmdline(folder + "/cmdline");
  std::string argument;
  while (std::getline(cmdline, argument, '\0'))
    info.arguments += (info.arguments.empty() ? "" : " ") + argument;
  return info;
}

// The processes whose parent is `parent`, zombies included.
inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto info = processInfo(pid); info && info->parent == parent) out.push_back(pid);
  }
  return out;
}

// Present and not a zombie.
inline bool alive(pid_t pid) {
  auto info = processInfo(pid);
  return info && info->state != 'Z';
}

// Waits (at most `limit`) until the process has gone, reaped included. The
// limit is generous: a loaded sanitizer run can take seconds to end a child.
inline bool gone(pid_t pid, std::chrono::milliseconds limit =
                                kelvane::testing::scaled(std::chrono::seconds(10))) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (processInfo(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kelvane::host::studio::testing
