#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/host_paths.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/once_flag.h"

namespace kelvane::host::studio {

// A program to start: the absolute path of its file and its arguments
// (without the program name).
struct ProcessCommand {
  std::string executable;
  std::vector<std::string> arguments;

  friend bool operator==(const ProcessCommand&, const ProcessCommand&) = default;
};

// A program could not be started; the sentence is the system's description
// of the failure ("No such file or directory").
class ChildLaunchError : public core::Error {
 public:
  explicit ChildLaunchError(const std::string& description)
      : core::Error("launch_failed", description) {}
};

// Starts `executable` with `arguments` (argv[0] is the path): default signal
// dispositions, an empty signal mask, the caller's environment, `in`, `out`
// and `err` as its standard streams and no other descriptor. Unless
// `detached`, the program leads a process group of its own and the kernel
// kills it when the host ends, however it ends (a killed host's children
// would otherwise live on; only the program itself is killed, not what it
// started without exec). A `detached` program leads a session of its own
// (apart from our terminal and process group) and may outlive the host.
// Returns the pid; throws ChildLaunchError.
pid_t spawnProgram(const std::string& executable, const std::vector<std::string>& arguments, int in,
                   int out, int err, bool detached);

// How long a stopped child is given: after its input is closed, and then
// after SIGTERM, before SIGKILL ends it; and how long its owner then waits
// for an end that SIGKILL should have brought before giving up on it.
struct StopGrace {
  std::chrono::nanoseconds input = std::chrono::seconds(2);
  std::chrono::nanoseconds terminate = std::chrono::seconds(2);
  std::chrono::nanoseconds killed = std::chrono::seconds(5);

  // The longest an owner waits for a stopped child's end.
  std::chrono::nanoseconds total() const { return input + terminate + killed; }
};

// A child program that the host talks to over lines: its standard output is
// cut into lines under a byte limit and handed to the owner one at a time, in
// order, each only after the owner has finished with the previous one; its
// standard error is read and thrown away; a final `Exited` event comes when
// standard output ends or a line grows past the limit. Lines to the child go
// through one ordered asynchronous queue, so an owner never blocks on a child
// that stops reading. The process is always reaped, through a pidfd, and
// leads its own process group: a stop's signals reach the whole group, and
// only before the child is reaped, so a pid the system has reused is never
// signalled. The process dies with the host (see spawnProgram).
//
// Children are compared by identity (the same object), never by pid.
class Child : public std::enable_shared_from_this<Child> {
 public:
  struct Line {
    std::shared_ptr<Child> child;
    std::string bytes;  // without the line feed
  };
  struct Exited {
    std::shared_ptr<Child> child;
  };
  using Event = std::variant<Line, Exited>;
  // Awaited before the next event is delivered. May run on any thread; owners
  // hop into their own strand and hold themselves weakly.
  using OnEvent = std::function<boost::asio::awaitable<void>(Event)>;
  // The outcome of one queued write, called on the child's strand.
  using WriteDone = std::function<void(boost::system::error_code)>;

  // Starts the program and its reader; throws ChildLaunchError, in which case
  // no event is ever delivered and no process is left. `limit` is the most
  // bytes an unfinished line may hold while it waits for its line feed. The
  // program gets the host's environment with the variables of `setting` set
  // to the values given.
  static std::shared_ptr<Child> launch(boost::asio::any_io_executor executor,
                                       const std::string& executable,
                                       const std::vector<std::string>& arguments,
                                       std::int64_t limit, OnEvent onEvent, StopGrace grace = {},
                                       const core::Environment& setting = {});

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Queues `bytes` (one whole line with its line feed) behind earlier writes.
  // A write not yet begun when `abandoned` has been claimed is skipped and
  // reported as operation_aborted, at the latest when the next write is
  // queued or its own turn comes, so lines nobody waits for do not pile up
  // behind a child that stopped reading; a write once begun always
  // finishes, so lines never interleave or break. `done` may be empty.
  // Thread-safe.
  void write(std::string bytes, std::shared_ptr<foundation::OnceFlag> abandoned, WriteDone done);
  // Writes queued and not yet finished or skipped, and their bytes.
  // Thread-safe.
  std::size_t queued() const noexcept { return queued_.load(std::memory_order_relaxed); }
  std::size_t queuedBytes() const noexcept { return queuedBytes_.load(std::memory_order_relaxed); }
  // Bytes of ours the child has taken so far, in all: whether it still
  // reads. Thread-safe.
  std::uint64_t taken() const noexcept { return taken_.load(std::memory_order_relaxed); }

  // False once the process has ended (zombies included). Thread-safe.
  bool running() const noexcept;
  // Returns once the process has ended and been reaped.
  boost::asio::awaitable<void> ended();
  // Ends the process the way a stdio server expects: its input is closed,
  // then SIGTERM after a grace, then SIGKILL after another, each to its
  // whole process group; once the process itself has ended, what is left of
  // its group is killed. Returns at once; the process is reaped whenever it
  // ends. Thread-safe; once is enough.
  void stop();
  // Stops the process and returns once it has ended and been reaped (true),
  // or once it has outlived its whole stop grace (false): a process that even
  // SIGKILL does not end, stuck in the kernel, must not hold its owner for
  // ever.
  boost::asio::awaitable<bool> stopAndWait();

 private:
  struct Write {
    std::string bytes;
    std::shared_ptr<foundation::OnceFlag> abandoned;
    WriteDone done;
  };

  Child(boost::asio::any_io_executor executor, pid_t pid, StopGrace grace);

  boost::asio::awaitable<void> readOutput(std::int64_t limit, OnEvent onEvent);
  boost::asio::awaitable<void> drainErrors();
  boost::asio::awaitable<void> reap();
  boost::asio::awaitable<void> writeQueued();
  // One write leaves the queue, written or skipped.
  void settle(Write& write, boost::system::error_code ec);
  boost::asio::awaitable<void> signalUntilGone();
  void signalGroup(int signal);
  boost::asio::awaitable<void> waitReaped();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const pid_t pid_;
  const StopGrace grace_;
  int pidfd_ = -1;  // set once, before anyone else can see the child
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> queuedBytes_{0};
  std::atomic<std::uint64_t> taken_{0};
  // Touched on strand_ only.
  boost::asio::posix::stream_descriptor input_;
  boost::asio::posix::stream_descriptor output_;
  boost::asio::posix::stream_descriptor errors_;
  boost::asio::posix::stream_descriptor exitWatch_;
  foundation::BootTimer stopTimer_;
  foundation::BootTimer reapedBell_;  // never expires; cancelled once reaped
  std::deque<Write> queue_;
  bool writing_ = false;
  bool stopping_ = false;
  bool reaped_ = false;
};

}  // namespace kelvane::host::studio
