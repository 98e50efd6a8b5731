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

// The name the kernel gives a process that runs the file at `path`: the
// file's base name, cut to 15 bytes. A `#!` script's process is named after
// the script, not its interpreter.
std::string commandName(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1).substr(0, 15));
}

// A command line as /proc shows it: each argument ends with a NUL.
std::string commandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = program + '\0';
  for (const auto& argument : arguments) line += argument + '\0';
  return line;
}

// systemd-run as started to run Studio.
struct Runner {
  pid_t pid = -1;
  std::string name;     // its command name
  std::string command;  // its command line
};

enum class Seen { runner, handedOver, unclear };

// What the runner's pid runs now, told by its command name and line: its
// file (`/proc/PID/exe`) says nothing, as that of any `#!` script is its
// interpreter. spawnProgram returns only once the exec has taken hold, so
// the host's own image is never seen here; but the kernel renames the
// process and lays out its command line a little after that, so for a
// moment the name may still be the host's while the command line is empty.
// An empty command line (that moment, or a process that has ended) tells
// nothing.
Seen look(const Runner& runner) {
  const std::string proc = "/proc/" + std::to_string(runner.pid);
  std::string name = readText(proc + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name == runner.name) return Seen::runner;
  const std::string command = readText(proc + "/cmdline");
  if (command.empty()) return Seen::unclear;
  // A `#!` runner's command line starts with its interpreter.
  if (command == runner.command || command.ends_with('\0' + runner.command)) return Seen::runner;
  return Seen::handedOver;
}

// Whether our child has ended, told in `info` without reaping it, so a
// zombie's command name can still be read. `options` adds to WEXITED:
// WNOHANG not to wait, WSTOPPED to learn of a stop too.
bool endedOrStopped(pid_t pid, int options, siginfo_t& info) {
  for (;;) {
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | options) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return false;
  }
}

bool ended(const siginfo_t& info) {
  return info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
}

// How a start through systemd-run went.
struct ScopeStart {
  bool started = false;
  pid_t pid = -1;       // the pid systemd-run ran as
  bool reaped = false;  // that pid has gone: nothing is left to reap
  std::string why;      // why Studio did not start, when it did not
};

// A runner that has ended and is not reaped yet: Studio counts as started
// when the runner had handed over to it (whatever became of it since) or
// itself reported success. Reaped here.
ScopeStart settleEnd(const Runner& runner, const siginfo_t& info) {
  // A zombie keeps its name but loses its command line.
  const bool handedOver = look(runner) != Seen::runner;
  reap(runner.pid);
  if (handedOver || (info.si_code == CLD_EXITED && info.si_status == 0))
    return {true, runner.pid, true, {}};
  return {false, runner.pid, true,
          info.si_code == CLD_EXITED
              ? "systemd-run ended with status " + std::to_string(info.si_status)
              : "systemd-run ended by signal " + std::to_string(info.si_status)};
}

// Studio in a transient scope of the user's service manager. systemd-run
// makes the scope, moves itself into it and then execs what follows "--"
// in the same pid; it fails before that, with a status of its own, when it
// finds no manager or is refused. Studio counts as started once the pid no
// longer runs as systemd-run, whatever Studio's file then does (execs
// another program, runs one beside it, starts one and ends), or once
// systemd-run ended with status 0. A runner that still runs as itself
// after `wait` is ended; Studio is never started a second time after a
// hand-over.
ScopeStart startInScope(const std::string& runnerPath, const std::string& executable,
                        const std::vector<std::string>& arguments, std::chrono::milliseconds wait) {
  std::vector<std::string> command{"--user", "--scope", "--collect", "--", executable};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Runner runner{-1, commandName(runnerPath), commandLine(runnerPath, command)};
  try {
    runner.pid = spawnDetached(runnerPath, command);
  } catch (const ChildLaunchError& e) {
    return {false, -1, true, e.what()};
  }
  const auto until = foundation::BootClock::now() + wait;
  siginfo_t info{};
  for (;;) {
    if (endedOrStopped(runner.pid, WNOHANG, info)) return settleEnd(runner, info);
    if (look(runner) == Seen::handedOver) return {true, runner.pid, false, {}};
    if (foundation::BootClock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopped, it cannot hand over between the last look and the kill. Our
  // own child, not yet reaped: the pid is surely still its own.
  ::kill(runner.pid, SIGSTOP);
  if (!endedOrStopped(runner.pid, WSTOPPED, info) || ended(info)) return settleEnd(runner, info);
  if (look(runner) != Seen::runner) {
    ::kill(runner.pid, SIGCONT);
    return {true, runner.pid, false, {}};
  }
  ::kill(runner.pid, SIGKILL);
  reap(runner.pid);
  return {false, runner.pid, true, "systemd-run did not start Studio in time"};
}

// Starts Studio apart from the host (see StudioInstall); the pid to reap
// once Studio ends, or -1 when nothing is left to reap.
pid_t startApart(const std::string& executable, const std::vector<std::string>& arguments,
                 const StudioInstall::Environment& environment, const StudioStart& start) {
  const auto log = start.log ? start.log : foundation::HostLog::quiet();
  if (underServiceManager(environment)) {
    std::string why = "systemd-run was not found";
    if (auto runner = onPath("systemd-run", environment)) {
      const ScopeStart scope = startInScope(*runner, executable, arguments, start.scopeWait);
      if (scope.started) {
        log->info("Studio started in a scope of its own", {{"pid", std::int64_t{scope.pid}}});
        return scope.reaped ? -1 : scope.pid;
      }
      why = scope.why;
    }
    log->warn("Studio could not start in a scope of its own", {{"reason", why}});
  }
  const pid_t pid = spawnDetached(executable, arguments);
  log->info("Studio started in a session of its own", {{"pid", std::int64_t{pid}}});
  return pid;
}

// Starts Studio apart from the host on a thread of its own, which hands the
// outcome to `told` and then reaps Studio whenever it ends, so it never
// lingers as a zombie. A pid already reaped is never waited for again: its
// number may by then be another child's.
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
