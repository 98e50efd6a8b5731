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

#include "core/host_paths.h"
#include "host/daemon/daemon.h"
#include "host/foundation/async_test_runner.h"
#include "subprocess.h"

namespace {

using namespace kelvane;
using namespace std::chrono_literals;

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A Studio with nothing open, answering at once.
class IdleStudio final : public host::studio::StudioPort {
 public:
  boost::asio::awaitable<std::vector<host::studio::OpenStudio>> studios() override {
    co_return std::vector<host::studio::OpenStudio>{};
  }
  boost::asio::awaitable<std::optional<host::studio::StudioIdentity>> identify(
      std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::vector<core::JSON>> tools() override {
    co_return std::vector<core::JSON>{};
  }
  boost::asio::awaitable<core::JSON> call(std::string, core::JSON,
                                          std::chrono::milliseconds) override {
    co_return core::JSON::object();
  }
  void openPlace(const std::string&, const std::string&) override {}
  boost::asio::awaitable<void> openFile(std::string) override { co_return; }
  boost::asio::awaitable<int> closeLaunch(host::studio::StudioLaunch) override { co_return 0; }
};

class NoSignIn final : public host::studio::SignInPort {
 public:
  boost::asio::awaitable<std::optional<host::studio::SignInMark>> latest() override {
    co_return std::nullopt;
  }
};

// Answers nothing: an idle host receives no requests.
class IdleController final : public host::daemon::RunningHandler {
 public:
  boost::asio::awaitable<host::service::TunnelResponse> handle(
      host::service::TunnelRequest) override {
    co_return host::service::TunnelResponse::json(404, std::nullopt);
  }
  boost::asio::awaitable<std::vector<host::service::StudioHostCapability>> capabilities() override {
    co_return std::vector<host::service::StudioHostCapability>{};
  }
  boost::asio::awaitable<void> allowInputs(std::vector<std::string>) override { co_return; }
  boost::asio::awaitable<void> stopAll() override { co_return; }
  boost::asio::awaitable<std::vector<core::StudioWork>> work() override {
    co_return std::vector<core::StudioWork>{};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;

  char folder[] = "/tmp/kelvane-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string home = folder;

  kelvane::testing::Subprocess::Options serviceOptions;
  serviceOptions.argv = {KELVANE_DEV_SERVICE, "--auto-approve"};
  kelvane::testing::Subprocess service(serviceOptions);
  std::string origin;
  for (int i = 0; i < 5 && origin.empty(); ++i) {
    auto line = service.readLine(5s);
    if (line && line->rfind("service: ", 0) == 0) origin = line->substr(9);
  }
  if (origin.empty()) {
    std::cerr << "the development service did not start\n";
    return 1;
  }

  host::foundation::testing::AsyncTestRunner runner(4);
  const auto paths =
      core::HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", home + "/host"}}, home, home);
  auto log = std::make_shared<host::foundation::HostLog>(paths.logs, false,
                                                         host::foundation::LogLevel::info);
  host::daemon::DaemonOptions options("bench", paths, log, origin);
  options.studio = std::make_shared<IdleStudio>();
  options.view = std::shared_ptr<host::studio::ViewPort>();
  options.signIn = std::make_shared<NoSignIn>();
  options.inputsDir = home + "/inputs";
  options.makeController = [](host::daemon::ControllerSettings) {
    return std::make_shared<IdleController>();
  };
  auto daemon = runner.run(host::daemon::Daemon::start(options));
  runner.run(daemon->pair(std::nullopt, std::string("Bench")), 30s);
  for (int i = 0; i < 300; ++i) {
    const auto state = daemon->state();
    const auto* paired = state.as<core::DaemonState::Paired>();
    if (paired && paired->host.kind() == "online") break;
    std::this_thread::sleep_for(100ms);
  }
  std::cout << "state after pairing: " << daemon->state().describe(std::chrono::system_clock::now())
            << "\n";

  const double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double idle = cpuSeconds() - before;
  std::printf("idle for %d s online: %.3f CPU seconds (%.4f%% of one core), %.1f MiB resident\n",
              seconds, idle, 100.0 * idle / seconds, double(residentKiB()) / 1024.0);

  runner.run(daemon->stop());
  daemon.reset();
  service.stop();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
