#pragma once

#include <memory>
#include <string>

#include "subprocess.h"

namespace kelvane::testing {

// A private Xvfb server on a display number it picks itself (-displayfd),
// ended with the object.
class XvfbServer {
 public:
  explicit XvfbServer(const std::string& screen = "2560x1600x24");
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
