#include "host/studio/studio_processes.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/utf8.h"
#include "host/foundation/boot_clock.h"
#include "host/studio/pidfd.h"
#include "host/studio/studio_install.h"

namespace kelvane::host::studio {

namespace asio = boost::asio;

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> pieces(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto end = text.find(separator, at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The start time of a process in ms on the boot clock, or none. The kernel
// counts it in clock ticks since boot, on the clock that counts suspended
// time as BootClock does; no reading of the wall clock goes into it, so a
// change of the wall clock never moves it.
std::optional<std::int64_t> startedAt(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The name may hold spaces and parentheses; the fields follow the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 22, start time: the 20th after the name.
  for (int i = 0; i < 20; ++i)
    if (!(fields >> field)) return std::nullopt;
  char* end = nullptr;
  unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  static const long perSecond = ::sysconf(_SC_CLK_TCK);
  return static_cast<std::int64_t>(ticks * 1000ULL / static_cast<unsigned long long>(perSecond));
}

std::optional<uid_t> effectiveUser(pid_t pid) {
  std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (ids >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return "";
  return buffer;
}

std::optional<std::string> locatedExecutable() {
  auto app = StudioInstall::app(StudioInstall::processEnvironment());
  if (!app) return std::nullopt;
  return *app + "/" + std::string(StudioInstall::executablePath);
}

bool ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

bool matches(const StudioLaunch& launch, const std::vector<std::string>& arguments,
             std::int64_t startedAt) {
  if (startedAt < launch.at - 2000 || startedAt > launch.at + 120000) return false;
  const std::string& target = launch.place.text;
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (launch.place.kind == StudioLaunch::Place::Kind::file) {
      if (arguments[i] == "-localPlaceFile" && arguments[i + 1] == target) return true;
      continue;
    }
    static constexpr std::string_view scheme = "roblox-studio:";
    if (arguments[i] != "-protocolString" || !arguments[i + 1].starts_with(scheme)) continue;
    auto parts = pieces(std::string_view(arguments[i + 1]).substr(scheme.size()), '+');
    bool task = false;
    bool place = false;
    for (const auto& p : parts) {
      if (p == "task:EditPlace") task = true;
      if (p == "placeId:" + target) place = true;
    }
    if (task && place) return true;
  }
  return false;
}

std::vector<StudioProcesses::Running> StudioProcesses::running() {
  std::vector<Running> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const uid_t me = ::getuid();
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    std::string base = "/proc/" + std::string(entry->d_name);
    std::string comm = readText(base + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (core::sanitizedUtf8(comm) != "RobloxStudio") continue;
    if (effectiveUser(static_cast<pid_t>(pid)) != me) continue;
    // Empty for a process that has ended (a zombie) or cannot be read.
    std::string cmdline = readText(base + "/cmdline");
    if (cmdline.empty()) continue;
    if (cmdline.back() == '\0') cmdline.pop_back();
    std::vector<std::string> arguments;
    std::size_t at = 0;
    for (;;) {
      auto zero = cmdline.find('\0', at);
      arguments.push_back(core::sanitizedUtf8(std::string_view(cmdline).substr(
          at, zero == std::string::npos ? std::string::npos : zero - at)));
      if (zero == std::string::npos) break;
      at = zero + 1;
    }
    auto started = startedAt(static_cast<pid_t>(pid));
    if (!started) continue;
    out.push_back(Running{static_cast<pid_t>(pid), *started, std::move(arguments)});
  }
  ::closedir(proc);
  return out;
}

asio::awaitable<int> StudioProcesses::close(StudioLaunch launch, Options options) {
  // Once asked to end, the wait runs its course whoever gives up on us.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());

  std::vector<Running> found;
  for (auto& process : running())
    if (matches(launch, process.arguments, process.startedAt)) found.push_back(std::move(process));
  if (found.size() != 1) co_return 0;
  const Running match = found.front();

  // The stand-in for asking the process for its bundle: it must run the
  // located app's own executable.
  auto expected = options.studioExecutable ? options.studioExecutable() : locatedExecutable();
  if (!expected) co_return 0;
  std::string exe = resolved("/proc/" + std::to_string(match.pid) + "/exe");
  if (exe.empty() || exe != resolved(*expected)) co_return 0;

  bool same = false;
  for (const auto& process : running())
    if (process.pid == match.pid && process.startedAt == match.startedAt) same = true;
  if (!same) co_return 0;

  int pidfd = openPidfd(match.pid);
  if (pidfd < 0) co_return 0;
  // The pidfd now pins one process; it is ours only if it started when the
  // match did.
  if (startedAt(match.pid) != match.startedAt || signalPidfd(pidfd, SIGTERM) != 0) {
    ::close(pidfd);
    co_return 0;
  }
  auto deadline = foundation::BootClock::now() + options.wait;
  while (!ended(pidfd) && foundation::BootClock::now() < deadline) {
    auto pause = foundation::sleepFor(options.every);
    co_await std::move(pause);
  }
  int closed = ended(pidfd) ? 1 : 0;
  ::close(pidfd);
  co_return closed;
}

}  // namespace kelvane::host::studio
