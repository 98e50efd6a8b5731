#pragma once

// The rule for a folder that only its user may use, and for where a user's
// own temporary files go. The host, the app and the capture program follow
// the same rule: this file depends on nothing but the C and C++ libraries,
// so the capture program, which links no library of ours, compiles it too.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvane::core {

// What stands at a path that should be a private folder of a user.
struct FolderState {
  enum class Kind {
    missing,
    private_,    // a real folder of the user that nobody else may enter
    link,        // a symbolic link, wherever it leads
    notAFolder,  // a file, a socket and the like
    otherOwner,  // a folder of another user
    open,        // the user's folder, but others may enter or change it
  };
  Kind kind = Kind::missing;
  uid_t owner = 0;  // of what stands there, when something does
};

// Looks at `path` itself (a link is not followed). `closed` are the mode
// bits that must be clear: by default nobody else may enter; 022 lets
// others look in but not change anything.
FolderState inspectFolder(const std::string& path, uid_t uid, mode_t closed = 077);
// The same for the folder open at descriptor `fd`.
FolderState inspectFolder(int fd, uid_t uid, mode_t closed = 077);

// The names in the folder open at `fd`, "." and ".." left out, read through
// that descriptor (which stays the caller's); none when it cannot be read.
std::optional<std::vector<std::string>> folderEntries(int fd);

// Makes `path` (mode 0700) when nothing is there, then looks at it. Its
// parent must exist.
FolderState makePrivateFolder(const std::string& path, uid_t uid);

// The user's own temporary folder when the environment names one: the first
// of `tmpdir` and `runtimeDir` (the values of TMPDIR and XDG_RUNTIME_DIR;
// null or empty when unset) that is an absolute path to a private folder of
// `uid`. With `make`, a missing one is made 0700 first. None when neither
// is: a shared folder such as /tmp, a link, or another user's folder is
// never taken.
std::optional<std::string> privateTemporaryVariable(const char* tmpdir, const char* runtimeDir,
                                                    uid_t uid, bool make);

}  // namespace kelvane::core
