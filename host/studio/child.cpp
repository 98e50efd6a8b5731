#include "host/studio/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/line_buffer.h"
#include "host/foundation/on_strand.h"
#include "host/foundation/with_timeout.h"
#include "host/studio/pidfd.h"

extern char** environ;

namespace kelvane::host::studio {

namespace asio = boost::asio;

namespace {

// Read chunk size for both output pipes.
constexpr std::size_t chunkSize = 65536;
// How often an ended process that cannot be reaped yet is asked for again.
constexpr std::chrono::milliseconds reapRetry(100);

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

// What the forked child needs, all prepared before the fork: between fork and
// exec only async-signal-safe calls may run, as the host has other threads.
struct SpawnPlan {
  const char* executable;
  char* const* argv;
  char* const* envp;
  int streams[3];  // in, out, err
  bool detached;
  pid_t parent;
};

// Tells the parent why the program could not start, then ends the child.
[[noreturn]] void failInChild(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void becomeProgram(const SpawnPlan& plan, int report) {
  if (plan.detached) {
    // Its own session: detached from our terminal and process group, and
    // free to outlive us.
    if (::setsid() < 0) failInChild(report, errno);
  } else {
    // The leader of a group of its own, so a stop reaches whatever it
    // starts in turn (a wrapper script's program) along with it.
    if (::setpgid(0, 0) != 0) failInChild(report, errno);
    // Killed by the kernel when the host ends, however it ends. The host may
    // have died before the request took hold: then end now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(report, errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Every descriptor is first lifted above the standard streams, so no dup2
  // onto 0, 1 or 2 overwrites one still to be copied.
  const int liftedReport = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (liftedReport < 0) failInChild(report, errno);
  report = liftedReport;
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = ::fcntl(plan.streams[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) failInChild(report, errno);
  }
  // dup2 onto another number leaves the copy open across exec.
  for (int i = 0; i < 3; ++i)
    if (::dup2(lifted[i], i) < 0) failInChild(report, errno);
  // The report pipe moves to 3 and closes at exec; everything above goes
  // now, so no descriptor of ours (another child's pipe above all, which
  // would keep that child's output open) leaks in.
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) failInChild(report, errno);
    report = 3;
  }
  ::closefrom(4);
  // The host ignores SIGPIPE and blocks signals on the spawning thread; the
  // program starts with neither.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.executable, plan.argv, plan.envp);
  failInChild(report, errno);
}

// Forks and execs on the calling thread; the launch error's number, or 0.
// With `pidfd`, also opens a pidfd of the program, at once: nothing can have
// reaped it yet, so its pid is surely still its own.
int forkProgram(const SpawnPlan& plan, pid_t& pid, int* pidfd) {
  int reportPipe[2];
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) return errno;
  Fd reading(reportPipe[0]);
  Fd writing(reportPipe[1]);
  pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) becomeProgram(plan, writing.get());
  const auto fail = [&](int error) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return error;
  };
  Fd opened;
  if (pidfd) {
    opened = Fd(openPidfd(pid));
    if (opened.get() < 0) return fail(errno);
  }
  writing = Fd();
  // The pipe closes at a successful exec; before that, a failure sends its
  // number.
  int error = 0;
  ssize_t n;
  while ((n = ::read(reading.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n != 0) return fail(n == static_cast<ssize_t>(sizeof error) ? error : EIO);
  if (pidfd) *pidfd = opened.release();
  return 0;
}

// The one thread every program is forked from. The kernel's parent-death
// signal follows the thread that forked, not the process, so a child forked
// from a worker thread that ends would be killed with it; this thread lives
// as long as the process. It blocks every signal, so no handler of ours can
// run in a child before its dispositions are reset.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: the thread may still wait on it while the process exits.
    static Spawner* const spawner = new Spawner;
    return *spawner;
  }

  int run(const SpawnPlan& plan, pid_t& pid, int* pidfd) {
    std::packaged_task<int()> job([&] { return forkProgram(plan, pid, pidfd); });
    auto done = job.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return done.get();
  }

 private:
  Spawner() {
    std::thread([this] { serve(); }).detach();
  }

  [[noreturn]] void serve() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<int()>> jobs_;
};

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> raw;
  raw.reserve(texts.size() + 1);
  for (auto& t : texts) raw.push_back(t.data());
  raw.push_back(nullptr);
  return raw;
}

