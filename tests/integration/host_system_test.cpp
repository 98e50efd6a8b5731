// The whole host as separate processes: the real Kelvane binary, run,
// paired, served and stopped against the development service and the fake
// Studio MCP server, each test in a home of its own. Cases that can share a
// running host do, so the suite stays quick.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/control_protocol.h"
#include "core/host_paths.h"
#include "core/json.h"
#include "dev_service.h"
#include "host/foundation/credential_store.h"
#include "host/foundation/credentials.h"
#include "subprocess.h"
#include "test_temp_folder.h"

extern char** environ;

namespace kelvane {
namespace {

using core::JSON;
using host::foundation::testing::readFile;
using host::foundation::testing::TempFolder;
using host::foundation::testing::writeFile;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

unsigned modeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Waits up to `limit` for `condition`, looking every 20 ms.
template <typename F>
bool eventually(std::chrono::milliseconds limit, F condition) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// One private world: a home, the host's own home, the development service
// and the fake Studio MCP server named by the environment.
class World {
 public:
  explicit World(testing::DevServiceOptions options = defaults()) : service(std::move(options)) {
    std::filesystem::create_directories(temp / "tmp");
    ::chmod((temp / "tmp").c_str(), 0700);
    env = {
        {"HOME", temp.path()},
        {"TMPDIR", temp / "tmp"},
        {"KELVANE_STUDIO_HOST_HOME", temp / "host"},
        {"KELVANE_SERVER", service.origin()},
        {"KELVANE_STUDIO_MCP", FAKE_STUDIO_MCP_PATH},
        {"KELVANE_VISTREL", temp / "no-vistrel"},
        {"FAKE_STUDIO_STATE", temp / "studio.json"},
        {"SSH_CONNECTION", "test"},
    };
    setStudio(0);
    paths = core::HostPaths::current(core::Environment(env.begin(), env.end()), temp.path(),
                                     temp / "tmp");
  }

  static testing::DevServiceOptions defaults() {
    testing::DevServiceOptions o;
    o.autoApproveAfter = 0;
    o.claimInterval = 1;
    o.pollHold = 1000ms;
    return o;
  }

  void setStudio(int windows) {
    JSON editors = JSON::array();
    for (int i = 0; i < windows; ++i)
      editors.push(
          JSON{{"id", "studio-" + std::to_string(i)}, {"mode", "edit"}, {"name", "Place"}});
    writeFile(temp / "studio.json", JSON{{"editors", editors}}.encoded());
  }

