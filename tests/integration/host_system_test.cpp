// The whole host as separate processes: the real Kelvane binary, run,
// paired, served and stopped against the development service and the fake
// Studio MCP server, each test in a home of its own. Cases that can share a
// running host do, so the suite stays quick.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "browser.h"
#include "core/base64url.h"
#include "core/control_protocol.h"
#include "core/host_paths.h"
#include "core/json.h"
#include "core/socket_checks.h"
#include "dev_service.h"
#include "fake_studio_launcher.h"
#include "host/foundation/credential_store.h"
#include "host/foundation/credentials.h"
#include "private_network.h"
#include "subprocess.h"
#include "test_temp_folder.h"
#include "wait_scale.h"
#include "xvfb_server.h"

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

// Waits until `deadline` for `condition`, looking every 20 ms.
template <typename F>
bool before(std::chrono::steady_clock::time_point deadline, F condition) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Waits up to `limit` (as this build scales waits on programs) for `condition`.
template <typename F>
bool eventually(std::chrono::milliseconds limit, F condition) {
  return before(std::chrono::steady_clock::now() + testing::scaled(limit), condition);
}

// A control client on raw lines, as the app speaks them: hello first, then
// requests; pushed statuses are kept apart from answers.
class RawControl {
 public:
  explicit RawControl(const core::HostPaths& paths) { EXPECT_EQ(greet(paths, 10s), ""); }
  ~RawControl() { ::close(fd_); }
  RawControl(const RawControl&) = delete;
  RawControl& operator=(const RawControl&) = delete;

  // Whether a host answers a hello there within `limit`; what failed if not.
  static bool answers(const core::HostPaths& paths, std::chrono::milliseconds limit,
                      std::string& failed) {
    RawControl probe;
    failed = probe.greet(paths, limit);
    return failed.empty();
  }

  std::int64_t request(std::string_view op, const core::ControlFields& fields = {}) {
    EXPECT_TRUE(send(op, fields)) << std::strerror(errno);
    return lastId_;
  }

