#include "private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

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

std::optional<std::vector<std::string>> folderEntries(int fd) {
  // fdopendir takes over its descriptor; `fd` stays the caller's.
  const int listing = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return std::nullopt;
  }
  // The copy shares the original's position: read from the start.
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool whole = errno == 0;
  ::closedir(dir);
  if (!whole) return std::nullopt;
  return names;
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
