#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::app::linux {

// Runs short system commands (systemctl) for the app without making the
// caller wait. Commands of one runner run one after another, so a reload
// always finishes before the start queued after it.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // argv[0] is looked up on PATH; no shell is involved.
  virtual void run(std::vector<std::string> argv) = 0;
};

class SerialCommandRunner final : public CommandRunner {
 public:
  // A command still running after `limit` is killed.
  explicit SerialCommandRunner(std::chrono::milliseconds limit = std::chrono::seconds(30),
                               std::size_t capacity = 16);
  ~SerialCommandRunner() override;
  SerialCommandRunner(const SerialCommandRunner&) = delete;
  SerialCommandRunner& operator=(const SerialCommandRunner&) = delete;

  // Drops the command when `capacity` commands already wait.
  void run(std::vector<std::string> argv) override;

 private:
  void loop();
  void runOne(const std::vector<std::string>& argv);

  std::chrono::milliseconds limit_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<std::string>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

// Starts a long-lived program and forgets it: it is not waited for and never
// becomes our zombie. Returns false when it could not be started.
bool launchDetached(const std::vector<std::string>& argv);

}  // namespace kelvane::app::linux
