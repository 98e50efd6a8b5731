// What an idle host costs: a daemon paired with the development service (a
// separate process, so its own work is not counted), online and idle for a
// while, then the processor time and resident memory of this process.
//
// Usage: daemon_idle_bench [seconds]   (default 60)

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "async_test_runner.h"
#include "core/host_paths.h"
#include "host/daemon/daemon.h"
#include "host/daemon/daemon_test_support.h"
#include "host/studio/test_support/fake_studio_ports.h"
#include "subprocess.h"

namespace {

using namespace kelvane;
using namespace std::chrono_literals;

// Processor time this process has used so far, user plus system, in seconds; the difference
// between two calls is what the idle window cost.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // A timeval splits time into seconds and microseconds, so 2 s and 500000 us come to 2.5.
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident memory in KiB, read from the process's status file under /proc; -1 when no VmRSS line
// is found.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 matches only at the start of the line; stol skips the spaces after the
    // six-character prefix and stops at the unit, so "VmRSS:   12345 kB" gives 12345.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;

  // mkdtemp replaces the six X characters in place, so the template must be a writable array
  // rather than a string literal.
  char folder[] = "/tmp/kelvane-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string home = folder;

  kelvane::testing::Subprocess::Options serviceOptions;
  serviceOptions.argv = {KELVANE_DEV_SERVICE, "--auto-approve"};
  kelvane::testing::Subprocess service(serviceOptions);
  std::string origin;
  // Reads at most five lines, waiting up to five seconds for each, looking for the one that gives
  // the service's origin.
  for (int i = 0; i < 5 && origin.empty(); ++i) {
    auto line = service.readLine(5s);
    // Nine is the length of "service: ", so origin is the rest of the line.
    if (line && line->rfind("service: ", 0) == 0) origin = line->substr(9);
  }
  if (origin.empty()) {
    std::cerr << "the development service did not start\n";
    return 1;
  }

  host::foundation::testing::AsyncTestRunner runner(4);
  const auto paths = core::HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", home + "/host"}}, home);
  auto log = std::make_shared<host::foundation::HostLog>(paths.logs, false,
                                                         host::foundation::LogLevel::info);
  host::daemon::DaemonOptions options("bench", paths, log, origin);
  options.studio = std::make_shared<host::daemon::testing::ScriptedStudio>();
  options.view = std::shared_ptr<host::studio::ViewPort>();
  options.signIn = std::make_shared<host::studio::FakeSignInPort>();
  options.temporaryFolder = home + "/tmp";
  options.inputsDir = home + "/inputs";
  // An idle host receives no requests, so the controller only has to exist.
  options.makeController = [](host::daemon::ControllerSettings settings) {
    return std::make_shared<host::daemon::testing::RecordingController>(std::move(settings));
  };
  auto daemon = runner.run(host::daemon::Daemon::start(options));
  runner.run(daemon->pair(std::nullopt, std::string("Bench")), 30s);
  // Waits up to 300 times 100 ms, about 30 s, for the host to be paired and online; the
  // measurement goes on either way, and the printed state shows whether it got there.
  for (int i = 0; i < 300; ++i) {
    const auto state = daemon->state();
    const auto* paired = state.as<core::DaemonState::Paired>();
    if (paired && paired->host.kind() == "online") break;
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "state after pairing: " << daemon->state().describe(std::chrono::system_clock::now())
            << "\n";

  // Only the sleep is measured, so start-up and pairing are left out, while the daemon's threads
  // keep running in this process.
  const double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double idle = cpuSeconds() - before;
  // For example, 0.3 CPU seconds over 60 s is 0.5% of one core.
  std::printf("idle for %d s online: %.3f CPU seconds (%.4f%% of one core), %.1f MiB resident\n",
              seconds, idle, 100.0 * idle / seconds, double(residentKiB()) / 1024.0);

  // Stops the daemon and drops it before stopping the service it talks to, then removes the
  // scratch folder, ignoring any error.
  runner.run(daemon->stop());
  daemon.reset();
  service.stop();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
