/*
 * Writes whole lines to a descriptor, keeps the first error standard output meets, and checks
 * whether a reader is gone.
 */
#include "host/daemon/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvane::host::daemon {

bool writeLine(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool Console::printOut(std::string_view text) const {
  int error = outClosed_ ? EBADF : 0;
  // When write leaves errno at 0, EIO is recorded instead, so a lost line is never recorded as 0.
  if (error == 0 && !writeLine(out_, text)) error = errno != 0 ? errno : EIO;
  if (error == 0) return true;
  int none = 0;
  // The exchange succeeds only while the shared record is 0, so later errors leave the first one
  // in place.
  outLost_->compare_exchange_strong(none, error);
  return false;
}

bool readerGone(int fd) {
  pollfd watched{fd, POLLOUT, 0};
  // A zero timeout makes poll return at once; a poll error or no event counts as the reader still
  // there.
  if (::poll(&watched, 1, 0) != 1) return false;
  return (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace kelvane::host::daemon
