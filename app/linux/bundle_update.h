#pragma once

// Replacing the installed bundle with a verified update.

#include <string>

#include "app/linux/update_feed.h"

namespace kelvane::app::linux {

// Limits on what one archive may unpack to.
struct UnpackLimits {
  std::int64_t maxBytes = std::int64_t{2} << 30;
  std::int64_t maxEntries = 10000;
};

// Unpacks the archive into `folder`, which must not exist yet. Only plain
// files and folders with relative names that stay inside `folder` are
// accepted; anything else (absolute or ".." names, links, devices) fails the
// whole unpack. On failure the folder is removed and UpdateError thrown.
void unpackArchive(const std::string& archive, const std::string& folder,
                   const UnpackLimits& limits = {});

// Whether the folder holds this app: an Info.json that names it, and both
// programs.
bool holdsThisApp(const std::string& folder);

// Whether this process may replace the bundle in place: a real bundle (a
// folder named "*.app" that holds this app), owned by the user like the
// folder holding it. An update swaps the whole folder, so anything less could
// take the user's other files with it.
bool canReplaceBundle(const std::string& bundle);

// Verifies, unpacks beside the bundle and swaps the new bundle in with one
// atomic exchange; the old bundle is removed afterwards. The archive is
// deleted in every case. An unpacked bundle that does not hold this app, or
// whose Info.json does not name the feed's build, is refused. Throws
// UpdateError.
void installUpdate(const std::string& archive, const UpdateFeed& feed, std::string_view publicKey,
                   const std::string& bundle);

}  // namespace kelvane::app::linux
