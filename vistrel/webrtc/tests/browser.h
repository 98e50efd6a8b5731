#pragma once

#include <sys/types.h>

#include <string>

namespace kelvane::vistrel::webrtc::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// Headless Chromium in its own process group, ended by that group's id and
// any leftover helper by its own pid.
class Browser {
 public:
  explicit Browser(const std::string& url);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  std::string logTail() const;

 private:
  pid_t pid_ = -1;
  std::string profile_, log_;
};

}  // namespace kelvane::vistrel::webrtc::testing
