#include "host/studio/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/line_buffer.h"
#include "host/foundation/on_strand.h"
#include "host/studio/pidfd.h"

extern char** environ;

namespace kelvane::host::studio {

namespace asio = boost::asio;

namespace {

// Read chunk size for both output pipes.
constexpr std::size_t chunkSize = 65536;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ChildLaunchError(std::strerror(errno));
  Pipe p;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return p;
}

}  // namespace

pid_t spawnProgram(const std::string& executable, const std::vector<std::string>& arguments, int in,
                   int out, int err, bool newSession) {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // dup2 onto 0, 1 and 2 clears close-on-exec on the copies; everything
  // above them is closed, so no descriptor of ours (another child's pipe
  // above all, which would keep that child's output open) leaks in.
  ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The host ignores SIGPIPE and may block signals on its threads; the child
  // starts with neither.
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = -1;
  // posix_spawn (not the PATH-searching variant) reports a failed exec,
  // such as a missing or non-executable file, as its result.
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, raw.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw ChildLaunchError(std::strerror(rc));
  return pid;
}

std::shared_ptr<Child> Child::launch(asio::any_io_executor executor, const std::string& executable,
                                     const std::vector<std::string>& arguments, std::int64_t limit,
                                     OnEvent onEvent, StopGrace grace) {
  Pipe in = makePipe();
  Pipe out = makePipe();
  Pipe err = makePipe();
  pid_t pid =
      spawnProgram(executable, arguments, in.read.get(), out.write.get(), err.write.get(), false);
  // We have not waited for the child, so its pid cannot have been reused yet.
  Fd pidfd(openPidfd(pid));
  if (pidfd.get() < 0) {
    int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw ChildLaunchError(std::strerror(error));
  }
  std::shared_ptr<Child> child;
  try {
    Fd watch(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0));
    if (watch.get() < 0) throw ChildLaunchError(std::strerror(errno));
    child.reset(new Child(executor, pid, grace));
    // Each descriptor passes to the child only once it has been taken.
    child->input_.assign(in.write.get());
    in.write.release();
    child->output_.assign(out.read.get());
    out.read.release();
    child->errors_.assign(err.read.get());
    err.read.release();
    child->exitWatch_.assign(watch.get());
    watch.release();
    child->pidfd_ = pidfd.release();
  } catch (const std::exception& e) {
    // Out of descriptors, say: the program must not outlive its launch.
    signalPidfd(pidfd.get(), SIGKILL);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                    WEXITED) != 0 &&
           errno == EINTR) {
    }
    if (dynamic_cast<const ChildLaunchError*>(&e)) throw;
    throw ChildLaunchError(e.what());
  }
  // The reader, the error drain and the reaper each hold the child until they end.
  asio::co_spawn(child->strand_, child->readOutput(limit, std::move(onEvent)), asio::detached);
  asio::co_spawn(child->strand_, child->drainErrors(), asio::detached);
  asio::co_spawn(child->strand_, child->reap(), asio::detached);
  return child;
}

Child::Child(asio::any_io_executor executor, pid_t pid, StopGrace grace)
    : strand_(asio::make_strand(executor)),
      pid_(pid),
      grace_(grace),
      input_(strand_),
      output_(strand_),
      errors_(strand_),
      exitWatch_(strand_),
      stopTimer_(strand_),
      reapedBell_(strand_) {
  reapedBell_.expires_at(foundation::BootClock::time_point::max());
}

Child::~Child() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Child::running() const noexcept {
  pollfd p{pidfd_, POLLIN, 0};
  // A pidfd turns readable when its process ends; a zombie has ended.
  return ::poll(&p, 1, 0) == 0;
}

asio::awaitable<void> Child::ended() { co_await foundation::onStrand(strand_, waitReaped()); }

asio::awaitable<void> Child::waitReaped() {
  auto self = shared_from_this();
  if (reaped_) co_return;
  co_await reapedBell_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Child::stop() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->stopping_) return;
    self->stopping_ = true;
    // A stdio server ends when its input does; queued lines fail with it.
    boost::system::error_code ignored;
    self->input_.close(ignored);
    if (!self->reaped_) asio::co_spawn(self->strand_, self->signalUntilGone(), asio::detached);
  });
}

asio::awaitable<void> Child::signalUntilGone() {
  auto self = shared_from_this();
  const std::array<std::pair<std::chrono::nanoseconds, int>, 2> steps{
      {{grace_.input, SIGTERM}, {grace_.terminate, SIGKILL}}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    stopTimer_.expires_after(steps[i].first);
    auto [ec] = co_await stopTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled by the reaper once the process is gone, or by our shutdown.
    if (ec || reaped_) co_return;
    signalPidfd(pidfd_, steps[i].second);
  }
}

void Child::write(std::string bytes, std::shared_ptr<foundation::OnceFlag> abandoned,
                  WriteDone done) {
  queued_.fetch_add(1, std::memory_order_relaxed);
  asio::dispatch(strand_, [self = shared_from_this(), bytes = std::move(bytes),
                           abandoned = std::move(abandoned), done = std::move(done)]() mutable {
    self->queue_.push_back(Write{std::move(bytes), std::move(abandoned), std::move(done)});
    if (!self->writing_) {
      self->writing_ = true;
      asio::co_spawn(self->strand_, self->writeQueued(), asio::detached);
    }
  });
}

asio::awaitable<void> Child::writeQueued() {
  auto self = shared_from_this();
  while (!queue_.empty()) {
    Write next = std::move(queue_.front());
    queue_.pop_front();
    if (next.abandoned && next.abandoned->isClaimed()) {
      queued_.fetch_sub(1, std::memory_order_relaxed);
      if (next.done) next.done(asio::error::operation_aborted);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(input_, asio::buffer(next.bytes),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (next.done) next.done(ec);
  }
  writing_ = false;
}

asio::awaitable<void> Child::readOutput(std::int64_t limit, OnEvent onEvent) {
  auto self = shared_from_this();
  core::LineBuffer framer(limit);
  std::array<char, chunkSize> chunk;
  for (;;) {
    auto [ec, n] =
        co_await output_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // end of output, or a read error: the output is over either way
    std::vector<std::string> lines;
    try {
      lines = framer.append(std::string_view(chunk.data(), n));
    } catch (const core::LineBuffer::LineTooLong&) {
      break;  // the overlong line is never delivered
    }
    for (auto& line : lines) {
      // Built apart from the co_await: g++ 12 destroys temporaries inside a
      // co_await expression twice.
      auto delivery = onEvent(Event(Line{self, std::move(line)}));
      co_await std::move(delivery);
    }
  }
  boost::system::error_code ignored;
  output_.close(ignored);
  // A program that closed its output but still runs is of no further use.
  stop();
  auto delivery = onEvent(Event(Exited{self}));
  co_await std::move(delivery);
}

asio::awaitable<void> Child::drainErrors() {
  auto self = shared_from_this();
  std::array<char, chunkSize> sink;
  for (;;) {
    auto [ec, n] =
        co_await errors_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
  }
  boost::system::error_code ignored;
  errors_.close(ignored);
}

asio::awaitable<void> Child::reap() {
  auto self = shared_from_this();
  auto [ec] = co_await exitWatch_.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // shutting down; never block in waitid
  siginfo_t info{};
  // The pidfd names this very process, whatever became of its pid.
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  reaped_ = true;
  stopTimer_.cancel();
  reapedBell_.cancel();
  boost::system::error_code ignored;
  exitWatch_.close(ignored);
  // Nobody reads any more: queued lines fail at once rather than wait.
  input_.close(ignored);
}

}  // namespace kelvane::host::studio