  // The answer to request `id`, reading pushes on the way.
  std::optional<JSON> answer(std::int64_t id, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + testing::scaled(limit);
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) return it->second;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readOne(left)) return std::nullopt;
    }
  }

  // The first pushed status that passes `test`, within `limit`.
  template <typename F>
  std::optional<JSON> pushWhere(std::chrono::milliseconds limit, F test) {
    const auto until = std::chrono::steady_clock::now() + testing::scaled(limit);
    while (auto next = push(until)) {
      if (test(*next)) return next;
    }
    return std::nullopt;
  }

 private:
  RawControl() = default;

  // Connects and says hello; empty when the host answered within `limit`,
  // else what failed.
  std::string greet(const core::HostPaths& paths, std::chrono::milliseconds limit) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Through the home's folder when the path is too long for an address;
    // a host still starting may not have made its home yet.
    std::optional<core::SocketAddress> at;
    try {
      at.emplace(paths.control);
    } catch (const std::exception& e) {
      return std::string("connect: ") + e.what();
    }
    std::strncpy(address.sun_path, at->path().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return std::string("connect: ") + std::strerror(errno);
    core::ControlFields hello;
    hello.emplace("token", readFile(paths.controlToken));
    hello.emplace("client", "kelvane-macos");
    if (!send("hello", hello)) return std::string("hello: ") + std::strerror(errno);
    auto answered = answer(lastId_, limit);
    if (!answered) return "no answer to the hello";
    if (!(*answered)["result"]) return "hello refused: " + answered->encoded();
    return "";
  }

  // One request line, whole; a host that went away is an error, not a signal.
  bool send(std::string_view op, const core::ControlFields& fields) {
    std::string line = core::encodeControlRequest(++lastId_, op, fields);
    if (!line.ends_with("\n")) line += "\n";
    return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }

  // The next pushed status before `until`.
  std::optional<JSON> push(std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (taken_ < pushes_.size()) return pushes_[taken_++];
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readOne(left)) return std::nullopt;
    }
  }

  // Reads one whole line, waiting at most `limit`.
  bool readOne(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        auto message = JSON::tryParse(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end + 1);
        if (!message) continue;
        if (const JSON* event = (*message)["event"]; event && event->asString()) {
          if (const JSON* status = (*message)["status"]) pushes_.push_back(*status);
        } else if (const JSON* id = (*message)["id"]; id && id->asInt()) {
          answers_[*id->asInt()] = *message;
        }
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::int64_t lastId_ = 0;
  std::string buffer_;
  std::map<std::int64_t, JSON> answers_;
  std::vector<JSON> pushes_;
  std::size_t taken_ = 0;
};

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
        {"FAKE_STUDIO_JOURNAL", temp / "studio-journal.txt"},
        {"SSH_CONNECTION", "test"},
    };
    setStudio(0);
    findPaths();
  }

  // The paths of this world's environment, found as the programs find them.
  void findPaths() {
    paths = core::HostPaths::current(core::Environment(env.begin(), env.end()), temp.path());
  }

  // A failed test shows what its hosts said, from their start to their stop.
  ~World() {
    for (const auto& host : hosts_) host->stop();
    if (!::testing::Test::HasFailure()) return;
    for (const auto& host : hosts_) {
      std::cerr << "--- standard error of the host (pid " << host->pid() << "):\n"
                << host->stderrText();
    }
    if (!hosts_.empty()) std::cerr << "--- the host's log:\n" << log() << "---\n";
  }

  static testing::DevServiceOptions defaults() {
    testing::DevServiceOptions o;
    o.autoApproveAfter = 0;
    o.claimInterval = 1;
    o.pollHold = 1000ms;
    return o;
  }

  // The fake Studio's windows, and how its listing behaves (holdList,
  // listDelayMs).
  void setStudio(int windows, const JSON& listing = JSON::object()) {
    JSON editors = JSON::array();
    for (int i = 0; i < windows; ++i)
      editors.push(
          JSON{{"id", "studio-" + std::to_string(i)}, {"mode", "edit"}, {"name", "Place"}});
    JSON state = listing;
    state.set("editors", editors);
    // Written whole and renamed, so the fake never reads half a state.
    writeFile(temp / "studio.json.new", state.encoded());
    std::filesystem::rename(temp / "studio.json.new", temp / "studio.json");
  }

  // How many Studio listings the fake has been asked for.
  std::size_t listings() {
    const std::string journal = readFile(temp / "studio-journal.txt");
    std::size_t n = 0;
    for (auto at = journal.find("list_roblox_studios"); at != std::string::npos;
         at = journal.find("list_roblox_studios", at + 1))
      ++n;
    return n;
  }

  // Runs one command to its end, both streams whole.
  Outcome kelvane(const std::vector<std::string>& args,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const testing::Finished f =
        testing::runToEnd(command(args), temp.path(), testing::scaled(limit));
    if (!f.ended) {
      ADD_FAILURE() << "`Kelvane host` did not end: " << f.err;
      return {};
    }
    return {f.status, f.out, f.err};
  }

  // Starts a long-running command (run, pair) with pipes on its streams.
  std::unique_ptr<testing::Subprocess> start(const std::vector<std::string>& args) {
    return std::make_unique<testing::Subprocess>(command(args));
  }

  // `Kelvane host ARGS` with this world's environment, in `workingFolder`
  // when one is set.
  testing::Subprocess::Options command(const std::vector<std::string>& args) const {
    testing::Subprocess::Options o;
    if (!workingFolder.empty()) o.argv = {"/usr/bin/env", "-C", workingFolder};
    o.argv.insert(o.argv.end(), {KELVANE_BINARY, "host"});
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    for (auto& [k, v] : env) o.env[k] = v;
    for (const auto& k : unset) o.env[k] = std::nullopt;
    return o;
  }

  // `host run` until it answers a hello on its control socket: it makes the
  // socket file (and the token before it) before it listens, so their being
  // there does not say it is up.
  std::shared_ptr<testing::Subprocess> startHost(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"run"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::shared_ptr<testing::Subprocess> host = start(args);
    hosts_.push_back(host);
    std::string failed;
    std::optional<int> ended;
    const bool answered = eventually(10s, [&] {
      ended = host->wait(0ms);
      return ended || RawControl::answers(paths, 10s, failed);
    });
    EXPECT_TRUE(answered && !ended)
        << "the host did not answer on its control socket: "
        << (ended ? "it ended with status " + std::to_string(*ended) : failed);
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
    auto answer = service.waitForResponse(id, testing::scaled(10s));
    if (!answer) return {0, ""};
    JSON body = JSON::parse(*answer);
    std::string text;
    if (const JSON* b = body["body"]; b && b->asString()) text = *b->asString();
    return {body["status"]->asInt().value_or(0), text};
  }

  TempFolder temp;
  testing::DevService service;
  std::map<std::string, std::string> env;
  // Variables the commands run without.
  std::vector<std::string> unset;
  // Where the commands run; none: where the tests run.
  std::string workingFolder;
  core::HostPaths paths;

 private:
  int rawCount_ = 0;
  // Last, so they stop before the service and the home go.
  std::vector<std::shared_ptr<testing::Subprocess>> hosts_;
};

const JSON* member(const JSON& value, std::initializer_list<std::string_view> path) {
  const JSON* at = &value;
  for (auto key : path) {
    if (!at || !at->isObject()) return nullptr;
    at = (*at)[key];
  }
  return at;
}

std::string textAt(const JSON& value, std::initializer_list<std::string_view> path) {
  const JSON* at = member(value, path);
  return at && at->asString() ? *at->asString() : "";
}

std::optional<bool> flagAt(const JSON& value, std::initializer_list<std::string_view> path) {
  const JSON* at = member(value, path);
  return at ? at->asBool() : std::nullopt;
}

std::optional<std::int64_t> openWindows(const JSON& status) {
  const JSON* open = member(status, {"studio", "open"});
  return open ? open->asInt() : std::nullopt;
}

// Ends a host with `signal` and returns its exit status.
std::optional<int> stopWith(testing::Subprocess& host, int signal) {
  ::kill(host.pid(), signal);
  return host.wait(testing::scaled(15s));
}

