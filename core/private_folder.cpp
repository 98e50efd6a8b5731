#include "private_folder.h"

#include <sys/stat.h>

#include <cerrno>

namespace kelvane::core {

namespace {

FolderState stateOf(const struct stat& info, uid_t uid, mode_t closed) {
  FolderState state{FolderState::Kind::private_, info.st_uid};
  if (S_ISLNK(info.st_mode)) {
    state.kind = FolderState::Kind::link;
  } else if (!S_ISDIR(info.st_mode)) {
    state.kind = FolderState::Kind::notAFolder;
  } else if (info.st_uid != uid) {
    state.kind = FolderState::Kind::otherOwner;
  } else if ((info.st_mode & closed) != 0) {
    state.kind = FolderState::Kind::open;
  }
  return state;
}

}  // namespace

FolderState inspectFolder(const std::string& path, uid_t uid, mode_t closed) {
  struct stat info {};
  if (path.empty() || ::lstat(path.c_str(), &info) != 0) return {};
  return stateOf(info, uid, closed);
}

FolderState inspectFolder(int fd, uid_t uid, mode_t closed) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return {};
  return stateOf(info, uid, closed);
}

FolderState makePrivateFolder(const std::string& path, uid_t uid) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0700) == 0) {
    // mkdir applies the umask; a new folder must be exactly 0700.
    ::chmod(path.c_str(), 0700);
  } else if (errno != EEXIST) {
    return {};
  }
  return inspectFolder(path, uid);
}

std::optional<std::string> privateTemporaryVariable(const char* tmpdir, const char* runtimeDir,
                                                    uid_t uid, bool make) {
  for (const char* value : {tmpdir, runtimeDir}) {
    // A relative value names no folder anyone else finds alike.
    if (value == nullptr || *value != '/') continue;
    const std::string folder = value;
    const FolderState state = make ? makePrivateFolder(folder, uid) : inspectFolder(folder, uid);
    if (state.kind == FolderState::Kind::private_) return folder;
  }
  return std::nullopt;
}

}  // namespace kelvane::core
