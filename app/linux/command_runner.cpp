/*
 * Runs commands as child processes found on PATH, without a shell. SerialCommandRunner keeps a
 * bounded queue under one mutex and drains it on a single worker thread, so commands run one at a
 * time in queued order; each is polled until it exits, or killed once its time limit passes or the
 * runner stops. launchDetached starts a program and leaves a detached thread to reap it.
 */
#include "app/linux/command_runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kelvane::app::linux {

namespace {

// Children start with default signal handling and nothing blocked, whatever
// this process set for itself.
pid_t spawn(const std::vector<std::string>& argv) {
  // Returns -1 for an empty argv or a failed spawn. Every signal is reset to its default action
  // and the mask is emptied, so nothing this process ignores or blocks carries into the child.
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return error == 0 ? pid : -1;
}

}  // namespace

// worker_ is declared last, so the queue, mutex and flags exist before the thread starts using
// them.
SerialCommandRunner::SerialCommandRunner(std::chrono::milliseconds limit, std::size_t capacity)
    : limit_(limit), capacity_(capacity), worker_([this] { loop(); }) {}

// Clearing the queue makes the worker exit after its current command; runOne sees stopping_ within
// about 5 ms and kills that one, so join does not wait out the limit.
SerialCommandRunner::~SerialCommandRunner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  worker_.join();
}

void SerialCommandRunner::run(std::vector<std::string> argv) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return;
    queue_.push_back(std::move(argv));
  }
  wake_.notify_one();
}

void SerialCommandRunner::loop() {
  for (;;) {
    std::vector<std::string> argv;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The queue can only be empty here when stopping, because the destructor cleared it;
      // anything queued earlier is dropped unstarted.
      if (queue_.empty()) return;
      argv = std::move(queue_.front());
      queue_.pop_front();
    }
    runOne(argv);
  }
}

// Polls with WNOHANG every 5 ms instead of blocking, so it can see stopping_ and the deadline;
// with the 30 s default, a hung command is killed and reaped about 30 s after it started. A wait
// error other than EINTR ends the wait.
void SerialCommandRunner::runOne(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  if (pid < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      stop = stopping_;
    }
    if (stop || std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool launchDetached(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  if (pid < 0) return false;
  // The program may outlive the app; a thread of its own reaps it if not.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace kelvane::app::linux
