/*
 * Starts headless Chromium in a new session for tests and tears it down together with its helpers.
 * The constructor makes a temporary profile folder and a log file beside it, then forks. The child
 * sends its output to the log, optionally wires two pipes to descriptors 3 and 4, and execs the
 * browser. send and receive exchange NUL-ended messages over those pipes, with receive buffering
 * partial reads in pending_. The destructor closes the pipes and ends the process group, first
 * gently and then by force. It then kills any process whose command line still names the profile,
 * and removes the profile and the log.
 */
#include "browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace kelvane::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The command line of a process, or what could be read of it: a process
// that ends meanwhile fails the read (ESRCH), which a stream would throw.
std::string commandLine(const fs::path& process) {
  std::string out;
  // Read with a raw descriptor, so a process that has already ended gives an empty or partial
  // string instead of an exception.
  const int fd = open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fd);
  return out;
}

}  // namespace

Browser::Browser(const std::string& url, Options options) {
  // mkdtemp fills in the X's in place, so the array must be writable; profile_ copies the result.
  char dir[] = "/tmp/kelvane-chromium-XXXXXX";
  profile_ = mkdtemp(dir);
  log_ = profile_ + ".log";
  // Chromium reads commands on descriptor 3 and writes replies on 4.
  int commands[2] = {-1, -1}, replies[2] = {-1, -1};
  // On a pipe failure no process is started: pid_ stays -1, and send and receive return failure
  // because both descriptors stay -1.
  if (options.debuggingPipe &&
      (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0)) {
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The child leads a new process group whose id is its pid, which lets the destructor signal
    // the whole group as -pid_.
    setsid();
    // Both standard output and standard error go to the log that logTail reads.
    const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    if (options.debuggingPipe) {
      // Moved above 4 first, so neither dup2 below overwrites the other end.
      const int in = fcntl(commands[0], F_DUPFD, 10);
      const int out = fcntl(replies[1], F_DUPFD, 10);
      // Both pipes were made close-on-exec, but dup2 clears that flag, so only descriptors 3 and 4
      // survive execv.
      dup2(in, 3);
      dup2(out, 4);
      close(in);
      close(out);
    }
    const std::string userData = "--user-data-dir=" + profile_;
    std::vector<const char*> argv = {kChromium,
                                     "--headless=new",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--use-fake-ui-for-media-stream",
                                     "--use-fake-device-for-media-stream",
                                     "--allow-loopback-in-peer-connection",
                                     "--autoplay-policy=no-user-gesture-required",
                                     userData.c_str()};
    if (options.debuggingPipe) argv.push_back("--remote-debugging-pipe");
    argv.push_back(url.c_str());
    argv.push_back(nullptr);
    execv(kChromium, const_cast<char* const*>(argv.data()));
    // _exit skips the atexit handlers and stream buffers inherited from the parent; 127 is the
    // exit status of a failed exec.
    _exit(127);
  }
  // The parent keeps only the command write end and the reply read end; closing the child's ends
  // lets a read see end of file once Chromium exits.
  if (options.debuggingPipe) {
    close(commands[0]);
    close(replies[1]);
    commands_ = commands[1];
    replies_ = replies[0];
  }
}

Browser::~Browser() {
  if (commands_ >= 0) close(commands_);
  if (replies_ >= 0) close(replies_);
  if (pid_ > 0) {
    // Sent to the whole group. Up to 30 polls 100ms apart give it about three seconds to exit
    // before SIGKILL.
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 30 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(100ms);
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Helpers that left the group (the crash handler) still name the profile.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (commandLine(e.path()).find(profile_) != std::string::npos) kill(std::stoi(name), SIGKILL);
  }
  std::error_code ec;
  fs::remove_all(profile_, ec);
  fs::remove(log_, ec);
}

std::string Browser::logTail() const {
  std::ifstream f(log_);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Only the last 3000 characters are returned.
  return s.size() > 3000 ? s.substr(s.size() - 3000) : s;
}

bool Browser::send(const std::string& message) {
  if (commands_ < 0) return false;
  const std::string framed = message + '\0';
  std::size_t done = 0;
  // write may take part of the buffer, so the loop goes on from where it stopped; a zero or failed
  // write means the browser stopped reading.
  while (done < framed.size()) {
    const ssize_t n = write(commands_, framed.data() + done, framed.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> Browser::receive(std::chrono::milliseconds limit) {
  if (replies_ < 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A complete message already buffered is returned before any wait, so several messages read in
    // one chunk come out one per call.
    if (auto end = pending_.find('\0'); end != std::string::npos) {
      std::string message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return message;
    }
    // The time left is recomputed each round, so a message arriving in pieces cannot stretch the
    // total wait past limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{replies_, POLLIN, 0};
    // A timeout, a poll error or end of file gives none. Bytes of an unfinished message stay in
    // pending_ for the next call.
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = read(replies_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Waits at most 3000 ms for candidate gathering and then posts whatever offer it has; an answer
// not starting with v=0 rejects the promise.
const char* const kReceiveOnlyPeerScript = R"JS(
async function receiveOnlyPeer(onTrack, offerPath = '/offer') {
  // Media permission makes the browser gather its loopback address.
  const cam = await navigator.mediaDevices.getUserMedia({video: true});
  cam.getTracks().forEach(t => t.stop());
  const pc = new RTCPeerConnection();
  if (onTrack) pc.ontrack = onTrack;
  pc.addTransceiver('video', {direction: 'recvonly'});
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(done => {
    if (pc.iceGatheringState === 'complete') done();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
    setTimeout(done, 3000);
  });
  const reply = await fetch(offerPath, {method: 'POST', body: pc.localDescription.sdp});
  const answer = await reply.text();
  if (!answer.startsWith('v=0')) throw new Error('no answer: ' + answer);
  await pc.setRemoteDescription({type: 'answer', sdp: answer});
  return pc;
}
)JS";

}  // namespace kelvane::testing
