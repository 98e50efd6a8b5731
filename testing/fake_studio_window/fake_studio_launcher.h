#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "subprocess.h"

namespace kelvane::testing {

// Runs the fake Studio window program from a copy installed at
// <root>/RobloxStudio.app/Contents/MacOS/RobloxStudio, so that its process
// passes the Studio executable-path rule.
class FakeStudio {
 public:
  // Installs the copy (once per root) and starts it on `display` with HOME
  // set to `home`; `args` are the program's options. Waits for its windows.
  FakeStudio(const std::string& root, const std::string& display, const std::string& home,
             const std::vector<std::string>& args);

  pid_t pid() const { return process_->pid(); }
  // The top-level window ids, in the order of the --title options.
  const std::vector<uint32_t>& windows() const { return windows_; }
  // Sends one command ("minimize 0", "restore 0", ...) and returns its answer line.
  std::string command(const std::string& line);
  // The next line the program writes ("closed <id>"), or empty after `ms`.
  std::string nextLine(int ms);
  Subprocess& process() { return *process_; }

  static std::string install(const std::string& root);

 private:
  std::unique_ptr<Subprocess> process_;
  std::vector<uint32_t> windows_;
};

}  // namespace kelvane::testing
