#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json_line.h"
#include "live.h"
#include "locator.h"
#include "native/window_access.h"
#include "protocol.h"
#include "request.h"

namespace kelvane::vistrel {

// The parsed command line; `exitCode` is set when the program ends at once
// (usage asked for, or a malformed option) after writing `message`.
struct CommandLine {
  bool selftest = false;
  std::string title = "Baseplate-probe";
  // None: the user's private folder (privateTempFolder).
  std::optional<std::string> out;
  std::optional<int> exitCode;
  std::string message;
};

CommandLine parseCommandLine(const std::vector<std::string>& args);

struct ProgramOptions {
  native::WindowAccess* windows = nullptr;
  LocatorOptions locator;
  // The live session's settings, its capture source included.
  LiveOptions live;
  // The platform start's check of the window system; logs its own line and
  // returns a failure text or none.
  std::function<std::optional<std::string>()> osInit = [] { return std::nullopt; };
  // Runs one request's work on a thread of its own, detached. May throw when
  // the system has no room for another thread; the request is then answered
  // "viewport_unavailable".
  std::function<void(std::function<void()>)> startRequestThread = [](std::function<void()> work) {
    std::thread(std::move(work)).detach();
  };
};

// The line protocol: reads requests, runs each on its own thread and writes
// every reply and event as one line.
class Program {
 public:
  Program(Output& out, ProgramOptions options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs one request and returns its reply (success members or the failure record).
  JsonObject handle(const Request& r);
  Locator& locate();
  Live& live() { return live_; }
  void platformInit();
  // Reads lines from `fd` until its end, then shuts the live session down
  // when the platform was started. Requests still running are left running.
  void serve(int fd);
  // Waits until no request is running (tests only; the program never waits).
  void waitIdle();

 private:
  JsonObject dispatch(const Request& r);
  void dispatchLine(const std::string& text);

  Output& out_;
  ProgramOptions options_;
  std::once_flag locatorOnce_;
  std::unique_ptr<Locator> locator_;
  std::mutex mu_;
  bool platformStarted_ = false;
  std::optional<std::string> platformFailure_;
  std::condition_variable idle_;
  int running_ = 0;
  Live live_;
};

// The program entry: returns the exit status.
int runMain(int argc, char** argv);

}  // namespace kelvane::vistrel