// The Xvfb servers of these tests, in namespaces of their own, may share a
// display number with each other or with one outside: the keyboard maps they
// compile under that number must not meet.
TEST(HostSystem, KeyboardMapsOfTheTestsXServersStayInTheirNamespace) {
  REQUIRE_PRIVATE_NETWORK();
  if (!std::filesystem::is_directory(testing::xkbFolder)) GTEST_SKIP() << "no keyboard map folder";
  const std::string name = "server-" + std::to_string(::getpid()) + ".xkm";
  const std::filesystem::path here = std::filesystem::path(testing::xkbFolder) / name;
  std::ofstream(here) << "map";
  ASSERT_TRUE(std::filesystem::exists(here));
  // The parent of this test program sees the machine's own file system.
  const std::filesystem::path outside =
      std::filesystem::path("/proc/" + std::to_string(::getppid()) + "/root") /
      std::filesystem::path(testing::xkbFolder).relative_path() / name;
  const bool leaked = std::filesystem::exists(outside);
  std::filesystem::remove(here);
  if (leaked) std::filesystem::remove(outside);
  EXPECT_FALSE(leaked);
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

  // status and status --json. The host's first reading of Studio may still be
  // on its way; until then Studio shows only as installed.
  Outcome status;
  EXPECT_TRUE(eventually(10s, [&] {
    status = w.kelvane({"status"});
    return status.out.find("\nStudio:   installed\n") == std::string::npos;
  })) << status.out;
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
  EXPECT_EQ(unpair.out, "Unpaired. This computer's key is gone.\n");
  EXPECT_FALSE(exists(w.paths.credentials));
  EXPECT_EQ(w.service.count(testing::Endpoint::unpair), 1u);
  EXPECT_EQ(w.stateKind(), "unpaired");

  // Two Ctrl+Cs: one exit, status 0, files gone.
  ::kill(host->pid(), SIGINT);
  ::kill(host->pid(), SIGINT);
  EXPECT_EQ(host->wait(testing::scaled(15s)), 0);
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
    if (auto line = pair->readLine(testing::scaled(2s))) out += *line + "\n";
  }
  ASSERT_NE(out.find("Waiting for approval"), std::string::npos) << out << pair->stderrText();
  ::kill(pair->pid(), SIGINT);
  std::string rest;
  while (auto line = pair->readLine(testing::scaled(5s))) rest += *line + "\n";
  EXPECT_EQ(pair->wait(testing::scaled(10s)), 1);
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
  EXPECT_EQ(unpair.out, "Unpaired. This computer's key is gone.\n");
  EXPECT_EQ(unpair.err, "");
  EXPECT_FALSE(exists(w.paths.credentials));

  // Unpaired already: nothing to tell the service.
  const auto told = w.service.count(testing::Endpoint::unpair);
  EXPECT_EQ(w.kelvane({"unpair"}).status, 0);
  EXPECT_EQ(w.service.count(testing::Endpoint::unpair), told);
}

// `Kelvane host ... | head -1` on a paired computer with a running host:
// a reader that goes away before a line is written is no failure. Each
// command exits as it does when read, and says the same on standard error;
// a pairing whose code nobody read still pairs and succeeds. A full disk
// still fails a command, also a pairing that succeeded, and says why.
TEST(HostSystem, ACommandWhoseReaderWentAwayExitsAsWhenRead) {
  World w;
  w.setStudio(1);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  const int gone = ends[1];
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto into = [&w](const std::vector<std::string>& args, int out) {
    testing::Subprocess::Options options = w.command(args);
    options.out = out;
    const testing::Finished f = testing::runToEnd(options, w.temp.path(), testing::scaled(30s));
    EXPECT_TRUE(f.ended) << args.front();
    return Outcome{f.status, f.out, f.err};
  };

  const Outcome alone = into({"pair", "--no-browser"}, gone);
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(alone.err, "");
  EXPECT_TRUE(exists(w.paths.credentials));

  auto host = w.startHost({"--service"});
  EXPECT_TRUE(eventually(10s, [&] { return w.hostSnapshotKind() == "online"; }));
  for (const auto& [args, status] :
       std::vector<std::pair<std::vector<std::string>, int>>{{{"status"}, 0},
                                                             {{"status", "--json"}, 0},
                                                             {{"doctor"}, 0},
                                                             {{"doctor", "--json"}, 0}}) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    const Outcome read = w.kelvane(args, 30s);
    ASSERT_EQ(read.status, status) << shown << read.out << read.err;
    const Outcome unread = into(args, gone);
    EXPECT_EQ(unread.status, read.status) << shown;
    EXPECT_EQ(unread.err, read.err) << shown;
  }

  // Through the host, both ways.
  EXPECT_EQ(into({"unpair"}, gone).status, 0);
  EXPECT_FALSE(exists(w.paths.credentials));
  const Outcome through = into({"pair", "--no-browser"}, gone);
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_EQ(w.stateKind(), "paired");

  ASSERT_EQ(w.kelvane({"unpair"}).status, 0);
  const Outcome lost = into({"pair", "--no-browser"}, full);
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.err, "Kelvane could not write its output: No space left on device.\n");
  EXPECT_EQ(w.stateKind(), "paired");
  ::close(gone);
  ::close(full);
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
  // skew the service's Date shows.
  for (const auto& [offset, level, detail] :
       std::vector<std::tuple<double, std::string, std::string>>{{45.5, "warn", "behind"},
                                                                 {-75.5, "fail", "ahead"}}) {
    auto answer = testing::Scripted::raw(404, "");
    answer.dateOffset = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(offset));
    w.service.script(testing::Endpoint::other, answer);
    const auto started = std::chrono::steady_clock::now();
    Outcome doctor = w.kelvane({"doctor", "--json"}, 30s);
    // The Date's whole seconds and the rounding of the shown skew allow two
    // seconds; the doctor takes half its request's time off for the way back,
    // which moves the skew by at most as long as the doctor ran.
    const int slack = 3 + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count());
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
    ASSERT_EQ(std::sscanf(clock.c_str(), "This computer's clock is %ds %15s", &seconds, direction),
              2)
        << clock;
    EXPECT_EQ(direction, detail);
    const int expected = static_cast<int>(std::abs(offset));
    EXPECT_NEAR(seconds, expected, slack) << clock;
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
  EXPECT_EQ(host->wait(testing::scaled(15s)), 0);
  EXPECT_FALSE(exists(w.paths.control));
}

