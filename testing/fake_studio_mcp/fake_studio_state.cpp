#include "fake_studio_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::testing {

using core::JSON;

namespace {

class Locked {
 public:
  Locked(const std::string& path, int flags, int lock)
      : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, lock);
  }
  ~Locked() {
    if (fd_ >= 0) ::close(fd_);  // also releases the lock
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string readAll(int fd) {
  std::string text;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

JSON parsedState(const std::string& text) {
  auto state = JSON::tryParse(text);
  return state && state->isObject() ? *state : JSON::object();
}

}  // namespace

JSON readFakeState(const std::string& path) {
  if (path.empty()) return JSON::object();
  Locked file(path, O_RDONLY, LOCK_SH);
  if (file.fd() < 0) return JSON::object();
  return parsedState(readAll(file.fd()));
}

void editFakeState(const std::string& path, const std::function<void(JSON&)>& change) {
  if (path.empty()) return;
  Locked file(path, O_RDWR | O_CREAT, LOCK_EX);
  if (file.fd() < 0) return;
  JSON state = parsedState(readAll(file.fd()));
  change(state);
  if (::ftruncate(file.fd(), 0) != 0) return;
  ::lseek(file.fd(), 0, SEEK_SET);
  writeAll(file.fd(), state.encoded());
}

void appendJournal(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  Locked file(path, O_WRONLY | O_CREAT | O_APPEND, LOCK_EX);
  if (file.fd() < 0) return;
  writeAll(file.fd(), line + "\n");
}

}  // namespace kelvane::testing
