#pragma once

// What the host's file tools share: which links may be fetched (by the host,
// or by Studio itself), bounded fetches, content sniffing, random names, the
// private folders where fetched files wait for Studio, and the tools' error.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "host/foundation/http_session.h"

namespace kelvane::host::studio {

// The error of the file tools; the agent is answered with its sentence.
class InputError : public core::Error {
 public:
  enum class Case {
    mediaUnavailable,
    invalidImage,
    imageTooLarge,
    imageUrlDenied,
    imageFetchFailed,
    imageServeFailed,
    invalidUpload,
    invalidFile,
    fileTooLarge,
    fileUrlDenied,
    fileFetchFailed,
  };
  static constexpr Case allCases[] = {
      Case::mediaUnavailable, Case::invalidImage,     Case::imageTooLarge,  Case::imageUrlDenied,
      Case::imageFetchFailed, Case::imageServeFailed, Case::invalidUpload,  Case::invalidFile,
      Case::fileTooLarge,     Case::fileUrlDenied,    Case::fileFetchFailed};

  explicit InputError(Case which);
  Case which() const noexcept { return which_; }
  std::string message() const { return what(); }

  friend bool operator==(const InputError& a, const InputError& b) { return a.which_ == b.which_; }

 private:
  Case which_;
};

// The link origins the service allows ("https://host" or "https://host:port").
using Origins = std::set<std::string, std::less<>>;

// Roblox's own web domain: the sites Studio may read by itself.
inline constexpr std::string_view robloxWebDomain = "roblox.com";

// The byte limits and time limits of fetches.
inline constexpr std::size_t imageLimit = 5242880;  // 5 MiB
inline constexpr std::size_t fileLimit = 20971520;  // 20 MiB
inline constexpr std::chrono::seconds imageTimeLimit{20};
inline constexpr std::chrono::seconds fileTimeLimit{60};

// Every required name is a member and every member is required or optional.
bool keysAllowed(const core::JSON& object, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional = {});
// Every member value is a string.
bool allStrings(const core::JSON& object);

// A link the host may fetch for the agent: a string, strictly a URL, scheme
// exactly "https", no user or password, a plain host ("%" and characters
// outside ASCII refused) whose origin is in the allowed set, and the very host
// and port the HTTP client will reach. None otherwise; the value is the link.
std::optional<std::string> inputAllowed(const core::JSON* link, const Origins& origins);

// Whether Studio may fetch this link by itself: https (any case), no user or
// password, port absent or 443, and a host that is Roblox's web domain or one
// of its subdomains (a trailing dot allowed). Links with a backslash, a
// control or white-space character, "@" in the authority, or "%" or
// characters outside ASCII in the host are refused.
bool studioMayFetch(const core::JSON* link);

// "png" for a PNG signature on at least 25 bytes, "jpg" for FF D8 FF ... FF D9
// on at least 5 bytes, else none.
std::optional<std::string> imageExtension(std::string_view bytes);

// 32 lowercase hexadecimal digits from 16 bytes of the secure random source.
std::string randomHex();

// One GET of an allowed link: only a 200 answer counts (`failed` otherwise),
// a body over `limit` bytes, announced or counted, is `tooLarge` (checked
// after the status). Transport errors and cancellation pass on as they are.
boost::asio::awaitable<std::string> fetchBytes(std::string url, foundation::HttpSession& session,
                                               std::size_t limit, InputError::Case tooLarge,
                                               InputError::Case failed,
                                               std::chrono::milliseconds timeLimit);

struct FetchedImage {
  std::string data;
  std::string ext;  // "png" or "jpg"
};

// An image link of the agent, fetched within 20 s and 5 MiB and sniffed.
// Throws InputError: imageUrlDenied, imageFetchFailed, imageTooLarge or
// invalidImage.
boost::asio::awaitable<FetchedImage> fetchImage(
    core::JSON link, const Origins& origins, foundation::HttpSession& session,
    std::chrono::milliseconds timeLimit = imageTimeLimit);

// One tool call's folder of staged files: made on the first write, 0700,
// inside a staging folder that must be a real folder of ours that nobody else
// may write to; files 0600 under random names; removed with remove().
class Staged {
 public:
  // `stagingDir` is the host's staging folder; this call's folder is a fresh
  // random name inside it.
  explicit Staged(std::string stagingDir);

  const std::string& folder() const { return folder_; }
  bool made() const { return made_; }

  // Writes the bytes as a new file with this extension; its path. Throws the
  // file system's error.
  std::string write(std::string_view bytes, std::string_view ext);
  // Removes the folder with everything in it; never fails.
  void remove() noexcept;

 private:
  std::string stagingDir_;
  std::string folder_;
  bool made_ = false;
};

}  // namespace kelvane::host::studio
