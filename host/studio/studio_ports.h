#pragma once

// The seams through which the host reaches the local Roblox Studio: the open
// editors, their identities, Studio's tools and its launch and close
// (StudioPort), the capture program's live view (ViewPort), and Studio's
// newest sign-in event from its logs (SignInPort). The Studio bridge
// implements them; the host loop, the operations controller and the daemon
// hold them as shared pointers to the interface so tests can hand in fakes.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace kelvane::host::studio {

// One open Studio editor as Studio's MCP server lists it.
struct OpenStudio {
  enum class Mode { edit, play };

  std::string nativeId;  // Studio's own id of the editor, never empty
  Mode mode = Mode::edit;
  std::optional<std::string> file;  // never empty when present
  std::optional<std::string> name;  // may be empty

  friend bool operator==(const OpenStudio&, const OpenStudio&) = default;
};

std::string_view modeText(OpenStudio::Mode mode);
std::optional<OpenStudio::Mode> modeFromText(std::string_view text);

// Who and what is in an editor. Ids are 1 to 20 ASCII digits; `userId` is
// "0" when nobody is signed in.
struct StudioIdentity {
  std::string userId;
  std::string placeId;
  std::string universeId;
  std::string creatorId;
  std::string creatorType;          // "User" or "Group"
  std::optional<std::string> name;  // at most 200 characters, never empty

  friend bool operator==(const StudioIdentity&, const StudioIdentity&) = default;
};

// A Studio the host asked to open, and when: what closing it later matches.
struct StudioLaunch {
  struct Place {
    enum class Kind { cloud, file };

    Kind kind = Kind::cloud;
    std::string text;  // the cloud place id, or the place file's path as opened

    static Place cloud(std::string placeId) { return {Kind::cloud, std::move(placeId)}; }
    static Place file(std::string path) { return {Kind::file, std::move(path)}; }

    friend bool operator==(const Place&, const Place&) = default;
  };

  Place place;
  // Milliseconds on the boot clock (foundation::BootClock): a Studio is
  // known by its process's start, which the wall clock, set at any time,
  // would not place right.
  std::int64_t at = 0;

  friend bool operator==(const StudioLaunch&, const StudioLaunch&) = default;
};

// A failure of the connection to Studio's MCP server. The code is the kind's
// word; the message is one sentence for a person.
class StudioMcpError : public core::Error {
 public:
  enum class Kind { unavailable, timeout, rpc, stale, closed };

  StudioMcpError(Kind kind, const std::string& message);

  Kind kind() const noexcept { return kind_; }
  std::string message() const { return what(); }

  static std::string_view kindText(Kind kind);
  // Exactly the five words; anything else gives none.
  static std::optional<Kind> kindFromText(std::string_view text);

  friend bool operator==(const StudioMcpError& a, const StudioMcpError& b) {
    return a.kind_ == b.kind_ && std::string_view(a.what()) == std::string_view(b.what());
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
  // Studio's own tool list, each entry as Studio describes it. Throws StudioMcpError.
  virtual boost::asio::awaitable<std::vector<core::JSON>> tools() = 0;
  // One call of a Studio tool; the answer is Studio's result as it came.
  // Throws StudioMcpError, a timeout included.
  virtual boost::asio::awaitable<core::JSON> call(std::string name, core::JSON arguments,
                                                  std::chrono::milliseconds timeout) = 0;
  // Asks Studio to open a cloud place; returns once asked. Throws on an
  // invalid id or when Studio is not installed.
  virtual void openPlace(const std::string& placeId, const std::string& universeId) = 0;
  // Opens a place file in a new Studio. Throws as openPlace does.
  virtual boost::asio::awaitable<void> openFile(std::string path) = 0;
  // Ends the Studio processes that this launch started; the number ended.
  // Never fails.
  virtual boost::asio::awaitable<int> closeLaunch(StudioLaunch launch) = 0;
};

enum class ViewQuality { standard, hd };
enum class ViewPlayout { adaptive, immediate, short_ };
enum class ViewArea { view, window };

std::string_view viewQualityText(ViewQuality quality);
std::optional<ViewQuality> viewQualityFromText(std::string_view text);
std::string_view viewPlayoutText(ViewPlayout playout);
std::optional<ViewPlayout> viewPlayoutFromText(std::string_view text);
std::string_view viewAreaText(ViewArea area);
std::optional<ViewArea> viewAreaFromText(std::string_view text);

// Whether the capture program found Studio's window, and whether it is minimized.
struct ViewTarget {
  bool found = false;
  bool minimized = false;