// The host's environment with the variables of `setting` set.
std::vector<std::string> childEnvironment(const core::Environment& setting) {
  core::Environment environment = core::processEnvironment();
  for (const auto& [name, value] : setting) environment.insert_or_assign(name, value);
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

// Starts the program from the spawning thread; see spawnProgram.
pid_t spawn(const std::string& executable, const std::vector<std::string>& arguments, int in,
            int out, int err, bool detached, int* pidfd, const core::Environment& setting = {}) {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> rawArgv = pointersTo(argv);
  // Made before the fork: nothing may allocate between fork and exec.
  std::vector<std::string> environment;
  std::vector<char*> rawEnvironment;
  if (!setting.empty()) {
    environment = childEnvironment(setting);
    rawEnvironment = pointersTo(environment);
  }
  const SpawnPlan plan{
      executable.c_str(), rawArgv.data(), setting.empty() ? environ : rawEnvironment.data(),
      {in, out, err},     detached,       ::getpid()};
  pid_t pid = -1;
  int error = 0;
  try {
    error = Spawner::instance().run(plan, pid, pidfd);
  } catch (const std::system_error& e) {
    // No thread to spawn from (out of resources).
    throw ChildLaunchError(e.what());
  }
  if (error != 0) throw ChildLaunchError(std::strerror(error));
  return pid;
}

}  // namespace

pid_t spawnProgram(const std::string& executable, const std::vector<std::string>& arguments, int in,
                   int out, int err, bool detached) {
  return spawn(executable, arguments, in, out, err, detached, nullptr);
}

std::shared_ptr<Child> Child::launch(asio::any_io_executor executor, const std::string& executable,
                                     const std::vector<std::string>& arguments, std::int64_t limit,
                                     OnEvent onEvent, StopGrace grace,
                                     const core::Environment& setting) {
  Pipe in = makePipe();
  Pipe out = makePipe();
  Pipe err = makePipe();
  int opened = -1;
  const pid_t pid = spawn(executable, arguments, in.read.get(), out.write.get(), err.write.get(),
                          false, &opened, setting);
  Fd pidfd(opened);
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
    // Out of descriptors, say: the program must not outlive its launch, nor
    // anything it may have started already.
    ::kill(-pid, SIGKILL);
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

asio::awaitable<bool> Child::stopAndWait() {
  stop();
  try {
    co_await foundation::withTimeout(grace_.total(), ended());
  } catch (const foundation::TimedOut&) {
    co_return false;
  }
  co_return true;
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
    signalGroup(steps[i].second);
  }
}

void Child::signalGroup(int signal) {
  // The child leads its own group, whose id is its pid. Called on the strand
  // before the reaper has taken the child, so that id is still the child's:
  // the signal cannot reach a group that merely got a reused number.
  ::kill(-pid_, signal);
}

void Child::write(std::string bytes, std::shared_ptr<foundation::OnceFlag> abandoned,
                  WriteDone done) {
  queued_.fetch_add(1, std::memory_order_relaxed);
  queuedBytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
  asio::dispatch(strand_, [self = shared_from_this(), bytes = std::move(bytes),
                           abandoned = std::move(abandoned), done = std::move(done)]() mutable {
    // Lines given up while the one in front is being written go now.
    std::vector<Write> skipped;
    std::erase_if(self->queue_, [&](Write& queued) {
      if (!queued.abandoned || !queued.abandoned->isClaimed()) return false;
      skipped.push_back(std::move(queued));
      return true;
    });
    for (auto& write : skipped) self->settle(write, asio::error::operation_aborted);
    self->queue_.push_back(Write{std::move(bytes), std::move(abandoned), std::move(done)});
    if (!self->writing_) {
      self->writing_ = true;
      asio::co_spawn(self->strand_, self->writeQueued(), asio::detached);
    }
  });
}

void Child::settle(Write& write, boost::system::error_code ec) {
  queued_.fetch_sub(1, std::memory_order_relaxed);
  queuedBytes_.fetch_sub(write.bytes.size(), std::memory_order_relaxed);
  if (write.done) write.done(ec);
}

asio::awaitable<void> Child::writeQueued() {
  auto self = shared_from_this();
  while (!queue_.empty()) {
    Write next = std::move(queue_.front());
    queue_.pop_front();
    if (next.abandoned && next.abandoned->isClaimed()) {
      settle(next, asio::error::operation_aborted);
      continue;
    }
    // Piece by piece, so a slow reader's progress shows while a long line
    // is still on its way.
    boost::system::error_code ec;
    for (std::size_t done = 0; done < next.bytes.size() && !ec;) {
      auto [failed, n] = co_await input_.async_write_some(
          asio::buffer(next.bytes.data() + done, next.bytes.size() - done),
          asio::as_tuple(asio::use_awaitable));
      ec = failed;
      done += n;
      taken_.fetch_add(n, std::memory_order_relaxed);
    }
    settle(next, ec);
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
  if (ec) co_return;  // shutting down
  // A stopped child's group ends with its leader: what the leader leaves
  // behind (a program its wrapper script did not exec) is killed now,
  // while the leader's unreaped pid still holds the group's id.
  if (stopping_) signalGroup(SIGKILL);
  // The pidfd shares its open file with the watch, which asio made
  // non-blocking, so waitid never blocks: a process that has ended but is
  // not ours to reap yet (a tracer still holds it) is asked for again.
  foundation::BootTimer retry(strand_);
  for (;;) {
    siginfo_t info{};
    // The pidfd names this very process, whatever became of its pid.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) == 0)
      break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    retry.expires_after(reapRetry);
    auto [waited] = co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;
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
