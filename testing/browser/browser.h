#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// Page script that defines `receiveOnlyPeer(onTrack, offerPath)`: a
// receive-only video peer whose offer goes to POST `offerPath` (/offer when
// left out) on the page's own server and whose answer comes back as the
// reply; resolves to the connected-up peer.
extern const char* const kReceiveOnlyPeerScript;

// Headless Chromium in its own process group, ended by that group's id and
// any leftover helper by its own pid. Run it only inside a loopback-only
// network namespace.
class Browser {
 public:
  struct Options {
    // Chromium's debugging protocol on a pair of pipes: messages are JSON
    // texts, each ended by a NUL byte.
    bool debuggingPipe = false;
  };

  explicit Browser(const std::string& url) : Browser(url, Options{}) {}
  Browser(const std::string& url, Options options);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  std::string logTail() const;

  // With debuggingPipe: sends one protocol message; false once the browser
  // stopped reading.
  bool send(const std::string& message);
  // With debuggingPipe: the next protocol message, or none within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::string profile_, log_;
  int commands_ = -1, replies_ = -1;
  std::string pending_;
};

}  // namespace kelvane::testing
