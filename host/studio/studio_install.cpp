#include "host/studio/studio_install.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/unicode_trim.h"
#include "core/utf8.h"
#include "host/foundation/boot_clock.h"

extern char** environ;

namespace kelvane::host::studio {

namespace asio = boost::asio;

namespace {

std::string joined(const std::string& folder, std::string_view component) {
  if (folder.empty()) return std::string(component);
  if (folder.back() == '/') return folder + std::string(component);
  return folder + "/" + std::string(component);
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string homeFolder(const StudioInstall::Environment& environment) {
  if (auto it = environment.find("HOME"); it != environment.end()) return it->second;
  if (passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) return user->pw_dir;
  return "";
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string unescapedXml(std::string_view text) {
  static const std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : entities) {
        if (text.substr(i).starts_with(entity)) {
          out.push_back(c);
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// A string value of an XML property list's key; binary lists are not read.
std::optional<std::string> plistString(std::string_view plist, std::string_view key) {
  std::string tag = "<key>" + std::string(key) + "</key>";
  auto at = plist.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  at += tag.size();
  while (at < plist.size() && std::string_view(" \t\r\n").find(plist[at]) != std::string_view::npos)
    ++at;
  std::string_view rest = plist.substr(at);
  if (rest.starts_with("<string/>")) return std::string();
  if (!rest.starts_with("<string>")) return std::nullopt;
  rest.remove_prefix(8);
  auto end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return unescapedXml(rest.substr(0, end));
}

// Starts a program detached (see spawnProgram) with its standard streams on
// /dev/null and no descriptor of ours.
pid_t spawnDetached(const std::string& executable, const std::vector<std::string>& arguments) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) throw ChildLaunchError(std::strerror(errno));
  pid_t pid = -1;
  try {
    pid = spawnProgram(executable, arguments, null, null, null, true);
  } catch (...) {
    ::close(null);
    throw;
  }
  ::close(null);
  return pid;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A service manager names each run of a unit in the unit's environment.
bool underServiceManager(const StudioInstall::Environment& environment) {
  auto it = environment.find("INVOCATION_ID");
  return it != environment.end() && !it->second.empty();
}

// The executable file `program` in one of the environment's PATH folders.
std::optional<std::string> onPath(std::string_view program,
                                  const StudioInstall::Environment& environment) {
  auto it = environment.find("PATH");
  std::string_view folders = "/usr/bin:/bin";
  if (it != environment.end()) folders = it->second;
  while (!folders.empty()) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? "" : folders.substr(colon + 1);
    // An empty entry would mean the working folder: never looked in.
    if (folder.empty()) continue;
    std::string candidate = joined(std::string(folder), program);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// Whether the process now runs the program in `file`.
bool runs(pid_t pid, const struct stat& file) {
  struct stat running {};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return ::stat(exe.c_str(), &running) == 0 && running.st_dev == file.st_dev &&
         running.st_ino == file.st_ino;
}

// Studio in a transient scope of the user's service manager. systemd-run
// makes the scope, moves itself into it and then execs Studio, so the pid
// it starts with becomes Studio's once the program it runs is Studio's
// file. It fails before that, with a status of its own, when it finds no
// manager or is refused. Studio's pid, or none (with why): systemd-run
// ended first, or did not get there within `wait` and was ended.
std::optional<pid_t> startInScope(const std::string& runner, const std::string& executable,
                                  const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds wait, std::string& why) {
  struct stat studio {};
  if (::stat(executable.c_str(), &studio) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> command{"--user", "--scope", "--collect", "--", executable};
  command.insert(command.end(), arguments.begin(), arguments.end());
  pid_t pid = -1;
  try {
    pid = spawnDetached(runner, command);
  } catch (const ChildLaunchError& e) {
    why = e.what();
    return std::nullopt;
  }
  const auto until = foundation::BootClock::now() + wait;
  for (;;) {
    if (runs(pid, studio)) return pid;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      why = WIFEXITED(status)
                ? "systemd-run ended with status " + std::to_string(WEXITSTATUS(status))
                : "systemd-run ended by signal " + std::to_string(WTERMSIG(status));
      return std::nullopt;
    }
    if (foundation::BootClock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Our own child, not yet reaped: the pid is surely still its own.
  ::kill(pid, SIGKILL);
  reap(pid);
  why = "systemd-run did not start Studio in time";
  return std::nullopt;
}

// Starts Studio apart from the host (see StudioInstall); its pid.
pid_t startApart(const std::string& executable, const std::vector<std::string>& arguments,
                 const StudioInstall::Environment& environment, const StudioStart& start) {
  const auto log = start.log ? start.log : foundation::HostLog::quiet();
  if (underServiceManager(environment)) {
    std::string why = "systemd-run was not found";
    if (auto runner = onPath("systemd-run", environment)) {
      if (auto pid = startInScope(*runner, executable, arguments, start.scopeWait, why)) {
        log->info("Studio started in a scope of its own", {{"pid", std::int64_t{*pid}}});
        return *pid;
      }
    }
    log->warn("Studio could not start in a scope of its own", {{"reason", why}});
  }
  const pid_t pid = spawnDetached(executable, arguments);
  log->info("Studio started in a session of its own", {{"pid", std::int64_t{pid}}});
  return pid;
}

// Starts Studio apart from the host on a thread of its own, which hands the
// outcome to `told` and then reaps Studio whenever it ends, so it never
// lingers as a zombie.
void launchApart(std::string executable, std::vector<std::string> arguments,
                 StudioInstall::Environment environment, StudioStart start,
                 std::function<void(std::exception_ptr)> told) {
  try {
    std::thread([executable = std::move(executable), arguments = std::move(arguments),
                 environment = std::move(environment), start = std::move(start), told] {
      pid_t pid = -1;
      std::exception_ptr failure;
      try {
        pid = startApart(executable, arguments, environment, start);
      } catch (...) {
        failure = std::current_exception();
      }
      told(failure);
      if (pid > 0) reap(pid);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to start it from (out of resources).
    told(std::make_exception_ptr(ChildLaunchError(e.what())));
  }
}

}  // namespace

StudioInstall::LaunchError::LaunchError(Kind kind)
    : core::Error(
          kind == Kind::notInstalled ? "not_installed" : "invalid_place",
          kind == Kind::notInstalled ? "Roblox Studio is not installed here" : "invalid place"),
      kind_(kind) {}

StudioInstall::Environment StudioInstall::processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view pair(*entry);
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
  }
  return environment;
}

std::optional<std::string> StudioInstall::app(const Environment& environment,
                                              const Locations& locations) {
  for (const auto& folder :
       {locations.systemApplications, joined(homeFolder(environment), "Applications")}) {
    std::string candidate = joined(folder, bundleName);
    if (isExecutableFile(joined(candidate, executablePath))) return candidate;
  }
  if (locations.byBundleId) {
    if (auto found = locations.byBundleId();
        found && isExecutableFile(joined(*found, executablePath)))
      return found;
  }
  return std::nullopt;
}

std::optional<ProcessCommand> StudioInstall::mcp(const Environment& environment,
                                                 const Locations& locations) {
  std::string candidate;
  if (auto it = environment.find(mcpVariable); it != environment.end()) {
    // Set at all (even empty), it is the only candidate.
    candidate = it->second;
  } else {
    auto found = app(environment, locations);
    if (!found) return std::nullopt;
    candidate = joined(*found, mcpPath);
  }
  if (!isExecutableFile(candidate)) return std::nullopt;
  return ProcessCommand{candidate, {}};
}

std::optional<std::string> StudioInstall::version(const Environment& environment,
                                                  const Locations& locations) {
  auto found = app(environment, locations);
  if (!found) return std::nullopt;
  return plistString(readText(joined(*found, "Contents/Info.plist")), "CFBundleShortVersionString");
}

asio::awaitable<void> StudioInstall::openFile(std::string path, Environment environment,
                                              Locations locations, StudioStart start) {
  auto found = app(environment, locations);
  if (!found) throw LaunchError(LaunchError::Kind::notInstalled);
  // The launch thread tells the outcome and then closes its end of a pipe,
  // which wakes us. It touches nothing of ours but that end and the
  // outcome it shares, so a caller that is gone by then (the host
  // stopping) costs it nothing.
  struct Outcome {
    std::mutex mutex;
    std::exception_ptr failure;
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw ChildLaunchError(std::strerror(errno));
  asio::posix::stream_descriptor told(co_await asio::this_coro::executor);
  boost::system::error_code failed;
  told.assign(ends[0], failed);
  if (failed) {
    ::close(ends[0]);
    ::close(ends[1]);
    throw ChildLaunchError(failed.message());
  }
  auto outcome = std::make_shared<Outcome>();
  launchApart(joined(*found, executablePath),
              {"--background", "-task", "EditFile", "-localPlaceFile", std::move(path)},
              std::move(environment), std::move(start),
              [outcome, end = ends[1]](std::exception_ptr failure) {
                {
                  std::lock_guard lock(outcome->mutex);
                  outcome->failure = failure;
                }
                ::close(end);
              });
  co_await told.async_wait(asio::posix::stream_descriptor::wait_read,
                           asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(outcome->mutex);
  if (outcome->failure) std::rethrow_exception(outcome->failure);
}

std::string StudioInstall::placeAddress(const std::string& placeId, const std::string& universeId) {
  return "roblox-studio:1+launchmode:edit+task:EditPlace+placeId:" + placeId +
         "+universeId:" + universeId;
}

void StudioInstall::openPlace(const std::string& placeId, const std::string& universeId,
                              const Environment& environment, const Locations& locations,
                              const StudioStart& start) {
  // Both ids are digits only, so the address always parses.
  if (!isStudioId(placeId) || !isStudioId(universeId))
    throw LaunchError(LaunchError::Kind::invalidPlace);
  auto found = app(environment, locations);
  if (!found) return;  // as with the address scheme: nobody to hand it to
  launchApart(joined(*found, executablePath),
              {"-protocolString", placeAddress(placeId, universeId)}, environment, start,
              [](std::exception_ptr) {
                // The address was handed over; whether it opened is not ours to know.
              });
}

bool isStudioId(std::string_view text) noexcept {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> prettyHostname(std::string_view machineInfo) {
  static constexpr std::string_view key = "PRETTY_HOSTNAME=";
  std::size_t at = 0;
  while (at < machineInfo.size()) {
    auto end = machineInfo.find('\n', at);
    if (end == std::string_view::npos) end = machineInfo.size();
    std::string_view line = machineInfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    std::string_view value = line.substr(key.size());
    std::string out;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      char quote = value.front();
      for (std::size_t i = 1; i < value.size() && value[i] != quote; ++i) {
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
      }
    } else {
      out = std::string(value);
    }
    return out;
  }
  return std::nullopt;
}

std::string computerNameFrom(const std::optional<std::string>& configured,
                             const std::string& hostName) {
  if (configured) {
    std::string_view trimmed = core::trimWhitespaceAndNewlines(*configured);
    if (!trimmed.empty()) return std::string(core::leadingCharacters(trimmed, 64));
  }
  std::string host;
  static constexpr std::string_view local = ".local";
  for (std::size_t i = 0; i < hostName.size();) {
    if (std::string_view(hostName).substr(i).starts_with(local)) {
      i += local.size();
    } else {
      host.push_back(hostName[i++]);
    }
  }
  if (host.empty()) return "Computer";
  return std::string(core::leadingCharacters(host, 64));
}

std::string computerName() {
  std::optional<std::string> configured = prettyHostname(readText("/etc/machine-info"));
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return computerNameFrom(configured, host);
}

}  // namespace kelvane::host::studio