  friend bool operator==(const ViewTarget&, const ViewTarget&) = default;
};

// The capture program's answer to a viewer's offer.
struct ViewAnswer {
  std::string sdp;
  std::string peer;  // the viewer id the capture program assigned
  std::string profile;
  int fps = 0;
  int minKbps = 0;
  int maxKbps = 0;

  friend bool operator==(const ViewAnswer&, const ViewAnswer&) = default;
};

// Every failure of the view port. The code is kept only when it is "not_ready"
// or a "viewport_" word in lower case; anything else reads
// "viewport_unavailable", so callers can map a small, known set.
class ViewError : public core::Error {
 public:
  explicit ViewError(std::string_view code);

  static std::string normalized(std::string_view code);

  friend bool operator==(const ViewError& a, const ViewError& b) { return a.code() == b.code(); }
};

class ViewPort {
 public:
  virtual ~ViewPort() = default;

  // Points the capture program at the Studio window with this title (none:
  // any Studio window). Throws ViewError.
  virtual boost::asio::awaitable<ViewTarget> target(std::optional<std::string> title) = 0;
  // A viewer's SDP offer in, the answer out. Throws ViewError.
  virtual boost::asio::awaitable<ViewAnswer> offer(std::string sdp, int fps, ViewQuality quality,
                                                   ViewPlayout playout, core::JSON iceServers) = 0;
  // Drops one viewer. Throws ViewError.
  virtual boost::asio::awaitable<void> closePeer(std::string peer) = 0;
  // Finds the editor window with this title and remembers it under the key;
  // the editor id to ask about later. Throws ViewError.
  virtual boost::asio::awaitable<std::string> editor(std::string title, std::string key) = 0;
  // Whether the editor with this id has closed. Throws ViewError.
  virtual boost::asio::awaitable<bool> editorGone(std::string key) = 0;
  // Whether the window with this title (none: any Studio window) is minimized.
  virtual boost::asio::awaitable<bool> minimized(std::optional<std::string> title) = 0;
  // One JPEG picture. Throws ViewError.
  virtual boost::asio::awaitable<std::vector<std::uint8_t>> frame(ViewQuality quality,
                                                                  ViewArea area) = 0;
  // One MP4 recording of this many seconds. Throws ViewError.
  virtual boost::asio::awaitable<std::vector<std::uint8_t>> record(int seconds, ViewQuality quality,
                                                                   ViewArea area) = 0;
  // Starts the capture program ahead of need. Throws ViewError.
  virtual boost::asio::awaitable<void> warm() = 0;
};

// Studio's newest sign-in event found in its logs.
struct SignInMark {
  enum class State { signedIn, signedOut };

  State state = State::signedIn;
  std::int64_t at = 0;  // milliseconds since 1970, the log line's own time

  friend bool operator==(const SignInMark&, const SignInMark&) = default;
};

std::string_view signInStateText(SignInMark::State state);
std::optional<SignInMark::State> signInStateFromText(std::string_view text);

class SignInPort {
 public:
  virtual ~SignInPort() = default;

  // The newest sign-in event, or none. Never fails.
  virtual boost::asio::awaitable<std::optional<SignInMark>> latest() = 0;
};

}  // namespace kelvane::host::studio
