#include "host/foundation/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "core/host_paths.h"
#include "core/private_folder.h"

namespace kelvane::host::foundation {
namespace {

std::string baseNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// How deep removeEntries goes; what lies deeper stays.
constexpr int folderDepth = 32;

// Removes every entry of the folder open at `fd` but `keep` (none: keeps
// nothing), through descriptors only: a link is removed, never followed, and
// a subfolder is opened without following one and emptied first. Returns
// how many entries went.
std::size_t removeEntries(int fd, const char* keep, int depth) {
  // Names first, removals after: a folder changing while it is read may
  // skip entries.
  auto names = core::folderEntries(fd).value_or(std::vector<std::string>{});
  if (keep != nullptr) std::erase(names, keep);
  std::size_t removed = 0;
  for (const auto& name : names) {
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int flags = 0;
    if (S_ISDIR(info.st_mode)) {
      flags = AT_REMOVEDIR;
      const int inner =
          depth > 0 ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : -1;
      if (inner >= 0) {
        removeEntries(inner, nullptr, depth - 1);
        ::close(inner);
      }
    }
    if (::unlinkat(fd, name.c_str(), flags) == 0) ++removed;
  }
  return removed;
}

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void removeAbandonedTemporaries(const std::string& path) {
  const std::string folder = parentFolder(path);
  const std::string prefix = baseNameOf(path) + ".";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    long pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
      continue;
    }
    if (pid == static_cast<long>(::getpid())) continue;  // our own: the caller's to handle
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(dirFd, std::string(name).c_str(), 0);
  }
  ::closedir(dir);
}

FileWriteError::FileWriteError(std::string path, int error)
    : core::Error("file_write_failed", "Could not write the file " + path + ": " +
                                           std::generic_category().message(error)),
      path_(std::move(path)) {}

std::string parentFolder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string privateTemporaryPath(std::string_view path) {
  return std::string(path) + "." + std::to_string(::getpid()) + ".tmp";
}

void writePrivately(std::string_view bytes, const std::string& path) {
  const std::string temporary = privateTemporaryPath(path);
  ::unlink(temporary.c_str());
  removeAbandonedTemporaries(path);

  // Exclusive, never through a link, and 0600 from the first byte.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw FileWriteError(temporary, errno);
  // The first failure's reason: a full disk may show at the write, the sync
  // or the close.
  int failure = writeAll(fd, bytes) && ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    throw FileWriteError(temporary, failure);
  }

  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno != 0 ? errno : EIO;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category());
  }
  ::chmod(path.c_str(), 0600);
  syncFolder(parentFolder(path));
}

std::optional<std::size_t> emptyHostFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const uid_t uid = ::geteuid();
  std::optional<std::size_t> removed;
  // Its mode is not asked: a folder the host made stays its own.
  if (core::inspectFolder(fd, uid, 0).kind == core::FolderState::Kind::private_ &&
      core::holdsHostMark(fd, uid)) {
    removed = removeEntries(fd, core::hostFolderMark, folderDepth);
  }
  ::close(fd);
  return removed;
}

void createPrivateFolders(const std::string& folder) {
  if (folder.empty()) return;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = folder.find('/', at + 1);
    const std::string prefix = folder.substr(0, at);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // mkdir applies the umask; a new folder must be exactly 0700.
      ::chmod(prefix.c_str(), 0700);
      continue;
    }
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    throw std::system_error(error == EEXIST ? ENOTDIR : error, std::generic_category(),
                            "Could not create the folder " + prefix);
  }
}

}  // namespace kelvane::host::foundation
