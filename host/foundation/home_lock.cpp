#include "host/foundation/home_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "host/foundation/control_request.h"
#include "host/foundation/private_file.h"

namespace kelvane::host::foundation {
namespace {

// Open-file-description locks: they belong to the descriptor (not the
// process or thread) like flock, and unlike flock another process can test
// them without taking them. A length of 0 reaches the end of the file.
struct flock range(short type, off_t start, off_t length) {
  struct flock r {};
  r.l_type = type;
  r.l_whence = SEEK_SET;
  r.l_start = start;
  r.l_len = length;
  return r;
}

// A host covers every byte, a command only the first: the bytes after the
// first are held by a host alone.
struct flock hostRange(short type) {
  return range(type, 0, 0);
}
struct flock commandRange(short type) {
  return range(type, 0, 1);
}
struct flock onlyHostRange() {
  return range(F_WRLCK, 1, 0);
}

// Whether a lock other than ours covers part of `r`.
bool covered(int fd, struct flock r) {
  return ::fcntl(fd, F_OFD_GETLK, &r) == 0 && r.l_type != F_UNLCK;
}

}  // namespace

std::string HomeLock::pathFor(const std::string& tokenPath) {
  return parentFolder(tokenPath) + "/control.lock";
}

HomeLock HomeLock::take(const std::string& tokenPath, bool host) {
  createPrivateFolders(parentFolder(tokenPath));
  const std::string path = pathFor(tokenPath);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  struct flock wanted = host ? hostRange(F_WRLCK) : commandRange(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &wanted) != 0) {
    const int error = errno;
    // Which kind holds it: a command that has let go since reads as one
    // still, and the caller tries again.
    const bool hostHolds = covered(fd, onlyHostRange());
    ::close(fd);
    if (error == EAGAIN || error == EACCES) {
      if (hostHolds) throw AlreadyRunning();
      throw HomeBusy();
    }
    throw std::system_error(error, std::generic_category(), path);
  }
  if (host) {
    // The holder's pid, for a command line that finds the host busy: this
    // kind of lock does not report its owner. A failed write only leaves
    // the pid unknown.
    const std::string pid = std::to_string(::getpid());
    [[maybe_unused]] const bool named =
        ::ftruncate(fd, 0) == 0 &&
        ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
  }
  return HomeLock(fd);
}

HomeLock HomeLock::forHost(const std::string& tokenPath) { return take(tokenPath, true); }

HomeLock HomeLock::forCommand(const std::string& tokenPath) { return take(tokenPath, false); }

HomeLock::Holder HomeLock::heldBy(const std::string& tokenPath) {
  const int fd = ::open(pathFor(tokenPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Holder::nobody;
  Holder holder = Holder::nobody;
  if (covered(fd, onlyHostRange())) {
    holder = Holder::host;
  } else if (covered(fd, commandRange(F_WRLCK))) {
    holder = Holder::command;
  }
  ::close(fd);
  return holder;
}

std::optional<pid_t> HomeLock::hostPid(const std::string& tokenPath) {
  if (heldBy(tokenPath) != Holder::host) return std::nullopt;
  const int fd = ::open(pathFor(tokenPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  pid_t pid = 0;
  if (n <= 0) return std::nullopt;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || end != text + n || pid <= 0) return std::nullopt;
  return pid;
}

HomeLock::HomeLock(HomeLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HomeLock& HomeLock::operator=(HomeLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HomeLock::~HomeLock() { release(); }

void HomeLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace kelvane::host::foundation