  // Runs one command to its end, both streams whole.
  Outcome kelvane(const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<std::string> argv{KELVANE_BINARY, "host"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvp;
    for (auto& a : argv) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : all) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string outPath = temp / "cmd.out", errPath = temp / "cmd.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed";
      return {};
    }
    int raw = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &raw, WNOHANG) == pid) {
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), readFile(outPath),
                readFile(errPath)};
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
    ADD_FAILURE() << "`Kelvane host` did not end: " << readFile(errPath);
    return {};
  }

  // Starts a long-running command (run, pair) with pipes on its streams.
  std::unique_ptr<testing::Subprocess> start(const std::vector<std::string>& args) {
    testing::Subprocess::Options o;
    o.argv = {KELVANE_BINARY, "host"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    for (auto& [k, v] : env) o.env[k] = v;
    return std::make_unique<testing::Subprocess>(o);
  }

  // `host run` until its control socket and token exist.
  std::unique_ptr<testing::Subprocess> startHost(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"run"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto host = start(args);
    EXPECT_TRUE(eventually(10s, [&] {
      return exists(paths.control) && exists(paths.controlToken);
    })) << host->stderrText();
    return host;
  }

  std::optional<JSON> statusJson() {
    const Outcome o = kelvane({"status", "--json"});
    return JSON::tryParse(o.out);
  }

  std::string stateKind() {
    auto s = statusJson();
    const JSON* status = s ? (*s)["status"] : nullptr;
    const JSON* state = status ? (*status)["state"] : nullptr;
    const JSON* kind = state ? (*state)["kind"] : nullptr;
    return kind && kind->asString() ? *kind->asString() : "";
  }

  std::string hostSnapshotKind() {
    auto s = statusJson();
    const JSON* status = s ? (*s)["status"] : nullptr;
    const JSON* state = status ? (*status)["state"] : nullptr;
    const JSON* host = state ? (*state)["host"] : nullptr;
    const JSON* kind = host ? (*host)["kind"] : nullptr;
    return kind && kind->asString() ? *kind->asString() : "";
  }

  std::string log() { return readFile(paths.logs + "/studio-host.log"); }

  // The one host the service knows, after its pairing.
  std::string hostId() {
    auto hosts = service.hosts();
    return hosts.empty() ? "" : hosts.back().hostId;
  }

  // Sends one agent request (signed unless raw is given) and returns the
  // host's answer: its status and body text.
  std::pair<std::int64_t, std::string> agent(const std::string& path,
                                             std::optional<std::string> raw = std::nullopt) {
    std::string id;
    if (raw) {
      // Ids are words of at least eight characters.
      id = "unsigned-request-" + std::to_string(++rawCount_);
      JSON entry = JSON::parse(*raw);
      entry.set("id", id);
      service.enqueueRaw(hostId(), entry.encoded());
    } else {
      testing::AgentRequest r;
      r.path = path;
      id = service.enqueue(hostId(), r);
    }
    auto answer = service.waitForResponse(id, 10s);
    if (!answer) return {0, ""};
    JSON body = JSON::parse(*answer);
    std::string text;
    if (const JSON* b = body["body"]; b && b->asString()) text = *b->asString();
    return {body["status"]->asInt().value_or(0), text};
  }

  TempFolder temp;
  testing::DevService service;
  std::map<std::string, std::string> env;
  core::HostPaths paths;

 private:
  int rawCount_ = 0;
};

// Ends a host with `signal` and returns its exit status.
std::optional<int> stopWith(testing::Subprocess& host, int signal) {
  ::kill(host.pid(), signal);
  return host.wait(15s);
}

