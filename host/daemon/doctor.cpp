/*
 * Runs the host's diagnostic checks in a fixed order and prints them. runDoctor collects Check
 * records in this order: Studio's install; then, only when the MCP command is found, a throwaway
 * MCP client that counts tools and open Studio windows; then pairing, a folder in the host's way,
 * the running host's status over the control link, a HEAD request to the service whose Date header
 * feeds clockCheck, and live view. Most checks that warn or fail carry a fix. doctorCommand prints
 * the list as JSON or as marked lines, and returns 1 when any check failed.
 */
#include "host/daemon/doctor.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <cstdio>

#include "core/iso_time.h"
#include "core/json.h"
#include "core/web_link.h"
#include "host/daemon/control_link.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/credential_store.h"
#include "host/foundation/host_log.h"
#include "host/foundation/http_session.h"
#include "host/studio/local_studio.h"
#include "host/studio/native_view.h"
#include "host/studio/studio_install.h"
#include "host/studio/studio_mcp.h"

namespace kelvane::host::daemon {

namespace asio = boost::asio;
using Level = Check::Level;

namespace {

constexpr std::string_view studioDownload = "https://www.roblox.com/create";

// Adds an s for any count but 1, so 1 gives "1 Studio window" and 0 or 2 give "0 Studio windows"
// and "2 Studio windows".
std::string plural(std::int64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// Polls the MCP server's list of Studio instances every windowsEvery until one shows up or
// windowsWait runs out on the boot clock; with the defaults that means a poll every 500 ms for up
// to 4 s. Any error while listing counts as none found, so a failing server yields 0 after the
// wait instead of an exception.
asio::awaitable<std::int64_t> countStudioWindows(std::shared_ptr<studio::StudioMcp> mcp,
                                                 DoctorTimings timings) {
  const auto deadline = foundation::BootClock::now() + timings.windowsWait;
  studio::LocalStudio local(mcp);
  for (;;) {
    std::size_t found = 0;
    try {
      found = (co_await local.studios()).size();
    } catch (...) {
      found = 0;
    }
    if (found > 0) co_return static_cast<std::int64_t>(found);
    // The deadline is tested only after a poll, so even a zero windowsWait still gets one poll.
    if (foundation::BootClock::now() >= deadline) co_return 0;
    try {
      co_await foundation::sleepFor(timings.windowsEvery);
    } catch (...) {
      // An interrupted sleep counts as done.
    }
  }
}

// Starts a private MCP client reporting itself as kelvane-doctor with a quiet log, whose command
// lambda looks up the server from the given environment. It asks for the tools within toolsLimit
// and counts windows only when that answer came.
asio::awaitable<std::vector<Check>> studioChecks(std::string version, core::Environment environment,
                                                 DoctorTimings timings) {
  std::vector<Check> checks;
  auto executor = co_await asio::this_coro::executor;
  studio::StudioMcp::Command command =
      [environment]() -> asio::awaitable<std::optional<studio::ProcessCommand>> {
    co_return studio::StudioInstall::mcp(
        studio::StudioInstall::Environment(environment.begin(), environment.end()));
  };
  auto mcp = studio::StudioMcp::create(executor, std::move(command),
                                       studio::StudioMcp::Client{"kelvane-doctor", version},
                                       foundation::HostLog::quiet());
  // tools stays empty when any std::exception is thrown, and failure then holds that exception's
  // message for the detail.
  std::optional<std::size_t> tools;
  std::string failure;
  try {
    tools = (co_await mcp->tools(timings.toolsLimit)).size();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!tools) {
    checks.push_back(
        {"studio_mcp", Level::fail, "Studio's MCP server did not answer (" + failure + ")",
         "Open a place in Studio, then click MCP Off in the toolbar to turn it on. No MCP button? "
         "Open Assistant, choose \u2026 then Manage MCP Servers, and turn on Enable Studio as MCP "
         "server."});
  } else {
    checks.push_back({"studio_mcp", Level::pass,
                      "Studio answers (" + std::to_string(*tools) + " tools)", std::nullopt});
    // Windows are counted only once the server has answered; without an answer no studio_open
    // check is added at all.
    const std::int64_t n = co_await countStudioWindows(mcp, timings);
    if (n > 0) {
      checks.push_back(
          {"studio_open", Level::pass, plural(n, "Studio window") + " open", std::nullopt});
    } else {
      checks.push_back({"studio_open", Level::warn, "No Studio window is open",
                        "Fine: Kelvane opens Studio when an agent needs it. Open it yourself to "
                        "check sooner."});
    }
  }
  // The server this check started ends with it; nothing of it outlives the doctor.
  co_await mcp->close();
  co_return checks;
}

// Passes only when the store loads strictly, says it is paired and signingKey() does not throw.
// signingKey's result is dropped; if it throws, the catch below reports the file as unreadable. A
// missing or unpaired store falls through to the not-paired failure.
Check pairedCheck(const core::HostPaths& paths) {
  try {
    const auto credentials = foundation::CredentialStore(paths.credentials).loadStrictly();
    if (credentials && credentials->paired) {
      credentials->signingKey();
      return {"paired", Level::pass, "Paired with " + credentials->server, std::nullopt};
    }
  } catch (const std::exception& e) {
    // The store's errors name the file, never its contents. A file this
    // user cannot read still holds its key: giving it back keeps the
    // pairing, which disconnecting would lose.
    const auto* stored = dynamic_cast<const foundation::CredentialError*>(&e);
    const bool unreadable =
        stored && stored->kind() == foundation::CredentialError::Kind::unreadable;
    // Only the unreadable kind gets the ownership advice; any other error advises just
    // disconnecting and connecting again.
    return {"paired", Level::fail,
            std::string("The credential file is unreadable (") + e.what() + ")",
            std::string(unreadable ? "Make the file yours again (a run with sudo can leave it "
                                     "owned by root), or disconnect"
                                   : "Disconnect") +
                " in the Kelvane menu (or run `Kelvane host unpair`), then connect again."};
  }
  return {"paired", Level::fail, "This computer is not paired",
          "Choose Connect in the Kelvane menu, or run `Kelvane host pair`, then approve it on " +
              std::string(core::serviceHostName) + "."};
}

// Only when a folder stands in the host's way: it cannot start until that
// folder is gone or the user's own again.
std::optional<Check> folderCheck(const core::HostPaths& paths,
                                 const core::Environment& environment) {
  // The effective uid is passed, so ownership is judged against the user this process runs as.
  const auto problem = core::hostFolderProblem(environment, paths, ::geteuid());
  if (!problem) return std::nullopt;
  // Removing is advised only for a folder whose mark says the host made it;
  // any other may hold someone's files.
  const std::string fix =
      problem->folder == paths.home || problem->folder == "."
          ? "The host cannot start until it is yours and closed to others again (sudo chown -R "
            "$USER, then chmod go-w, on that folder)."
      : problem->hostMade
          ? "The host cannot start while it is there. It holds only the host's temporary files: "
            "remove it (sudo rm -r on that folder), and the host makes its own when it starts."
          : "The host cannot start while it is there. It may hold files that are not the "
            "host's: move it elsewhere with what it holds (sudo mv, if it is not yours), and "
            "the host makes its own when it starts.";
  // The fix chosen above has three cases: repairing ownership and permissions for the home or
  // current folder, removal for a folder carrying the host's mark, and moving for any other.
  return Check{"host_folder", Level::fail, problem->sentence(), fix};
}

// HostNotAnswering means a host holds the link but did not reply in time, while an empty status
// means none is running. A missing host fails when this computer is paired and is only a warning
// when it is not.
asio::awaitable<Check> hostCheck(core::HostPaths paths, bool paired, LinkTimings timings,
                                 std::function<void()> onWaiting) {
  std::optional<core::DaemonStatus> status;
  try {
    status = co_await queryStatus(paths, timings, std::move(onWaiting));
  } catch (const HostNotAnswering&) {
    co_return Check{"host_running", Level::fail, "The host is running but does not answer",
                    "Try again in a moment; `Kelvane host logs` shows what it is doing."};
  }
  if (!status) {
    co_return Check{"host_running", paired ? Level::fail : Level::warn, "The host is not running",
                    "Open Kelvane, or run `Kelvane host run`."};
  }
  // Passes only when the host is paired, its snapshot is Online and it gave no clock note; any
  // other state still reports its description, as a warning.
  const auto* state = status->state.as<core::DaemonState::Paired>();
  const bool online = state && state->host.as<core::HostSnapshot::Online>();
  std::string detail = "Host " + status->version +
                       " running: " + status->state.describe(std::chrono::system_clock::now());
  // A clock the host found refused is no pass, online or not.
  const auto clock = status->clockNote();
  if (clock) detail += " " + *clock + ".";
  co_return Check{"host_running", online && !clock ? Level::pass : Level::warn, detail,
                  std::nullopt};
}

// Reduces the server address to scheme, host and optional port, dropping any path, and sends a
// single HEAD request there within serverLimit.
asio::awaitable<std::vector<Check>> serverChecks(std::string server, DoctorTimings timings) {
  const auto url = boost::urls::parse_uri(server);
  // An address with no authority or an empty host fails here, before any request is made.
  if (!url || !url->has_authority() || url->encoded_host().empty()) {
    co_return std::vector<Check>{{"server", Level::fail, server + " is not a web address",
                                  "Pass --server " + std::string(builtInServer) + "."}};
  }
  const std::string host(url->encoded_host());
  std::string origin = std::string(url->scheme()) + "://" + std::string(url->encoded_host());
  if (url->has_port()) origin += ":" + std::string(url->port());

  foundation::HttpRequest request;
  request.method = "HEAD";
  request.url = origin;
  request.timeout = timings.serverLimit;
  auto session = foundation::makeSession();
  // Wall time marks when the request left, for comparing with the Date header; steady time
  // measures how long it took, unaffected by clock changes.
  const auto started = std::chrono::system_clock::now();
  const auto startedSteady = std::chrono::steady_clock::now();
  std::optional<foundation::HttpAnswer> answer;
  foundation::TransportFault fault;
  try {
    answer = co_await session->send(std::move(request));
  } catch (const foundation::HttpTransportError& e) {
    fault = e.fault();
  } catch (...) {
  }
  if (!answer) {
    // A certificate, a proxy or a name is not the network: say which it was.
    const std::string why = fault.known() ? " (" + fault.clause + ")" : "";
    co_return std::vector<Check>{{"server", Level::fail, host + " could not be reached" + why,
                                  "Check your internet connection, VPN or firewall."}};
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady).count();
  std::vector<Check> checks{
      {"server", Level::pass,
       host + " answered in " + std::to_string(static_cast<std::int64_t>(elapsed * 1000)) + " ms",
       std::nullopt}};
  // No clock check is added when the answer has no Date header or the header does not parse.
  if (auto header = answer->header("date")) {
    if (auto date = core::parseHTTPDate(*header)) {
      // ahead is the Date's offset from the send time: a Date 46 s after sending on a 1 s request
      // gives clockCheck(46, 1).
      checks.push_back(clockCheck(std::chrono::duration<double>(*date - started).count(), elapsed));
    }
  }
  co_return checks;
}

}  // namespace

// The lowercase names the JSON output uses; a value outside the enum falls back to fail.
std::string_view rawValue(Level level) {
  switch (level) {
    case Level::pass:
      return "pass";
    case Level::warn:
      return "warn";
    case Level::fail:
      return "fail";
  }
  return "fail";
}

// Takes half of elapsed off ahead, treating the Date as stamped midway through the request: ahead
// 46, elapsed 2 gives 45 s behind. Under 30 s passes, under 60 warns, anything more fails;
// std::round takes halves away from zero, so 29.5 becomes 30 and warns.
Check clockCheck(double ahead, double elapsed) {
  // Positive: the service's clock is ahead, so this one is behind.
  const auto skew = static_cast<std::int64_t>(std::round(ahead - elapsed / 2));
  const std::int64_t size = skew < 0 ? -skew : skew;
  if (size < 30) return {"clock", Level::pass, "This computer's clock is right", std::nullopt};
  return {
      "clock", size < 60 ? Level::warn : Level::fail,
      "This computer's clock is " + std::to_string(size) + "s " + (skew > 0 ? "behind" : "ahead"),
      "Turn on automatic time with `timedatectl set-ntp true`."};
}

// The install check also decides whether the Studio MCP checks run at all: they need the MCP
// command, and without it the advice depends on whether the app itself is found.
asio::awaitable<std::vector<Check>> runDoctor(core::HostPaths paths, std::string server,
                                              std::string version, core::Environment environment,
                                              DoctorTimings timings,
                                              std::function<void()> onHostWaiting) {
  std::vector<Check> checks;
  const studio::StudioInstall::Environment studioEnvironment(environment.begin(),
                                                             environment.end());
  if (studio::StudioInstall::mcp(studioEnvironment)) {
    const auto studioVersion = studio::StudioInstall::version(studioEnvironment);
    checks.push_back({"studio_installed", Level::pass,
                      studioVersion ? "Roblox Studio " + *studioVersion
                                    : std::string("Roblox Studio is installed"),
                      std::nullopt});
    auto more = co_await studioChecks(version, environment, timings);
    checks.insert(checks.end(), more.begin(), more.end());
  } else {
    checks.push_back(
        {"studio_installed", Level::fail, "Roblox Studio was not found",
         studio::StudioInstall::app(studioEnvironment)
             ? std::string("Open Roblox Studio once so it updates and sets up its "
                           "MCP server.")
             : "Get Roblox Studio from " + std::string(studioDownload) + ", then open it once."});
  }
  // The pairing result is kept because it also decides whether a missing host fails or only warns.
  const Check paired = pairedCheck(paths);
  checks.push_back(paired);
  // folderCheck adds an entry only when a folder is in the way, so the list's length and order of
  // ids vary with it.
  if (auto check = folderCheck(paths, environment)) checks.push_back(std::move(*check));
  checks.push_back(co_await hostCheck(paths, paired.level == Level::pass, timings.host,
                                      std::move(onHostWaiting)));
  auto server_ = co_await serverChecks(server, timings);
  checks.insert(checks.end(), server_.begin(), server_.end());
  // locateView takes the daemon's environment as it is, while the install lookups above take the
  // copy made for StudioInstall.
  if (studio::locateView(environment)) {
    checks.push_back({"live_view", Level::pass, "Live view is available", std::nullopt});
  } else {
    checks.push_back({"live_view", Level::warn, "Live view is not available on this install",
                      "Agents still work in Studio; you just cannot watch them live from "
                      "Kelvane."});
  }
  co_return checks;
}

// With json, prints one array whose items hold id, level and detail, plus fix only when present,
// and no text lines. Otherwise prints a mark and the detail for each check, adding the fix only
// for warnings and failures.
asio::awaitable<int> doctorCommand(const CommandContext& context, core::HostPaths paths,
                                   std::string server, bool json, DoctorTimings timings) {
  const auto checks =
      co_await runDoctor(std::move(paths), std::move(server), context.version, context.environment,
                         timings, waitingNotice(context.console));
  bool failed = false;
  if (json) {
    core::JSON list = core::JSON::array();
    for (const auto& c : checks) {
      core::JSON item{
          {"id", c.id}, {"level", std::string(rawValue(c.level))}, {"detail", c.detail}};
      if (c.fix) item.set("fix", *c.fix);
      list.push(std::move(item));
    }
    context.console.printOut(list.encoded());
  }
  for (const auto& c : checks) {
    // failed is computed in this one loop for both outputs, which is why the JSON case continues
    // instead of skipping the loop.
    failed = failed || c.level == Level::fail;
    if (json) continue;
    const char* mark = c.level == Level::pass ? "\u2713" : c.level == Level::warn ? "!" : "\u2717";
    context.console.printOut(std::string(mark) + " " + c.detail);
    if (c.level != Level::pass && c.fix) context.console.printOut("  " + *c.fix);
  }
  co_return failed ? 1 : 0;
}

}  // namespace kelvane::host::daemon
