/*
 * Starts test children with posix_spawn in a fresh environment and signal state, either kept
 * running with pipes on their streams (Subprocess) or run to their end with output in files
 * (runToEnd). Subprocess keeps the parent's ends of the pipes, splits standard output into lines
 * through `outBuf_`, drains standard error without blocking, and caches the exit status once
 * reaped so wait and stop agree.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelvane::testing {

namespace {

void makePipe(int fds[2]) {
  // O_CLOEXEC keeps these ends out of any other child; the copies dup2 places on 0 to 3 lose the
  // flag, so only those reach the child.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

// Starts `options.argv` with the parent's environment changed as the options
// say, default signal handlers and an empty mask; posix_spawn's error number.
int spawn(const Subprocess::Options& options, const posix_spawn_file_actions_t& actions,
          pid_t& pid) {
  // A map, so a variable given twice in environ keeps the last value and the child gets the
  // variables sorted; entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawn needs mutable char pointers, so the strings are copied and kept alive until the
  // call returns.
  std::vector<std::string> argvText = options.argv;
  std::vector<char*> argv;
  for (auto& s : argvText) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these the child would inherit the parent's blocked signals, and signals the parent
  // ignores would stay ignored across exec.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn, not posix_spawnp: argv[0] is used as a path and PATH is not searched.
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

// The descriptors listed are closed last, after every other action.
void closeInChild(posix_spawn_file_actions_t& actions, const std::vector<int>& closed) {
  for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Subprocess::Subprocess(const Options& options) {
  int in[2], out[2], err[2] = {-1, -1};
  makePipe(in);
  makePipe(out);
  if (options.captureStderr) makePipe(err);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (options.captureStderr) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (options.fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, options.fd3, 3);
  closeInChild(fa, options.closed);
  int rc = spawn(options, fa, pid_);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn " + options.argv.at(0) + ": " + std::strerror(rc));
  }
  // Non-blocking, so stderrText drains what is there and returns while the child still runs.
  if (err_ >= 0) ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

Subprocess::~Subprocess() {
  stop();
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Subprocess::write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Subprocess::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Subprocess::closeStdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

// One poll and at most one 4096-byte read; false on a time-out, an error or end of file.
bool Subprocess::fill(int fd, std::string& buf, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (r <= 0) return false;
  char chunk[4096];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> Subprocess::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // With "ab\ncd" buffered this returns "ab" and keeps "cd"; a last line without a line feed is
    // never returned.
    if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each turn, so all the reads together stay within `limit`.
    if (out_ < 0 || left.count() <= 0 || !fill(out_, outBuf_, left)) return std::nullopt;
  }
}

std::string Subprocess::stderrText() {
  if (err_ >= 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(err_, chunk, sizeof chunk)) > 0)
      errBuf_.append(chunk, static_cast<size_t>(n));
  }
  return errBuf_;
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ < 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // For example, a child ended by SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // A failed waitpid, as for a child already reaped elsewhere, gives none at once.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Subprocess::stop() {
  if (pid_ < 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (wait(std::chrono::milliseconds(3000))) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // The status is taken as 128 + SIGKILL (137) without reading what waitpid reports.
  status_ = 128 + SIGKILL;
}

Finished runToEnd(const Subprocess::Options& options, const std::string& folder,
                  std::chrono::milliseconds limit) {
  const std::string outPath = folder + "/stdout", errPath = folder + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, options.out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Standard error always goes to its file; fd3 and captureStderr play no part here.
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  closeInChild(fa, options.closed);
  pid_t pid = -1;
  const int rc = spawn(options, fa, pid);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + options.argv.at(0) + ": " + std::strerror(rc));

  Finished finished;
  int raw = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms rather than blocking, so the limit can be kept.
  while (!finished.ended && std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      finished.ended = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (finished.ended) {
    finished.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
  }
  // Read after the child is reaped, so the files hold everything it wrote.
  if (options.out < 0) finished.out = readWhole(outPath);
  finished.err = readWhole(errPath);
  return finished;
}

}  // namespace kelvane::testing
