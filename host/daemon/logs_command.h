#pragma once

// `Kelvane host logs`: the end of the host log, as written or readable, and
// with "--follow" every line appended after it until Ctrl+C.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/host_paths.h"
#include "host/daemon/host_command.h"
#include "host/foundation/once_flag.h"

namespace kelvane::host::daemon {

// The readable form of one log line, or the line unchanged when it is not an
// entry of the host log; either way with every control character but tab
// shown as a \u escape ("\u001b"), so nothing in it acts on the terminal.
std::string prettyLogLine(std::string_view line);

// The non-empty lines of `bytes` (invalid UTF-8 replaced), at most the last `count`.
std::vector<std::string> lastLines(std::string_view bytes, std::size_t count);

// Turns the bytes appended to a file into whole lines. Holds back bytes
// after the last line feed, so neither a partial line nor a character split
// across two reads is shown before the rest arrives.
class LineCollector {
 public:
  // The non-empty whole lines completed by `bytes`, invalid UTF-8 replaced.
  std::vector<std::string> add(std::string_view bytes);
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
};

struct LogsOptions {
  static constexpr std::size_t tail = 200;
  std::chrono::milliseconds period{500};
  // Set by SIGINT; a test sets it itself. Without one the command installs
  // its own SIGINT handler while it follows.
  std::shared_ptr<foundation::OnceFlag> stop;
};

// Always 0.
boost::asio::awaitable<int> logsCommand(const CommandContext& context, const core::HostPaths& paths,
                                        bool json, bool follow, LogsOptions options = {});

}  // namespace kelvane::host::daemon
