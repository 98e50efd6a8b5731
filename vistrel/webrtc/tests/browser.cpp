/*
 * Launches headless Chromium on one URL in a forked child that leads its own session, with a fresh
 * temporary profile directory and a log file named after it. The destructor stops the whole
 * process group (SIGTERM, about 3 s of polling, then SIGKILL), kills any remaining process whose
 * command line contains the profile path, and deletes the profile directory. logTail reads back
 * the end of the log for test failure messages.
 */
#include "browser.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kelvane::vistrel::webrtc::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Browser::Browser(const std::string& url) {
  // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array; profile_
  // keeps a copy of the result.
  char dir[] = "/tmp/vistrel-chromium-XXXXXX";
  profile_ = mkdtemp(dir);
  // The log sits beside the profile directory, not inside it, so remove_all in the destructor
  // leaves it in place.
  log_ = profile_ + ".log";
  pid_ = fork();
  if (pid_ == 0) {
    // setsid makes the child the leader of a new process group whose id equals its pid, which is
    // what lets kill(-pid_, ...) reach every member.
    setsid();
    const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    const std::string userData = "--user-data-dir=" + profile_;
    const char* argv[] = {kChromium,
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
                          userData.c_str(),
                          url.c_str(),
                          nullptr};
    execv(kChromium, const_cast<char* const*>(argv));
    // Reached only if execv fails; _exit skips the copied parent's destructors and atexit
    // handlers.
    _exit(127);
  }
}

Browser::~Browser() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    // Up to 30 polls 100 ms apart, about 3 s, for the leader to exit on SIGTERM.
    for (int i = 0; i < 30 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(100ms);
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Helpers that left the group (the crash handler) still name the profile.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only all-digit /proc entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(profile_) != std::string::npos) kill(std::stoi(name), SIGKILL);
  }
  std::error_code ec;
  fs::remove_all(profile_, ec);
}

std::string Browser::logTail() const {
  std::ifstream f(log_);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Only the last 3000 bytes, for example bytes 2000 to 4999 of a 5000-byte log.
  return s.size() > 3000 ? s.substr(s.size() - 3000) : s;
}

}  // namespace kelvane::vistrel::webrtc::testing
