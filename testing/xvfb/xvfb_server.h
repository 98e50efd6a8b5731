#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "subprocess.h"

namespace kelvane::testing {

// A private Xvfb server on a display number it picks itself (-displayfd),
// ended with the object. `screen` is width x height x depth; with `user`,
// the server runs as that user (and group), as a server of another account
// does, and admits this one's clients as local ones.
class XvfbServer {
 public:
  explicit XvfbServer(const std::string& screen = "2560x1600x24",
                      std::optional<uid_t> user = std::nullopt);
  ~XvfbServer();

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  // The server's process, for reading its processor time.
  pid_t pid() const { return server_->pid(); }

 private:
  std::unique_ptr<Subprocess> server_;
  std::string display_;
};

}  // namespace kelvane::testing