// Studio's MCP server never answers its listing: the host is busy reading
// Studio but is still the host. Every command reaches it at once, none acts
// on its own, and the window follows as a change once Studio answers.
TEST(HostSystem, AHostWhoseStudioNeverAnswersIsStillTheHost) {
  World w;
  ASSERT_EQ(w.kelvane({"pair", "--no-browser"}, 30s).status, 0);
  w.setStudio(1, JSON{{"holdList", true}});
  auto host = w.startHost({"--service"});
  RawControl watcher(w.paths);
  ASSERT_TRUE(watcher.answer(watcher.request("watch"), 2s));
  // The host asks for its first listing as soon as it starts, so it may
  // already be held by now; then no other comes for as long as it is.
  ASSERT_TRUE(eventually(10s, [&] { return w.listings() > 0; }));

  for (int i = 0; i < 4; ++i) {
    const Outcome status = w.kelvane({"status"}, 10s);
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find(", running (pid "), std::string::npos) << status.out << status.err;
    EXPECT_EQ(status.err, "");
  }
  // Unpairing goes through the host, which forgets its pairing itself.
  Outcome unpair = w.kelvane({"unpair"});
  EXPECT_EQ(unpair.status, 0) << unpair.err;
  EXPECT_EQ(unpair.out, "Unpaired. This computer's key is gone.\n");
  EXPECT_EQ(w.stateKind(), "unpaired");
  // And pairing again pairs the running host, not this command alone.
  Outcome pair = w.kelvane({"pair", "--no-browser"}, 30s);
  EXPECT_EQ(pair.status, 0) << pair.err;
  // (Going online waits for the hello, whose Studio report waits for Studio.)
  EXPECT_EQ(w.stateKind(), "paired");
  EXPECT_EQ(w.service.count(testing::Endpoint::pairStart), 2u);

  w.setStudio(1);
  EXPECT_TRUE(watcher.pushWhere(20s, [](const JSON& s) { return openWindows(s) == 1; }))
      << w.kelvane({"status", "--json"}).out << w.log();
  // Studio's answer lets the host's own start go on: the pairing it started
  // with is gone, so the host of the new one stays the only one, online.
  EXPECT_TRUE(eventually(10s, [&] { return w.hostSnapshotKind() == "online"; }));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(w.hostSnapshotKind(), "online") << w.log();
  EXPECT_EQ(w.stateKind(), "paired");
  EXPECT_EQ(stopWith(*host, SIGTERM), 0);
}

