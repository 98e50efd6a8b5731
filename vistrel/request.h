#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::vistrel {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// One line of the host's protocol. Absent members stay empty; `title` keeps
// absent (or null) apart from the empty text.
struct Request {
  int64_t id = 0;
  std::string op;
  std::string editor;
  std::optional<std::string> title;
  std::string sdp;
  int64_t fps = 0;
  std::string quality;
  std::string playout;
  std::vector<IceServer> iceServers;
  std::string peer;
  std::string area;
  int64_t seconds = 0;
  bool operator==(const Request&) const = default;
};

// Decodes one line. Keys match exactly, else without regard to case; a
// repeated key takes its last value; a value of the wrong type, malformed
// JSON or anything but one object makes the line unreadable (JsonError).
Request decodeRequest(std::string_view line);

}  // namespace kelvane::vistrel
