#pragma once

// The signed update feed: what a release says about itself, and the checks
// an archive must pass before anything in it is unpacked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelvane::app::linux {

// One release as the feed announces it.
struct UpdateFeed {
  std::string version;  // shown to people: "1.3.0"
  std::string build;    // compared: "130"
  std::string url;      // the archive
  std::int64_t length = 0;
  std::string signature;  // base64url Ed25519 signature of signedMessage()

  friend bool operator==(const UpdateFeed&, const UpdateFeed&) = default;
};

// The feed is at most this long; the archive at most maxArchiveBytes.
inline constexpr std::size_t maxFeedBytes = 64 * 1024;
inline constexpr std::int64_t maxArchiveBytes = std::int64_t{1} << 30;

class UpdateError : public core::Error {
 public:
  using core::Error::Error;
};

// Reads the feed's JSON. Throws UpdateError for anything malformed, an
// archive address that is not https (http only on a loopback host), or a
// length outside 1..maxArchiveBytes.
UpdateFeed parseUpdateFeed(std::string_view text);

// What the signature covers: the version, the build, the length and the
// archive's SHA-256, so none of them can be swapped for another release's.
std::string signedMessage(const UpdateFeed& feed, std::string_view archiveSha256Hex);

// Whether build `a` is newer than build `b`: dot-separated numbers compared
// in order ("1.10" > "1.9"); text that is not numbers never counts as newer.
bool isNewerBuild(std::string_view a, std::string_view b);

// Checks the downloaded archive at `path` against the feed and the bundle's
// base64url public key: its length, then the signature over its digest.
// Throws UpdateError; the caller deletes the file.
void verifyArchive(const std::string& path, const UpdateFeed& feed, std::string_view publicKey);

}  // namespace kelvane::app::linux