// Studio's MCP server that ignores SIGTERM and the end of its input: a host
// killed outright, with no chance to stop it, takes it along all the same.
TEST(HostSystem, AKilledHostTakesStudiosServerAlong) {
  World w;
  ASSERT_EQ(w.kelvane({"pair", "--no-browser"}, 30s).status, 0);
  w.setStudio(1, JSON{{"lingers", true}});
  auto host = w.startHost({"--service"});
  RawControl watcher(w.paths);
  ASSERT_TRUE(watcher.answer(watcher.request("watch"), 10s));
  // The server's pid, from the first line it writes to its journal.
  pid_t server = 0;
  ASSERT_TRUE(eventually(15s, [&] {
    const std::string journal = readFile(w.temp / "studio-journal.txt");
    if (journal.starts_with("#pid ")) server = static_cast<pid_t>(std::stol(journal.substr(5)));
    return server != 0 && w.listings() > 0;
  }));
  ::kill(host->pid(), SIGKILL);
  ASSERT_TRUE(host->wait(15s).has_value());
  // Gone, or a zombie whoever adopted it has yet to reap.
  const auto running = [](pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  const bool ended = eventually(5s, [&] { return !running(server); });
  if (!ended) ::kill(server, SIGKILL);
  EXPECT_TRUE(ended) << "Studio's MCP server outlived the killed host";
}

// A host killed while its poll is held (as a crash or an out-of-memory kill
// does) and started again at once, as a service manager does: the agent's
// next request goes to the new host's poll, not to the dead one's.
TEST(HostSystem, AHostStartedAfterAKilledOneGetsTheNextRequest) {
  testing::DevServiceOptions options = World::defaults();
  options.pollHold = 20s;  // the killed host's poll would still be held
  World w(options);
  ASSERT_EQ(w.kelvane({"pair", "--no-browser"}, 30s).status, 0);
  const auto polls = [&] { return w.service.count(testing::Endpoint::poll); };
  auto killed = w.startHost({"--service"});
  ASSERT_TRUE(eventually(15s, [&] { return polls() > 0; }));
  const auto held = polls();
  ::kill(killed->pid(), SIGKILL);
  ASSERT_TRUE(killed->wait(testing::scaled(15s)).has_value());

  auto host = w.startHost({"--service"});
  ASSERT_TRUE(eventually(15s, [&] { return polls() > held; }));
  EXPECT_EQ(w.agent("/v1/profiles").first, 200);
  EXPECT_EQ(stopWith(*host, SIGTERM), 0);
}

TEST(HostSystem, StudioChangesAreSaidAtOnceAndARevokedHostUnpairsQuietly) {
  World w;
  ASSERT_EQ(w.kelvane({"pair", "--no-browser"}, 30s).status, 0);
  // The paired user's own Studio settings have its MCP server switched off.
  const std::string settings = w.temp / "Library/Roblox/AssistantSettings";
  std::filesystem::create_directories(settings);
  writeFile(settings + "/1234567.json", R"({"mcp-server":{"enabled":false}})");
  auto host = w.startHost({"--service"});
  EXPECT_TRUE(eventually(10s, [&] { return w.hostSnapshotKind() == "online"; }));
  RawControl watcher(w.paths);
  auto watched = watcher.answer(watcher.request("watch"), 10s);
  ASSERT_TRUE(watched);

  // No window open: the setting counts, and the hello says so.
  EXPECT_TRUE(eventually(8s, [&] {
    auto s = w.statusJson();
    return s && flagAt(*s, {"status", "studio", "mcpOff"}) == true;
  }));
  EXPECT_NE(w.service.hosts().back().lastHello.value_or("").find("\"mcp_off\""), std::string::npos);

  // A window opens: the watch pushes it and the host says hello at once,
  // with the MCP setting no longer in the way.
  const std::size_t hellos = w.service.count(testing::Endpoint::hello);
  w.setStudio(1);
  const auto opened = watcher.pushWhere(15s, [](const JSON& s) { return openWindows(s) == 1; });
  ASSERT_TRUE(opened);
  EXPECT_EQ(flagAt(*opened, {"studio", "mcpOff"}), false) << opened->encoded();
  // Well inside the 30 s between the host's regular hellos, however loaded
  // the machine is and whatever the build.
  EXPECT_TRUE(before(std::chrono::steady_clock::now() + 12s, [&] {
    const auto said = w.service.requests(testing::Endpoint::hello);
    return std::any_of(said.begin() + static_cast<std::ptrdiff_t>(hellos), said.end(),
                       [](const auto& r) { return r.body.find("\"issue\"") == std::string::npos; });
  })) << w.service.hosts().back().lastHello.value_or("");

  // Studio lists its windows too slowly: the count is left out.
  w.setStudio(1, JSON{{"listDelayMs", 3500}});
  const auto slow = watcher.pushWhere(15s, [](const JSON& s) {
    return member(s, {"studio"}) && !member(s, {"studio", "open"});
  });
  ASSERT_TRUE(slow);
  EXPECT_EQ(flagAt(*slow, {"studio", "mcpOff"}), false) << slow->encoded();
  w.setStudio(1);
  ASSERT_TRUE(watcher.pushWhere(20s, [](const JSON& s) { return openWindows(s) == 1; }));

  // The service already removed this host when told of the unpairing: that
  // is what was asked, so the key goes without a warning.
  w.service.script(testing::Endpoint::unpair, testing::Scripted::answer(403, "host_revoked"));
  Outcome unpair = w.kelvane({"unpair"});
  EXPECT_EQ(unpair.status, 0) << unpair.err;
  EXPECT_EQ(unpair.out, "Unpaired. This computer's key is gone.\n");
  EXPECT_EQ(unpair.err, "");
  EXPECT_EQ(w.service.count(testing::Endpoint::unpair), 1u);
  EXPECT_FALSE(exists(w.paths.credentials));
  auto json = w.statusJson();
  ASSERT_TRUE(json);
  EXPECT_EQ(textAt(*json, {"status", "state", "kind"}), "unpaired");
  EXPECT_EQ(textAt(*json, {"status", "state", "why"}), "unpaired") << json->encoded();
  EXPECT_EQ(w.log().find("was not told"), std::string::npos) << w.log();

  EXPECT_EQ(stopWith(*host, SIGTERM), 0);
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

// A terminal and the user's service manager often differ in TMPDIR and
// XDG_RUNTIME_DIR: a command with others still reaches a running host
// whose home is too long for a socket address.
TEST(HostSystem, ACommandWithAnotherTemporaryFolderReachesTheHostOfALongHome) {
  World w;
  const std::string home = w.temp / ("host-" + std::string(100, 'h'));
  w.env["KELVANE_STUDIO_HOST_HOME"] = home;
  w.findPaths();
  ASSERT_EQ(w.paths.control, home + "/control.sock");
  ASSERT_GT(w.paths.control.size(), 107u);
  auto host = w.startHost();

  const std::string terminal = w.temp / "terminal-tmp";
  std::filesystem::create_directories(terminal);
  ::chmod(terminal.c_str(), 0700);
  w.env["TMPDIR"] = terminal;
  w.env["XDG_RUNTIME_DIR"] = terminal;
  const Outcome status = w.kelvane({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(", running (pid "), std::string::npos) << status.out;
  // Pairing from there pairs the running host.
  const Outcome pair = w.kelvane({"pair", "--no-browser"}, 30s);
  EXPECT_EQ(pair.status, 0) << pair.err;
  EXPECT_TRUE(eventually(10s, [&] { return w.stateKind() == "paired"; }));
  EXPECT_EQ(stopWith(*host, SIGTERM), 0);
}

// A home may be any folder, the user's own home among them, named relative
// to where the host starts (an empty variable) or in full. With no private
// TMPDIR or XDG_RUNTIME_DIR the host keeps its temporary files in a folder
// it makes and marks in the home, and empties only that: the user's "tmp"
// there is none of its business, and a folder of its folder's name that it
// did not make stops it without being touched.
TEST(HostSystem, AHostEmptiesOnlyTheFolderItMadeInAUsersHome) {
  World w;
  const std::string home = w.temp / "user";
  std::filesystem::create_directories(home + "/tmp/project");
  ::chmod(home.c_str(), 0700);
  ::chmod((home + "/tmp").c_str(), 0700);
  writeFile(home + "/tmp/notes.txt", "notes");
  writeFile(home + "/tmp/project/main.c", "int main() {}");
  w.env["HOME"] = home;
  w.env["KELVANE_STUDIO_HOST_HOME"] = home;
  w.unset = {"TMPDIR", "XDG_RUNTIME_DIR"};
  w.findPaths();
  const std::string own = home + "/.kelvane-host-tmp";
  auto untouched = [&] {
    return readFile(home + "/tmp/notes.txt") == "notes" &&
           readFile(home + "/tmp/project/main.c") == "int main() {}";
  };
  // Once its start is over (the socket answers a little before): what it
  // removes, it has removed by then.
  auto started = [&] {
    auto host = w.startHost();
    EXPECT_TRUE(eventually(10s, [&] {
      return host->stderrText().find("Not paired yet.") != std::string::npos;
    })) << host->stderrText();
    return host;
  };

  // From the home, the variable empty.
  w.workingFolder = home;
  w.env["KELVANE_STUDIO_HOST_HOME"] = "";
  auto host = started();
  EXPECT_TRUE(untouched());
  EXPECT_TRUE(exists(own + "/" + core::hostFolderMark));
  EXPECT_TRUE(stopWith(*host, SIGTERM));

  // What a killed host left in its own folder goes at the next start, from
  // anywhere with the home in full; a link there is not followed.
  writeFile(own + "/vistrel-AbCdEfGh12345678.mp4", "half a recording");
  ASSERT_EQ(::symlink((home + "/tmp").c_str(), (own + "/link").c_str()), 0);
  w.workingFolder.clear();
  w.env["KELVANE_STUDIO_HOST_HOME"] = home;
  host = started();
  EXPECT_TRUE(untouched());
  EXPECT_FALSE(exists(own + "/vistrel-AbCdEfGh12345678.mp4"));
  EXPECT_FALSE(exists(own + "/link"));
  EXPECT_NE(w.log().find("Removed what an earlier host left in its temporary folder"),
            std::string::npos);
  EXPECT_TRUE(stopWith(*host, SIGTERM));

  // A folder of that name the host did not make.
  std::filesystem::remove_all(own);
  std::filesystem::create_directories(own);
  ::chmod(own.c_str(), 0700);
  writeFile(own + "/kept.txt", "mine");
  const std::string why = "The host did not make the folder " + own +
                          ", so it leaves the folder and what it holds alone.";
  const Outcome refused = w.kelvane({"run"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("The host could not start: " + why + "\n"), std::string::npos)
      << refused.err;
  const Outcome doctor = w.kelvane({"doctor"});
  EXPECT_NE(doctor.out.find("\u2717 " + why + "\n"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("move it elsewhere"), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("rm -r"), std::string::npos) << doctor.out;
  EXPECT_EQ(readFile(own + "/kept.txt"), "mine");
  EXPECT_TRUE(untouched());
}

// Two ordinary users of one machine, each a uid nobody has, acted as with
// setpriv. The other user has made /tmp/kelvane-<victim's uid> first, as
// anyone may. The victim's session has no TMPDIR or XDG_RUNTIME_DIR (su,
// cron, a desktop without a login manager) and a home too long for a socket
// address. Every command of the victim still works and its host starts,
// keeping its socket and temporary files in its own home; the other user
// runs a host of their own at the same time.
TEST(HostSystem, AnotherUserCannotKeepAUsersHostFromStarting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  World w;
  ::chmod(w.temp.path().c_str(), 0711);
  struct User {
    uid_t uid;
    std::string host;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> as(std::vector<std::string> args) const {
      const std::string id = std::to_string(uid);
      std::vector<std::string> argv{
          "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
          KELVANE_BINARY,     "host"};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }
  };
  auto user = [&](uid_t uid, const std::string& name) {
    const std::string home = w.temp / name;
    std::filesystem::create_directories(home);
    EXPECT_EQ(::chown(home.c_str(), uid, uid), 0);
    ::chmod(home.c_str(), 0700);
    const std::string host = home + "/" + std::string(110, 'k');
    return User{uid,
                host,
                {{"HOME", home},
                 {"KELVANE_STUDIO_HOST_HOME", host},
                 {"KELVANE_SERVER", w.service.origin()},
                 {"KELVANE_STUDIO_MCP", ""},
                 {"KELVANE_VISTREL", ""},
                 {"SSH_CONNECTION", "test"},
                 {"TMPDIR", std::nullopt},
                 {"XDG_RUNTIME_DIR", std::nullopt}}};
  };
  const uid_t first = 200000 + static_cast<uid_t>(::getpid() % 50000) * 2;
  const User victim = user(first, "victim"), other = user(first + 1, "other");
  auto run = [&](const User& u, const std::vector<std::string>& args) {
    const auto f =
        testing::runToEnd({.argv = u.as(args), .env = u.env}, w.temp.path(), testing::scaled(20s));
    EXPECT_TRUE(f.ended) << args.at(0);
    return Outcome{f.status, f.out, f.err};
  };

  const std::string taken = "/tmp/kelvane-" + std::to_string(victim.uid);
  std::filesystem::remove_all(taken);
  struct Untake {
    std::string folder;
    ~Untake() { std::filesystem::remove_all(folder); }
  } untake{taken};
  ASSERT_EQ(testing::runToEnd({.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(other.uid),
                                        "--regid=" + std::to_string(other.uid), "--clear-groups",
                                        "--", "/bin/mkdir", "-m", "0700", taken},
                               .env = {}},
                              w.temp.path(), testing::scaled(10s))
                .status,
            0);

  const Outcome version = run(victim, {"version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "0.0.0-dev\n");
  const Outcome logs = run(victim, {"logs"});
  EXPECT_EQ(logs.status, 0) << logs.err;
  const Outcome doctor = run(victim, {"doctor", "--json"});
  const auto checks = JSON::tryParse(doctor.out);
  EXPECT_TRUE(checks && checks->isArray()) << doctor.out << doctor.err;
  EXPECT_EQ(doctor.out.find("host_folder"), std::string::npos) << doctor.out;

  // Both hosts at once, each reached by its own user's commands.
  std::vector<std::unique_ptr<testing::Subprocess>> hosts;
  for (const User* u : {&victim, &other}) {
    hosts.push_back(std::make_unique<testing::Subprocess>(
        testing::Subprocess::Options{.argv = u->as({"run"}), .env = u->env}));
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const User& u = i == 0 ? victim : other;
    Outcome status;
    EXPECT_TRUE(eventually(15s,
                           [&] {
                             status = run(u, {"status"});
                             return status.out.find(", running (pid " +
                                                    std::to_string(hosts[i]->pid()) + ")") !=
                                    std::string::npos;
                           }))
        << status.out << status.err << hosts[i]->stderrText();
  }
  // The socket in the home, the temporary files in the home, both the
  // victim's; the other user's folder in /tmp is theirs and unused.
  for (const auto& [path, type, mode] : std::vector<std::tuple<std::string, unsigned, unsigned>>{
           {victim.host + "/control.sock", S_IFSOCK, 0600},
           {victim.host + "/.kelvane-host-tmp", S_IFDIR, 0700}}) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & S_IFMT, type) << path;
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
    EXPECT_EQ(info.st_uid, victim.uid) << path;
  }
  EXPECT_TRUE(std::filesystem::is_empty(taken));
  for (auto& host : hosts) EXPECT_EQ(stopWith(*host, SIGTERM), 0) << host->stderrText();

  // A folder someone else left where the host keeps its temporary files (a
  // run as root can): `run` and the doctor say which and whose; the other
  // commands go on working.
  const std::string tmp = victim.host + "/.kelvane-host-tmp";
  ASSERT_EQ(::chown(tmp.c_str(), other.uid, other.uid), 0);
  const std::string why =
      "The folder " + tmp + " belongs to uid " + std::to_string(other.uid) + ", not to you.";
  const Outcome refused = run(victim, {"run"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("\nThe host could not start: " + why + "\n"), std::string::npos)
      << refused.err;
  const Outcome named = run(victim, {"doctor"});
  EXPECT_NE(named.out.find("\u2717 " + why + "\n"), std::string::npos) << named.out;
  EXPECT_EQ(run(victim, {"status"}).status, 0);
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

namespace kelvane {
namespace {

// Chromium's debugging protocol over the browser's pipes: one command at a
// time, events skipped.
class DevTools {
 public:
  explicit DevTools(testing::Browser& browser) : browser_(browser) {}

  // The command's "result", or none when it failed or no answer came.
  std::optional<JSON> call(const std::string& method, JSON params = JSON::object(),
                           const std::string& session = "") {
    JSON message{{"id", ++lastId_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message.set("sessionId", session);
    if (!browser_.send(message.encoded())) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + testing::scaled(15s);
    while (std::chrono::steady_clock::now() < until) {
      auto text = browser_.receive(500ms);
      if (!text) continue;
      auto reply = JSON::tryParse(*text);
      const JSON* id = reply ? (*reply)["id"] : nullptr;
      if (!id || id->asInt() != lastId_) continue;
      if (const JSON* result = (*reply)["result"]) return *result;
      ADD_FAILURE() << method << ": " << *text;
      return std::nullopt;
    }
    return std::nullopt;
  }

  // The value of a page expression that gives a JSON text.
  std::optional<JSON> evaluate(const std::string& session, const std::string& expression) {
    auto result = call("Runtime.evaluate",
                       JSON{{"expression", expression}, {"returnByValue", true}}, session);
    const JSON* value = result ? member(*result, {"result", "value"}) : nullptr;
    return value && value->asString() ? JSON::tryParse(*value->asString()) : std::nullopt;
  }

 private:
  testing::Browser& browser_;
  std::int64_t lastId_ = 0;
};

// What the viewer page's video element shows of the stream.
constexpr const char* playback = R"(JSON.stringify((() => {
  const video = document.getElementById("view");
  return {
    state: document.getElementById("state").textContent,
    time: video.currentTime,
    width: video.videoWidth,
    height: video.videoHeight,
    frames: video.getVideoPlaybackQuality().totalVideoFrames,
    paused: video.paused,
  };
})()))";

double numberAt(const JSON& value, std::string_view key) {
  const JSON* at = value[key];
  return at ? at->asNumber().value_or(0) : 0;
}

TEST(HostSystem, TheServicesViewerPagePlaysTheLiveViewInChromium) {
  REQUIRE_PRIVATE_NETWORK();
  if (::access(testing::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";

  testing::DevServiceOptions options = World::defaults();
  options.adminPort = 0;
  World w(options);
  testing::XvfbServer xvfb("1920x1080x24");
  // Studio as an agent finds it: installed in the home, one open place
  // whose editor is signed in as the user who approves the pairing.
  const std::string home = w.temp.path();
  testing::FakeStudio window(home + "/Applications", xvfb.display(), home,
                             {"--title", "Viewer Place - Roblox Studio", "--home", home});
  writeFile(w.temp / "studio.json",
            JSON{{"editors", JSON::array({JSON{{"id", "viewer-studio"},
                                               {"mode", "edit"},
                                               {"name", "Viewer Place"},
                                               {"identity", JSON{{"userId", "1234567"},
                                                                 {"placeId", "1818"},
                                                                 {"universeId", "1919"},
                                                                 {"creatorId", "1234567"},
                                                                 {"creatorType", "User"},
                                                                 {"name", "Viewer Place"}}}}})}}
                .encoded());
  w.env["KELVANE_VISTREL"] = VISTREL_PATH;
  w.env["DISPLAY"] = xvfb.display();

  ASSERT_EQ(w.kelvane({"pair", "--no-browser"}, 30s).status, 0);
  auto host = w.startHost({"--service"});
  ASSERT_TRUE(eventually(15s, [&] { return w.hostSnapshotKind() == "online"; }))
      << host->stderrText();
  EXPECT_NE(w.kelvane({"status"}).out.find("Live:     available\n"), std::string::npos);

  // The agent's side: a session on the open window.
  const auto call = [&](const std::string& method, const std::string& path,
                        std::optional<JSON> body = std::nullopt) -> std::pair<std::int64_t, JSON> {
    testing::AgentRequest r;
    r.method = method;
    r.path = path;
    if (body) {
      r.body = core::Base64::encode(body->encoded());
      r.headers["content-type"] = "application/json";
    }
    auto answer = w.service.waitForResponse(w.service.enqueue(w.hostId(), r), testing::scaled(20s));
    auto reply = answer ? JSON::tryParse(*answer) : std::nullopt;
    if (!reply) return {0, JSON()};
    const std::string encoded = textAt(*reply, {"body"});
    auto bytes = core::Base64::decode(encoded);
    auto decoded = bytes ? JSON::tryParse(std::string(bytes->begin(), bytes->end())) : std::nullopt;
    return {(*reply)["status"]->asInt().value_or(0), decoded.value_or(JSON())};
  };
  const std::string profile = textAt(call("GET", "/v1/profiles").second.asArray()->at(0), {"id"});
  const auto connection =
      call("POST", "/v1/connections",
           JSON{{"profile_id", profile}, {"expected_roblox_user_id", "1234567"}});
  ASSERT_TRUE(connection.first / 100 == 2) << connection.second.encoded();
  std::string native;
  ASSERT_TRUE(eventually(15s, [&] {
    auto windows = call("GET", "/v1/windows").second;
    if (!windows.isArray() || windows.asArray()->empty()) return false;
    native = textAt(windows.asArray()->at(0), {"native_id"});
    return !native.empty();
  }));
  const auto workspace =
      call("POST", "/v1/workspaces", JSON{{"kind", "open_window"}, {"native_id", native}});
  ASSERT_TRUE(workspace.first / 100 == 2) << workspace.second.encoded();
  const auto session = call("POST", "/v1/sessions",
                            JSON{{"connection_id", textAt(connection.second, {"id"})},
                                 {"workspace_id", textAt(workspace.second, {"id"})}});
  ASSERT_TRUE(session.first / 100 == 2) << session.second.encoded();
  const std::string sessionId = textAt(session.second, {"id"});
  ASSERT_TRUE(eventually(30s, [&] {
    return textAt(call("GET", "/v1/sessions/" + sessionId).second, {"status"}) == "ready";
  }));

  // The page as a person opens it from the demo's instructions.
  const std::string origin = "http://127.0.0.1:" + std::to_string(w.service.adminPort());
  const std::string page = origin + "/viewer?host=" + w.hostId() + "&session=" + sessionId;
  testing::Browser browser("about:blank", {.debuggingPipe = true});
  DevTools tools(browser);
  // Some Chromium builds list the loopback interface, the only one in this
  // namespace, only to pages with camera permission.
  ASSERT_TRUE(tools.call("Browser.grantPermissions",
                         JSON{{"origin", origin}, {"permissions", JSON::array({"videoCapture"})}}))
      << browser.logTail();
  auto target = tools.call("Target.createTarget", JSON{{"url", page}});
  ASSERT_TRUE(target) << browser.logTail();
  auto attached = tools.call("Target.attachToTarget",
                             JSON{{"targetId", textAt(*target, {"targetId"})}, {"flatten", true}});
  ASSERT_TRUE(attached);
  const std::string tab = textAt(*attached, {"sessionId"});

  // Playing: time runs, a picture of the window's size, frames keep coming.
  JSON seen;
  const auto playing = [&](double frames) {
    auto now = tools.evaluate(tab, playback);
    if (!now) return false;
    seen = *now;
    return numberAt(seen, "time") > 0 && numberAt(seen, "width") > 0 &&
           numberAt(seen, "frames") > frames && flagAt(seen, {"paused"}) == false;
  };
  ASSERT_TRUE(eventually(60s, [&] { return playing(0); }))
      << seen.encoded() << "\n"
      << host->stderrText() << browser.logTail();
  const double first = numberAt(seen, "frames");
  EXPECT_TRUE(eventually(20s, [&] { return playing(first + 10); })) << seen.encoded();
  EXPECT_EQ(textAt(seen, {"state"}), "Live view: connected");
  EXPECT_GT(numberAt(seen, "height"), 0) << seen.encoded();

  // Leaving the page closes its viewer on the host (a 204 to the page's
  // DELETE of it), instead of leaving it streaming to nobody.
  const auto viewerClosed = [&] {
    for (const auto& posted : w.service.requests(testing::Endpoint::respond)) {
      auto response = JSON::tryParse(posted.body);
      if (response && member(*response, {"status"}) && *member(*response, {"status"}) == JSON(204))
        return true;
    }
    return false;
  };
  EXPECT_FALSE(viewerClosed());
  ASSERT_TRUE(tools.call("Page.navigate", JSON{{"url", "about:blank"}}, tab)) << browser.logTail();
  EXPECT_TRUE(eventually(20s, viewerClosed)) << browser.logTail();

  EXPECT_EQ(stopWith(*host, SIGTERM), 0);
}

}  // namespace
}  // namespace kelvane
