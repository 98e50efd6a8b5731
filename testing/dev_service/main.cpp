// kelvane-dev-service: runs the development service until interrupted.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "dev_service.h"
#include "test_certificate_authority.h"

namespace {

constexpr std::string_view usage = R"(Usage: kelvane-dev-service [options]

Runs a local stand-in for the Kelvane service on 127.0.0.1: a host pairs with
it, says hello, long-polls for the agent's requests and posts its answers. A
small admin API on a second port lets you play the agent.

Options:
  --port N            port of the service API (default 0: the system picks)
  --admin-port N      port of the admin API (default 0: the system picks)
  --auto-approve[=N]  approve each pairing by itself, after N pending claims (default 0)
  --tls DIR           serve HTTPS: writes a fresh test CA to DIR/ca.pem; tell the
                      host to trust it (for curl: --cacert DIR/ca.pem)
  --poll-hold-ms N    hold an empty long poll this long before 204 (default 25000)
  --token-lifetime N  lifetime of bearer tokens in seconds (default 3600)
  --roblox-user ID    the Roblox user id that approves pairings (default 1234567)
  --help              this text

Pairing: point the host at the printed service address (KELVANE_SERVER); open
the approval address it shows, or approve by the admin API.

Admin API (plain HTTP on 127.0.0.1):
  GET  /admin/pairings                      pairings and their user codes
  POST /admin/pairings/approve              {"userCode":"BCDFGHJK"}
  GET  /admin/hosts                         paired hosts and their last hello
  POST /admin/hosts/{hostId}/requests       {"method":"GET","path":"/v1/...",
                                             "headers":{...},"json":{...}} -> {"id":...}
                                            (or "body": base64 text instead of "json");
                                            503 while the service holds all it may
  GET  /admin/requests/{id}/response?wait=N the host's answer, waiting up to N s
                                            (410 at once for a host that was removed);
                                            given once, then let go (a minute after it
                                            came when nobody fetches it); 410 once
                                            given or let go, or when the request's
                                            deadline passed in the queue
  POST /admin/hosts/{hostId}/revoke         the service removes the host
  GET  /viewer?host=H&session=S             a page that plays a session's live view

Example:
  curl -s -X POST localhost:ADMIN/admin/hosts/HOST/requests -d '{"path":"/v1/places"}'
)";

// Succeeds only when all of text parses into out's type: "12x", "" and a value out of range (70000
// for a uint16_t) all return false.
bool number(std::string_view text, auto& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  using kelvane::testing::DevService;
  using kelvane::testing::DevServiceOptions;
  DevServiceOptions options;
  // Zero lets the system pick the admin port, as it does for the service port.
  options.adminPort = 0;
  std::string tlsDir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes "--name=V" or "--name V"; the second form advances i past the value. A bare name as
    // the last argument yields nothing, so it ends as a bad option.
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (arg.starts_with(std::string(name) + "=")) return arg.substr(name.size() + 1);
      if (arg == name && i + 1 < argc) return std::string_view(argv[++i]);
      return std::nullopt;
    };
    bool ok = true;
    std::optional<std::string_view> v;
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    } else if (arg == "--auto-approve") {
      // With zero, each pairing is approved as soon as it starts, before any claim.
      options.autoApproveAfter = 0;
    } else if (arg.starts_with("--auto-approve=")) {
      unsigned n = 0;
      // 15 is the length of "--auto-approve=", so only the number is parsed.
      ok = number(arg.substr(15), n);
      options.autoApproveAfter = n;
    } else if ((v = value("--port"))) {
      ok = number(*v, options.port);
    } else if ((v = value("--admin-port"))) {
      uint16_t p = 0;
      ok = number(*v, p);
      options.adminPort = p;
    } else if ((v = value("--tls"))) {
      tlsDir = std::string(*v);
    } else if ((v = value("--poll-hold-ms"))) {
      long long ms = 0;
      // A negative hold is refused rather than passed on as a negative duration.
      ok = number(*v, ms) && ms >= 0;
      options.pollHold = std::chrono::milliseconds(ms);
    } else if ((v = value("--token-lifetime"))) {
      // A lifetime of zero or less is refused, so every token issued can be used at least briefly.
      ok = number(*v, options.tokenLifetime) && options.tokenLifetime > 0;
    } else if ((v = value("--roblox-user"))) {
      options.robloxUserId = std::string(*v);
    } else {
      // Unknown options and known ones missing their value end here, with exit code 2.
      ok = false;
    }
    if (!ok) {
      std::cerr << "kelvane-dev-service: bad option " << arg << " (see --help)\n";
      return 2;
    }
  }

  // Signals are taken by sigwait below, not by handlers.
  sigset_t signals;
  // Blocked before the service is built, so any thread it starts inherits the mask and SIGINT and
  // SIGTERM stay pending until sigwait takes them.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a peer that has closed its connection then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  try {
    if (!tlsDir.empty()) {
      // A new CA each run: its certificate goes to DIR/ca.pem for clients to trust, and issue()
      // yields the server credentials the service uses for HTTPS.
      kelvane::testing::TestCertificateAuthority ca("Kelvane Development CA");
      std::filesystem::create_directories(tlsDir);
      ca.writeCertificate(tlsDir + "/ca.pem");
      options.tls = ca.issue();
    }
    // Held by shared_ptr so each copy of the callback keeps the mutex alive; the lock keeps lines
    // from concurrent requests from interleaving.
    auto logMutex = std::make_shared<std::mutex>();
    options.accessLog = [logMutex](const std::string& line) {
      std::lock_guard lock(*logMutex);
      std::cerr << line << "\n";
    };
    DevService service(options);
    std::cout << "service: " << service.origin() << "\n"
              << "admin:   http://127.0.0.1:" << service.adminPort() << "\n";
    if (!tlsDir.empty()) std::cout << "trust:   " << tlsDir << "/ca.pem\n";
    // Flushed so a process reading stdout gets both addresses before the service waits for a
    // signal.
    std::cout.flush();
    int received = 0;
    sigwait(&signals, &received);
    // Stop is reached only after SIGINT or SIGTERM; received is not examined.
    service.stop();
  } catch (const std::exception& e) {
    // Failures from the CA, the directory or starting the service end with exit code 1.
    std::cerr << "kelvane-dev-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