TEST(HostSystem, ForegroundHostPairsServesUnpairsAndStops) {
  World w;
  auto host = w.startHost();

  // Started unpaired in a terminal: the hint once, private files.
  EXPECT_TRUE(eventually(5s, [&] { return w.log().find("\"Started\"") != std::string::npos; }));
  const std::string hint =
      "Not paired yet. Run `Kelvane host pair` in another terminal, or choose Connect in the "
      "menu.";
  EXPECT_EQ(modeOf(w.paths.controlToken), 0600u);
  EXPECT_EQ(modeOf(w.paths.home), 0700u);
  const std::string started = w.log().substr(w.log().find("\"Started\""));
  const auto at = [&](const char* key) { return started.find(std::string("\"") + key + "\""); };
  EXPECT_LT(at("version"), at("platform"));
  EXPECT_LT(at("platform"), at("state"));
  EXPECT_LT(at("state"), at("liveView"));

  // status and status --json.
  Outcome status = w.kelvane({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(
      status.out.find("Host:     0.0.0-dev, running (pid " + std::to_string(host->pid()) + ")\n"),
      std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\nComputer: "), std::string::npos);
  EXPECT_NE(status.out.find("\nStudio:   0 windows open\nLive:     not available\n"),
            std::string::npos)
      << status.out;
  auto json = w.statusJson();
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["running"]->asBool(), true);
  EXPECT_EQ(w.stateKind(), "unpaired");

  // A second host on the same home: refused in a terminal, silent as a service.
  Outcome second = w.kelvane({"run"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "The host is already running. See `Kelvane host status`.\n");
  Outcome service = w.kelvane({"run", "--service"});
  EXPECT_EQ(service.status, 0);
  EXPECT_EQ(service.err, "");
  EXPECT_EQ(service.out, "");

  // Pair through the host: the code once, then the paired state.
  Outcome pair = w.kelvane({"pair", "--no-browser", "--name", "Test Mac"}, 30s);
  EXPECT_EQ(pair.status, 0) << pair.err;
  const auto code = w.service.pairings().at(0).userCode;
  const std::string shown = code.substr(0, 4) + "-" + code.substr(4);
  const std::string codeText = "\n  Your code: " + shown + "\n\n";
  ASSERT_NE(pair.out.find(codeText), std::string::npos) << pair.out;
  EXPECT_EQ(pair.out.find(codeText, pair.out.find(codeText) + 1), std::string::npos);
  EXPECT_NE(pair.out.find("Approve it at\n  http"), std::string::npos);
  EXPECT_NE(pair.out.find("Waiting for approval. Press Ctrl+C to cancel.\n"), std::string::npos);
  EXPECT_EQ(w.service.pairings().at(0).name, "Test Mac");
  EXPECT_EQ(modeOf(w.paths.credentials), 0600u);
  EXPECT_TRUE(eventually(10s, [&] { return w.hostSnapshotKind() == "online"; }));
  status = w.kelvane({"status"});
  EXPECT_NE(status.out.find("\nSite:     " + w.service.origin() + "\n"), std::string::npos)
      << status.out;

  // Through the tunnel: signed and served; unsigned refused; unknown route.
  json = w.statusJson();
  EXPECT_TRUE((*(*json)["status"])["lastServedAt"]->isNull()) << json->encoded();
  EXPECT_EQ(w.agent("/v1/profiles").first, 200);
  EXPECT_TRUE(eventually(5s, [&] {
    auto s = w.statusJson();
    return s && !(*(*s)["status"])["lastServedAt"]->isNull();
  }));
  const auto unsigned_ = w.agent(
      "",
      R"({"method":"GET","path":"/v1/profiles","headers":{},"deadline":"2099-01-01T00:00:00.000Z"})");
  EXPECT_EQ(unsigned_.first, 401);
  EXPECT_EQ(w.agent("/v1/nothing-here").first, 404);

  // Unpair through the host: the service is told and the key is gone.
  Outcome unpair = w.kelvane({"unpair"});
  EXPECT_EQ(unpair.status, 0) << unpair.err;
  EXPECT_EQ(unpair.out, "Unpaired. This Mac's key is gone.\n");
  EXPECT_FALSE(exists(w.paths.credentials));
  EXPECT_EQ(w.service.count(testing::Endpoint::unpair), 1u);
  EXPECT_EQ(w.stateKind(), "unpaired");

  // Two Ctrl+Cs: one exit, status 0, files gone.
  ::kill(host->pid(), SIGINT);
  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(15s), 0);
  EXPECT_FALSE(exists(w.paths.control));
  EXPECT_FALSE(exists(w.paths.controlToken));
  EXPECT_NE(w.log().find("\"Stopped\""), std::string::npos);
  const std::string err = host->stderrText();
  EXPECT_EQ(err.find(hint), err.rfind(hint)) << err;
  EXPECT_NE(err.find(hint), std::string::npos) << err;

  // With no host: status reads the credential file.
  status = w.kelvane({"status"});
  EXPECT_EQ(status.out, "Host:     not running\nPaired:   no\n");
  EXPECT_EQ(w.kelvane({"status", "--json"}).out, "{\"running\":false,\"status\":null}\n");
}

TEST(HostSystem, PairingCancelledWithCtrlCOrGoneThroughTheHost) {
  testing::DevServiceOptions options = World::defaults();
  options.autoApproveAfter.reset();  // nobody approves
  World w(options);
  auto host = w.startHost({"--service"});

  auto pair = w.start({"pair", "--no-browser"});
  std::string out;
  for (int i = 0; i < 20 && out.find("Waiting for approval") == std::string::npos; ++i) {
    if (auto line = pair->readLine(2s)) out += *line + "\n";
  }
  ASSERT_NE(out.find("Waiting for approval"), std::string::npos) << out << pair->stderrText();
  ::kill(pair->pid(), SIGINT);
  std::string rest;
  while (auto line = pair->readLine(5s)) rest += *line + "\n";
  EXPECT_EQ(pair->wait(10s), 1);
  EXPECT_EQ(rest, "Pairing was cancelled.\n");
  EXPECT_EQ(w.stateKind(), "unpaired");

  // The service turns the code down.
  w.service.script(testing::Endpoint::claim, testing::Scripted::answer(410, "gone"));
  Outcome gone = w.kelvane({"pair", "--no-browser"}, 30s);
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.out.find("The code expired before it was approved.\n"), std::string::npos)
      << gone.out;
  EXPECT_EQ(stopWith(*host, SIGTERM), 0);
}

TEST(HostSystem, PairAndUnpairWithoutAHostThenAPairedStart) {
  World w;
  Outcome pair = w.kelvane({"pair", "--no-browser"}, 30s);
  EXPECT_EQ(pair.status, 0) << pair.err;
  EXPECT_NE(pair.out.find("\n\nPaired. Open Kelvane to stay connected in the background, or run "
                          "`Kelvane host run`.\n"),
            std::string::npos)
      << pair.out;
  EXPECT_EQ(modeOf(w.paths.credentials), 0600u);
  Outcome status = w.kelvane({"status"});
  EXPECT_EQ(status.out, "Host:     not running\nPaired:   yes, with " + w.service.origin() + "\n");

  // A paired start goes online by itself; SIGHUP stops it like Ctrl+C.
  auto host = w.startHost({"--service"});
  EXPECT_TRUE(eventually(10s, [&] { return w.hostSnapshotKind() == "online"; }));
  EXPECT_EQ(host->stderrText(), "");
  EXPECT_EQ(stopWith(*host, SIGHUP), 0);

  // The service no longer knows the host: no warning, the key goes anyway.
  w.service.script(testing::Endpoint::unpair, testing::Scripted::answer(401, "invalid_assertion"));
  Outcome unpair = w.kelvane({"unpair"});
  EXPECT_EQ(unpair.status, 0);
  EXPECT_EQ(unpair.out, "Unpaired. This Mac's key is gone.\n");
  EXPECT_EQ(unpair.err, "");
  EXPECT_FALSE(exists(w.paths.credentials));

  // Unpaired already: nothing to tell the service.
  const auto told = w.service.count(testing::Endpoint::unpair);
  EXPECT_EQ(w.kelvane({"unpair"}).status, 0);
  EXPECT_EQ(w.service.count(testing::Endpoint::unpair), told);
}

TEST(HostSystem, RevocationAndTheStudioWatchOnARunningHost) {
  World w;
  ASSERT_EQ(w.kelvane({"pair", "--no-browser"}, 30s).status, 0);
  auto host = w.startHost({"--service"});
  EXPECT_TRUE(eventually(10s, [&] { return w.hostSnapshotKind() == "online"; }));

  // A window opens: the next watch turn publishes it.
  w.setStudio(1);
  EXPECT_TRUE(eventually(8s, [&] {
    auto s = w.statusJson();
    const JSON* studio = s ? (*(*s)["status"])["studio"] : nullptr;
    const JSON* open = studio ? (*studio)["open"] : nullptr;
    return open && open->asInt() == 1;
  }));
  EXPECT_NE(w.kelvane({"status"}).out.find("Studio:   1 window open\n"), std::string::npos);

  // The doctor against this host: everything passes but the clock, whose
  // skew the service's Date shows. The Date is fixed when scripted, so the
  // seconds the doctor takes to reach its request move it toward "ahead".
  for (const auto& [offset, level, detail] :
       std::vector<std::tuple<double, std::string, std::string>>{{45.5, "warn", "behind"},
                                                                 {-75.5, "fail", "ahead"}}) {
    const auto at = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::duration<double>(offset));
    const time_t atSeconds = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::gmtime_r(&atSeconds, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    auto answer = testing::Scripted::raw(404, "");
    answer.headers = {{"Date", date}};
    w.service.script(testing::Endpoint::other, answer);
    Outcome doctor = w.kelvane({"doctor", "--json"}, 30s);
    auto checks = JSON::tryParse(doctor.out);
    ASSERT_TRUE(checks && checks->isArray()) << doctor.out << doctor.err;
    std::string ids;
    std::map<std::string, JSON> byId;
    for (const auto& c : *checks->asArray()) {
      ids += *c["id"]->asString() + " ";
      byId[*c["id"]->asString()] = c;
    }
    EXPECT_EQ(
        ids, "studio_installed studio_mcp studio_open paired host_running server clock live_view ");
    EXPECT_EQ(*byId["studio_open"]["detail"]->asString(), "1 Studio window open");
    EXPECT_EQ(*byId["host_running"]["level"]->asString(), "pass") << doctor.out;
    EXPECT_EQ(*byId["clock"]["level"]->asString(), level);
    const std::string clock = *byId["clock"]["detail"]->asString();
    int seconds = 0;
    char direction[16] = {};
    ASSERT_EQ(std::sscanf(clock.c_str(), "This Mac's clock is %ds %15s", &seconds, direction), 2)
        << clock;
    EXPECT_EQ(direction, detail);
    const int expected = static_cast<int>(std::abs(offset));
    EXPECT_GE(seconds, offset > 0 ? expected - 5 : expected) << clock;
    EXPECT_LE(seconds, offset > 0 ? expected : expected + 5) << clock;
    EXPECT_FALSE(byId["studio_open"].contains("fix"));
    EXPECT_EQ(doctor.status, level == "fail" ? 1 : 0);
  }

  // The service removes the host: unpaired "removed", key deleted, still running.
  w.service.revoke(w.hostId());
  EXPECT_TRUE(eventually(10s, [&] { return w.stateKind() == "unpaired"; }));
  auto json = w.statusJson();
  EXPECT_EQ(*(*(*(*json)["status"])["state"])["why"]->asString(), "removed") << json->encoded();
  EXPECT_FALSE(exists(w.paths.credentials));
  EXPECT_EQ((*(*json)["status"])["work"]->encoded(), "[]");

  // The process runs on after the revocation, until a "shutdown" request on
  // the socket, whose answer comes before the socket closes.
  EXPECT_EQ(w.kelvane({"status"}).status, 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, w.paths.control.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  core::ControlFields hello;
  hello.emplace("token", readFile(w.paths.controlToken));
  hello.emplace("client", "kelvane-macos");
  auto line = [](std::string text) { return text.ends_with("\n") ? text : text + "\n"; };
  const std::string requests = line(core::encodeControlRequest(1, "hello", hello)) +
                               line(core::encodeControlRequest(2, "shutdown", {}));
  ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  std::string received;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) received.append(chunk, n);
  ::close(fd);
  EXPECT_NE(received.find("\"id\":2"), std::string::npos) << received;
  EXPECT_EQ(host->wait(15s), 0);
  EXPECT_FALSE(exists(w.paths.control));
}

TEST(HostSystem, AnOutdatedServiceProtocolStopsTheConnectionForGood) {
  testing::DevServiceOptions options = World::defaults();
  options.helloProtocol = 2;
  World w(options);
  ASSERT_EQ(w.kelvane({"pair", "--no-browser"}, 30s).status, 0);
  auto host = w.startHost({"--service"});
  EXPECT_TRUE(eventually(10s, [&] { return w.hostSnapshotKind() == "outdated"; }));
  // No poll ever leaves, and the host stays up for the app and the doctor.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w.service.count(testing::Endpoint::poll), 0u);
  EXPECT_EQ(w.stateKind(), "paired");
  EXPECT_EQ(stopWith(*host, SIGTERM), 0);
}

TEST(HostSystem, AnInsecureServerIsRefusedAtStart) {
  World w;
  // Paired with a plain-http site that is not this machine: the running host
  // refuses to build, and no request leaves for it.
  auto credentials = host::foundation::Credentials::make("http://example.com");
  credentials.paired = host::foundation::Credentials::Paired{"host_x", std::string(40, 't'),
                                                             "1234567", "2026-01-01T00:00:00.000Z"};
  host::foundation::CredentialStore(w.paths.credentials).save(credentials);
  auto host = w.startHost({"--service"});
  EXPECT_TRUE(eventually(
      5s, [&] { return w.log().find("The connection could not start") != std::string::npos; }));
  EXPECT_NE(w.log().find("insecure_server"), std::string::npos) << w.log();
  EXPECT_EQ(w.stateKind(), "paired");
  EXPECT_EQ(w.hostSnapshotKind(), "connecting");
  EXPECT_EQ(stopWith(*host, SIGTERM), 0);
}

}  // namespace
}  // namespace kelvane
