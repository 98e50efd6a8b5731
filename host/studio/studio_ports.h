#pragma once

// The seams through which the host reaches the local Roblox Studio: the open
// editors and who is signed in to them (StudioPort), and Studio's newest
// sign-in event from its logs (SignInPort). The Studio bridge implements them;
// the host loop, the operations controller and the daemon hold them as
// shared pointers to the interface so tests can hand in fakes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host::studio {

// One open Studio editor as Studio's MCP server lists it.
struct OpenStudio {
  enum class Mode { edit, play };

  std::string nativeId;  // Studio's own id of the editor, never empty
  Mode mode = Mode::edit;
  std::optional<std::string> file;
  std::optional<std::string> name;

  friend bool operator==(const OpenStudio&, const OpenStudio&) = default;
};

// Who and what is in an editor. `userId` is "0" when nobody is signed in.
struct StudioIdentity {
  std::string userId;
  std::string placeId;
  std::string universeId;
  std::string creatorId;
  std::string creatorType;  // "User" or "Group"
  std::optional<std::string> name;

  friend bool operator==(const StudioIdentity&, const StudioIdentity&) = default;
};

// Studio's newest sign-in event found in its logs.
struct SignInMark {
  enum class State { signedIn, signedOut };

  State state = State::signedIn;
  std::int64_t at = 0;  // milliseconds since 1970

  friend bool operator==(const SignInMark&, const SignInMark&) = default;
};

// A failure of the connection to Studio's MCP server.
class StudioMcpError : public std::runtime_error {
 public:
  enum class Kind { unavailable, timeout, rpc, stale, closed };

  StudioMcpError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }
  std::string_view code() const noexcept {
    switch (kind_) {
      case Kind::unavailable:
        return "unavailable";
      case Kind::timeout:
        return "timeout";
      case Kind::rpc:
        return "rpc";
      case Kind::stale:
        return "stale";
      case Kind::closed:
        return "closed";
    }
    return "unavailable";
  }

 private:
  Kind kind_;
};

class StudioPort {
 public:
  virtual ~StudioPort() = default;

  // The editors open now, in the order Studio lists them. Throws StudioMcpError.
  virtual boost::asio::awaitable<std::vector<OpenStudio>> studios() = 0;
  // The identity in one editor, or none when Studio could not say. Throws
  // StudioMcpError when Studio cannot be reached at all.
  virtual boost::asio::awaitable<std::optional<StudioIdentity>> identify(std::string nativeId) = 0;
};

class SignInPort {
 public:
  virtual ~SignInPort() = default;

  // The newest sign-in event, or none. Never fails.
  virtual boost::asio::awaitable<std::optional<SignInMark>> latest() = 0;
};

}  // namespace kelvane::host::studio
