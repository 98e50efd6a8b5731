#pragma once

// Whole-file writes that stay private to the user and survive a crash: readers
// see either the old file or the complete new one, never a part.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelvane::host::foundation {

// The temporary file could not be made or written; names the temporary path
// and the system's reason (`error`, an errno value), never the contents.
class FileWriteError : public core::Error {
 public:
  FileWriteError(std::string path, int error);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The temporary name of a write to `path` by this process: path.<pid>.tmp.
std::string privateTemporaryPath(std::string_view path);

// Replaces the file at `path` with `bytes`, mode 0600. Does not create folders.
// Throws FileWriteError when the temporary file cannot be made or written, and
// std::system_error with the rename's error number when the rename fails; in
// both cases the file at `path` is unchanged and no temporary file is left.
void writePrivately(std::string_view bytes, const std::string& path);

// A writer killed between creating its temporary file and the rename leaves
// the file behind, holding a copy of private data. Removes those of `path`
// whose writing process no longer exists; live writers' files, and this
// process's own, are left alone.
void removeAbandonedTemporaries(const std::string& path);

// The path without its last component: "." for a bare name, "/" at the root.
std::string parentFolder(const std::string& path);

// Empties the host's own temporary folder (core::hostTemporaryFolder) and
// returns how many entries it removed. The folder is opened once, never
// through a link, and emptied through that descriptor only when it is a
// folder of this user holding the host's mark (core::hostFolderMark); the
// folder and its mark stay. Links in it are removed, never followed. What
// cannot be removed stays. None when the folder is missing or not the
// host's: then nothing is touched.
std::optional<std::size_t> emptyHostFolder(const std::string& folder);

// Creates `folder` and each missing parent with mode 0700; folders that exist
// keep their mode. Throws std::system_error on failure.
void createPrivateFolders(const std::string& folder);

}  // namespace kelvane::host::foundation
