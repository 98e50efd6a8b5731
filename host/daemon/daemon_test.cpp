#include "host/daemon/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "async_test_runner.h"
#include "core/host_paths.h"
#include "core/iso_time.h"
#include "dev_service.h"
#include "host/daemon/daemon_test_support.h"
#include "host/daemon/doctor.h"
#include "host/daemon/pairing_commands.h"
#include "host/foundation/control_request.h"
#include "host/foundation/home_lock.h"
#include "host/studio/test_support/fake_studio_ports.h"
#include "test_line_socket.h"
#include "test_temp_folder.h"
#include "wait_scale.h"

namespace kelvane::host::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::DaemonState;
using core::JSON;
using foundation::testing::AsyncTestRunner;
using foundation::testing::readFile;
using foundation::testing::TempFolder;
using foundation::testing::writeFile;
using kelvane::testing::DevService;
using kelvane::testing::DevServiceOptions;
using kelvane::testing::Endpoint;
using kelvane::testing::scaled;
using kelvane::testing::Scripted;
using testing::RecordingController;
using testing::ScriptedStudio;

DevServiceOptions quickService() {
  DevServiceOptions o;
  o.autoApproveAfter = 0;
  o.pollHold = 150ms;
  o.claimInterval = 1;
  return o;
}

// Checks `predicate` until it holds, at most `limit` (longer on the slower
// builds: the daemon runs on real sockets against a real service).
template <typename P>
bool eventually(P predicate, std::chrono::milliseconds limit = 8s) {
  const auto until = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// A pairing wait that a cancellation cannot cut short: the approval came in
// just before the cancellation did.
asio::awaitable<void> uncancellableWait(std::chrono::seconds) {
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await asio::this_coro::reset_cancellation_state();
}

asio::awaitable<void> quickWait(std::chrono::seconds) { co_await foundation::sleepFor(20ms); }

// This computer's wall clock, set `shift` ms away from the true one, for the
// daemon and every client of the service it makes; the boot clock stays true.
using Shift = std::shared_ptr<std::atomic<std::int64_t>>;
Shift shiftWallClock(DaemonOptions& o) {
  auto shift = std::make_shared<std::atomic<std::int64_t>>(0);
  o.now = [shift] {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(shift->load());
  };
  o.loop.now = o.now;
  o.loop.api.now = o.now;
  o.pairing.now = o.now;
  o.pairing.api.now = o.now;
  return shift;
}

// One daemon in a private home against the development service, with the
// scripted Studio and recording controllers.
class Harness {
 public:
  explicit Harness(DevServiceOptions serviceOptions = quickService())
      : service(std::move(serviceOptions)),
        studio(std::make_shared<ScriptedStudio>()),
        signIn(std::make_shared<studio::FakeSignInPort>()),
        wiring(std::make_shared<testing::FakeStudioWiring>(studio)) {
    paths = core::HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", home / "host"}}, home.path());
    log = std::make_shared<foundation::HostLog>(
        paths.logs, false, foundation::LogLevel::debug,
        foundation::HostLog::Options{std::make_shared<foundation::CapturingSystemLog>(), {}, 2});
  }
  ~Harness() {
    if (daemon) runner.run(daemon->stop());
  }

  DaemonOptions options() {
    DaemonOptions o("9.9.9", paths, log, service.origin());
    o.studio = studio;
    o.view = std::shared_ptr<studio::ViewPort>();
    o.signIn = signIn;
    o.wiring = wiring;
    o.temporaryFolder = home / "host-tmp";
    o.inputsDir = home / "inputs";
    o.makeController = [this](ControllerSettings settings) {
      if (failController) throw core::Error("controller_failed", "The controller failed.");
      auto controller = std::make_shared<RecordingController>(std::move(settings));
      std::lock_guard lock(mutex_);
      controllers_.push_back(controller);
      return controller;
    };
    o.timings.studioWatch = 200ms;
    o.timings.studioListing = 300ms;
    o.timings.freshWhenClosed = 400ms;
    o.timings.freshWhenOpen = 1500ms;
    o.loop.backoff = [](std::int64_t) { return std::chrono::milliseconds(30); };
    o.loop.idlePause = [] { return std::chrono::milliseconds(30); };
    o.pairing.wait = quickWait;
    return o;
  }

  void start(DaemonOptions o) { daemon = runner.run(Daemon::start(std::move(o))); }
  void start() { start(options()); }

  core::DaemonStatus status() { return runner.run(daemon->status()); }
  std::string kind() { return daemon->state().kind(); }

  std::size_t controllers() {
    std::lock_guard lock(mutex_);
    return controllers_.size();
  }
  std::shared_ptr<RecordingController> controller() {
    std::lock_guard lock(mutex_);
    return controllers_.empty() ? nullptr : controllers_.back();
  }

  // The log file's entries.
  std::vector<JSON> entries() {
    std::vector<JSON> out;
    std::ifstream in(paths.logs + "/studio-host.log");
    for (std::string line; std::getline(in, line);) out.push_back(JSON::parse(line));
    return out;
  }
  std::vector<std::string> rawEntries() {
    std::vector<std::string> out;
    std::ifstream in(paths.logs + "/studio-host.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int count(const std::string& message) {
    int n = 0;
    for (const auto& e : entries()) n += *e["msg"]->asString() == message ? 1 : 0;
    return n;
  }
  std::optional<JSON> entry(const std::string& message) {
    for (const auto& e : entries()) {
      if (*e["msg"]->asString() == message) return e;
    }
    return std::nullopt;
  }

  // Paired credentials the service knows, saved as the credential file.
  foundation::Credentials savePaired(std::optional<std::string> server = std::nullopt) {
    auto credentials = foundation::Credentials::make(server.value_or(service.origin()));
    const auto host = service.addHost(credentials.publicKey);
    credentials.paired = foundation::Credentials::Paired{
        host.hostId, host.controlToken, host.robloxUserId, "2026-01-01T00:00:00.000Z"};
    foundation::CredentialStore(paths.credentials).save(credentials);
    return credentials;
  }

  bool online() {
    const auto s = daemon->state();
    const auto* paired = s.as<DaemonState::Paired>();
    return paired && paired->host.as<core::HostSnapshot::Online>() != nullptr;
  }

  // Pairs through the daemon and waits until the running host is online.
  void pairOnline() {
    runner.run(daemon->pair(std::nullopt, std::string("Desk")));
    ASSERT_TRUE(eventually([&] { return online(); }));
  }

  // The failure text a control operation ends with, empty on success.
  std::string failureOf(asio::awaitable<void> op) {
    try {
      runner.run(std::move(op));
      return "";
    } catch (const foundation::ControlError& e) {
      return e.code() + ": " + e.what();
    }
  }

  TempFolder home;
  AsyncTestRunner runner{4};
  DevService service;
  core::HostPaths paths;
  std::shared_ptr<foundation::HostLog> log;
  std::shared_ptr<ScriptedStudio> studio;
  std::shared_ptr<studio::FakeSignInPort> signIn;
  std::shared_ptr<testing::FakeStudioWiring> wiring;
  std::atomic<bool> failController{false};
  std::shared_ptr<Daemon> daemon;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<RecordingController>> controllers_;
};

// A client of the control socket that watches the status.
class Watcher {
 public:
  explicit Watcher(const core::HostPaths& paths)
      : socket_(core::testing::LineSocket::connectTo(paths.control)) {
    std::string token = foundation::testing::readFile(paths.controlToken);
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    socket_.send(R"({"client":"test","id":1,"op":"hello","token":")" + token + "\"}\n");
    socket_.line();
    socket_.send(R"({"id":2,"op":"watch"})"
                 "\n");
    socket_.line();
  }
  // The status events that arrive within `window`.
  std::vector<JSON> events(std::chrono::milliseconds window) {
    std::vector<JSON> out;
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
      if (socket_.quiet(20ms)) continue;
      auto line = socket_.line();
      if (!line) break;
      auto json = JSON::parse(*line);
      if (json["event"]) out.push_back(*json["status"]);
    }
    return out;
  }
  // The status events up to the first that `done` accepts, waiting at most
  // `limit` for it, and then those that follow within `after`.
  std::vector<JSON> eventsThrough(const std::function<bool(const JSON&)>& done,
                                  std::chrono::milliseconds limit,
                                  std::chrono::milliseconds after) {
    std::vector<JSON> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (socket_.quiet(20ms)) continue;
      auto line = socket_.line();
      if (!line) return out;
      auto json = JSON::parse(*line);
      if (!json["event"]) continue;
      out.push_back(*json["status"]);
      if (done(out.back())) break;
    }
    for (auto& later : events(after)) out.push_back(std::move(later));
    return out;
  }

 private:
  core::testing::LineSocket socket_;
};

// A terminal for one command: what it prints lands in files of the home.
class Terminal {
 public:
  Terminal(const TempFolder& home, const std::string& name)
      : out_(home / (name + ".out")), err_(home / (name + ".err")) {
    outFd_ = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    errFd_ = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~Terminal() {
    ::close(outFd_);
    ::close(errFd_);
  }
  // No browser, no Studio and no capture program here.
  CommandContext context(asio::any_io_executor executor) const {
    return {executor,
            Console{outFd_, errFd_},
            {{"SSH_CONNECTION", "test"}, {"KELVANE_STUDIO_MCP", ""}, {"KELVANE_VISTREL", ""}},
            "1.0"};
  }
  std::string out() const { return foundation::testing::readFile(out_); }
  std::string err() const { return foundation::testing::readFile(err_); }

 private:
  std::string out_, err_;
  int outFd_ = -1, errFd_ = -1;
};

// The doctor's check of this id, run against the harness's home and
// service; none when the doctor made no such check.
std::optional<Check> doctorCheck(Harness& h, const std::string& id) {
  Terminal doctor(h.home, "doctor");
  DoctorTimings timings;
  // The hosts these tests ask answer; a busy sanitizer build may take a
  // while to.
  timings.host = LinkTimings{100ms, scaled(5s), 10ms};
  const auto checks =
      h.runner.run(runDoctor(h.paths, h.service.origin(), "1.0",
                             doctor.context(h.runner.executor()).environment, timings));
  for (const auto& check : checks) {
    if (check.id == id) return check;
  }
  return std::nullopt;
}

// ---- start and stop ---------------------------------------------------------

TEST(Daemon, StartStatesFromTheCredentialFile) {
  enum class File { none, unpaired, paired, garbage };
  for (File file : {File::none, File::unpaired, File::paired, File::garbage}) {
    Harness h;
    // The first status of a paired host comes before the service answers.
    h.service.script(Endpoint::token, Scripted::delayed(1500ms));
    if (file == File::unpaired) {
      foundation::CredentialStore(h.paths.credentials)
          .save(foundation::Credentials::make(h.service.origin()));
    } else if (file == File::paired) {
      h.savePaired();
    } else if (file == File::garbage) {
      std::filesystem::create_directories(h.paths.home);
      foundation::testing::writeFile(h.paths.credentials, R"({"privateKey":"SECRET)");
    }
    h.start();
    const auto status = h.status();
    if (file == File::paired) {
      const auto* paired = status.state.as<DaemonState::Paired>();
      ASSERT_NE(paired, nullptr);
      EXPECT_EQ(paired->host, core::HostSnapshot::connecting(0));
      EXPECT_EQ(h.controllers(), 1u);
    } else {
      EXPECT_EQ(status.state, DaemonState::unpaired(core::UnpairedWhy::new_));
      EXPECT_EQ(h.controllers(), 0u);
    }
    const auto unreadable = h.entry("Credentials unreadable");
    EXPECT_EQ(unreadable.has_value(), file == File::garbage);
    if (unreadable) {
      EXPECT_EQ(*(*unreadable)["level"]->asString(), "error");
      EXPECT_EQ(unreadable->text().find("SECRET"), std::string::npos);
    }
    const std::string started = h.rawEntries().at(file == File::garbage ? 1 : 0);
    const std::string state = file == File::paired ? "paired" : "unpaired";
    EXPECT_NE(started.find(R"("msg":"Started","version":"9.9.9","platform":"macos","state":")" +
                           state + R"(","liveView":false})"),
              std::string::npos)
        << started;
    EXPECT_EQ(status.version, "9.9.9");
    EXPECT_EQ(status.computerName, "Test Mac");
    EXPECT_EQ(status.pid, ::getpid());
    EXPECT_FALSE(status.liveView);
  }
}

TEST(Daemon, StopClosesEverythingOnceAndReleasesWaiters) {
  Harness h;
  h.start();
  EXPECT_TRUE(foundation::testing::exists(h.paths.control));
  EXPECT_EQ(foundation::testing::modeOf(h.paths.controlToken), 0600);

  std::promise<void> released;
  asio::co_spawn(h.runner.io(), h.daemon->waitUntilStopped(),
                 [&released](std::exception_ptr) { released.set_value(); });
  auto waited = released.get_future();
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);

  // Two stops at once: both return only after the one stop has finished.
  std::promise<void> first;
  asio::co_spawn(h.runner.io(), h.daemon->stop(),
                 [&first](std::exception_ptr) { first.set_value(); });
  h.runner.run(h.daemon->stop());
  EXPECT_EQ(h.count("Stopped"), 1);
  EXPECT_EQ(waited.wait_for(scaled(2s)), std::future_status::ready);
  EXPECT_EQ(first.get_future().wait_for(scaled(2s)), std::future_status::ready);
  EXPECT_FALSE(foundation::testing::exists(h.paths.control));
  EXPECT_FALSE(foundation::testing::exists(h.paths.controlToken));

  // Stopped for good: a later stop or wait returns at once and logs nothing.
  h.runner.run(h.daemon->stop());
  h.runner.run(h.daemon->waitUntilStopped());
  EXPECT_EQ(h.count("Stopped"), 1);
  // The built-in MCP client is not the daemon's here: nothing to close.
  EXPECT_EQ(h.wiring->studioCloses.load(), 0);
  // Reads still work.
  EXPECT_EQ(h.status().state, DaemonState::unpaired(core::UnpairedWhy::new_));
}

// Serves the socket and, before the daemon has begun, takes a client's
// "shutdown" and gives the stop time to run.
asio::awaitable<std::shared_ptr<foundation::ControlServer>> serveThenShutDown(
    core::HostPaths paths, std::shared_ptr<foundation::ControlHandler> handler,
    foundation::HomeLock home) {
  auto server = co_await foundation::ControlServer::serve(paths.control, paths.controlToken,
                                                          handler, std::move(home));
  co_await handler->shutdown();
  co_await foundation::sleepFor(150ms);
  co_return server;
}

TEST(Daemon, AShutdownBeforeTheDaemonBeganStillClosesTheSocket) {
  Harness h;
  auto o = h.options();
  o.serveControl = [paths = h.paths](std::shared_ptr<foundation::ControlHandler> handler,
                                     foundation::HomeLock home) {
    return serveThenShutDown(paths, std::move(handler), std::move(home));
  };
  h.start(std::move(o));
  h.runner.run(h.daemon->waitUntilStopped());
  EXPECT_FALSE(std::filesystem::exists(h.paths.control));
  EXPECT_FALSE(std::filesystem::exists(h.paths.controlToken));
  EXPECT_FALSE(foundation::ControlServer::runningOn(h.paths.controlToken));
}

TEST(Daemon, WithoutControlOrStudioPortOptions) {
  Harness h;
  auto o = h.options();
  o.control = false;
  o.studio = nullptr;  // the built-in port over the daemon's own MCP client
  o.view.reset();      // look the capture program up
  h.start(std::move(o));
  EXPECT_FALSE(foundation::testing::exists(h.paths.control));
  EXPECT_FALSE(foundation::testing::exists(h.paths.controlToken));
  EXPECT_EQ(h.wiring->viewLookups.load(), 1);
  h.runner.run(h.daemon->stop());
  EXPECT_EQ(h.wiring->studioCloses.load(), 1);
  EXPECT_EQ(h.count("Stopped"), 1);
  // The watch's last refresh comes after the stop began: it reads nothing, so
  // it cannot start Studio's MCP server again.
  const int listings = h.studio->listings();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(h.studio->listings(), listings);
}

TEST(Daemon, StopCutsTheLongPollShort) {
  auto serviceOptions = quickService();
  serviceOptions.pollHold = 20s;
  Harness h(serviceOptions);
  h.start();
  h.pairOnline();
  ASSERT_TRUE(h.service.waitForCount(Endpoint::poll, 1, scaled(5s)));
  std::this_thread::sleep_for(100ms);
  const auto began = std::chrono::steady_clock::now();
  h.runner.run(h.daemon->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, scaled(3s));
  EXPECT_FALSE(foundation::testing::exists(h.paths.control));
  EXPECT_EQ(h.controller()->stops(), 1);
}

TEST(Daemon, ANamedViewPortMeansLiveView) {
  Harness h;
  auto view = std::make_shared<studio::FakeViewPort>();
  auto o = h.options();
  o.view = view;
  h.savePaired();
  h.start(std::move(o));
  EXPECT_NE(h.rawEntries().at(0).find(R"("liveView":true})"), std::string::npos);
  EXPECT_TRUE(h.status().liveView);
  EXPECT_EQ(h.wiring->viewLookups.load(), 0);
  ASSERT_TRUE(eventually([&] { return h.controller() != nullptr; }));
  EXPECT_EQ(h.controller()->settings().view, view);
  h.runner.run(h.daemon->stop());
  // A port the daemon did not build is not the daemon's to end.
  EXPECT_TRUE(view->requests().empty());
}

TEST(Daemon, ASecondHostOnTheSameHomeIsRefused) {
  Harness h;
  h.start();
  EXPECT_THROW(h.runner.run(Daemon::start(h.options())), foundation::AlreadyRunning);
  EXPECT_EQ(h.count("Started"), 1);
}

// The names in `folder`, sorted.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A host killed mid-recording (its capture program dies with it) leaves the
// partial file in its temporary folder. The next host of the home removes
// what is there once the home is its own; a host refused because one runs
// there touches nothing of the running one's.
TEST(Daemon, AStartEmptiesTheHomesTemporaryFolderOnceTheHomeIsItsOwn) {
  Harness h;
  const std::string folder = core::hostTemporaryFolder({}, h.home.path(), ::geteuid());
  const std::string outside = h.home / "outside.txt";
  ASSERT_EQ(::mkdir((folder + "/inputs").c_str(), 0700), 0);
  writeFile(folder + "/vistrel-AbCdEfGh12345678.mp4", "half a recording");
  writeFile(folder + "/inputs/place.rbxl", "staged");
  writeFile(outside, "not the host's");
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);
  // The capture program is handed the same folder for its recordings.
  h.wiring->viewCommand = "/opt/vistrel";
  auto options = h.options();
  options.view.reset();
  options.temporaryFolder = folder;
  h.start(std::move(options));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(entries(folder), std::vector<std::string>{core::hostFolderMark});
  EXPECT_EQ(readFile(outside), "not the host's");
  EXPECT_EQ(h.wiring->viewFolder, folder);

  writeFile(folder + "/vistrel-recording.mp4", "being recorded");
  auto second = h.options();
  second.temporaryFolder = folder;
  EXPECT_THROW(h.runner.run(Daemon::start(std::move(second))), foundation::AlreadyRunning);
  EXPECT_EQ(readFile(folder + "/vistrel-recording.mp4"), "being recorded");
}

// A folder the host did not make may hold the user's files: a start leaves
// it as it is.
TEST(Daemon, AStartLeavesAFolderTheHostDidNotMakeAsItIs) {
  Harness h;
  const std::string folder = h.home / "tmp";
  std::filesystem::create_directories(folder + "/project");
  ::chmod(folder.c_str(), 0700);
  writeFile(folder + "/notes.txt", "mine");
  writeFile(folder + "/project/main.c", "int main() {}");
  auto options = h.options();
  options.temporaryFolder = folder;
  h.start(std::move(options));
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"notes.txt", "project"}));
  EXPECT_EQ(readFile(folder + "/project/main.c"), "int main() {}");
}

// ---- control operations and pairing ---------------------------------------------

TEST(Daemon, ControlErrorsAndTheOriginOfAPairing) {
  auto serviceOptions = quickService();
  serviceOptions.autoApproveAfter.reset();  // pairings wait for an approval
  Harness h(serviceOptions);
  h.start();

  EXPECT_EQ(h.failureOf(h.daemon->cancelPair()), "not_pairing: There is no pairing to cancel.");
  for (const char* server : {"kelvane.app", "https://", "not a url at all"}) {
    EXPECT_EQ(h.failureOf(h.daemon->pair(std::string(server), std::nullopt)),
              "bad_request: That is not a Kelvane address.")
        << server;
  }
  EXPECT_EQ(h.kind(), "unpaired");
  EXPECT_EQ(h.count("Ignored an event that does not apply"), 0);

  EXPECT_EQ(h.failureOf(h.daemon->pair(h.service.origin() + "/some/path?x=1#top", "Desk")), "");
  const auto state = h.daemon->state();
  const auto* pairing = state.as<DaemonState::Pairing>();
  ASSERT_NE(pairing, nullptr);
  EXPECT_EQ(pairing->server, h.service.origin());
  ASSERT_TRUE(pairing->code.has_value());
  EXPECT_EQ(h.service.pairings().at(0).name, "Desk");
  EXPECT_EQ(h.failureOf(h.daemon->pair(std::nullopt, std::nullopt)),
            "already_pairing: Pairing is already under way.");

  EXPECT_EQ(h.failureOf(h.daemon->cancelPair()), "");
  EXPECT_TRUE(eventually(
      [&] { return h.daemon->state() == DaemonState::unpaired(core::UnpairedWhy::cancelled); }));
}

TEST(Daemon, QueuedOperationsRunInArrivalOrder) {
  auto serviceOptions = quickService();
  serviceOptions.autoApproveAfter.reset();
  Harness h(serviceOptions);
  h.start();
  // The pairing's start is slow; a cancel sent meanwhile waits its turn and
  // then finds the pairing (run in arrival order, it would find none).
  h.service.script(Endpoint::pairStart, Scripted::delayed(400ms));
  std::promise<std::string> pairDone, cancelDone;
  auto report = [](std::promise<std::string>& p) {
    return [&p](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
        p.set_value("");
      } catch (const foundation::ControlError& error) {
        p.set_value(error.code());
      } catch (...) {
        p.set_value("other");
      }
    };
  };
  asio::co_spawn(h.runner.io(), h.daemon->pair(std::nullopt, std::nullopt), report(pairDone));
  std::this_thread::sleep_for(100ms);
  asio::co_spawn(h.runner.io(), h.daemon->cancelPair(), report(cancelDone));
  EXPECT_EQ(pairDone.get_future().get(), "");
  EXPECT_EQ(cancelDone.get_future().get(), "");
  EXPECT_TRUE(eventually(
      [&] { return h.daemon->state() == DaemonState::unpaired(core::UnpairedWhy::cancelled); }));
}

TEST(Daemon, PairingEndings) {
  struct Case {
    const char* name;
    std::optional<Scripted> pairStart;
    std::optional<Scripted> claim;
    DaemonState end;
    bool failedLine;
  };
  const std::vector<Case> cases = {
      {"start refused", Scripted::answer(500, "internal"), std::nullopt,
       DaemonState::unpaired(core::UnpairedWhy::failed), true},
      {"code gone", std::nullopt, Scripted::answer(410, "pairing_gone"),
       DaemonState::unpaired(core::UnpairedWhy::codeGone), false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.start();
    if (c.pairStart) h.service.script(Endpoint::pairStart, *c.pairStart);
    if (c.claim) h.service.script(Endpoint::claim, *c.claim);
    EXPECT_EQ(h.failureOf(h.daemon->pair(std::nullopt, std::nullopt)), "") << c.name;
    EXPECT_TRUE(eventually([&] { return h.daemon->state() == c.end; })) << c.name;
    const auto failed = h.entry("Pairing failed");
    EXPECT_EQ(failed.has_value(), c.failedLine) << c.name;
    if (failed) {
      EXPECT_EQ(*(*failed)["level"]->asString(), "warn");
    }
    EXPECT_EQ(h.controllers(), 0u) << c.name;
  }

  // Approved: paired, the credentials saved privately, the running host online.
  Harness h;
  h.start();
  h.pairOnline();
  EXPECT_EQ(foundation::testing::modeOf(h.paths.credentials), 0600);
  const auto state = h.daemon->state();
  EXPECT_EQ(state.as<DaemonState::Paired>()->server, h.service.origin());
  EXPECT_EQ(state.as<DaemonState::Paired>()->hostId, h.service.hosts().at(0).hostId);
  EXPECT_EQ(h.failureOf(h.daemon->pair(std::nullopt, std::nullopt)),
            "already_paired: This computer is already paired. Unpair it first.");
  const auto& settings = h.controller()->settings();
  EXPECT_EQ(settings.profileId, "host_" + h.service.hosts().at(0).hostId);
  EXPECT_EQ(settings.controlToken, h.service.hosts().at(0).controlToken);
  EXPECT_EQ(settings.readyTimeoutMs, 180000);
  EXPECT_EQ(settings.placesDir, h.paths.places);
  // Each change of kind is logged with its event; the host's kind only when paired.
  std::vector<std::string> changes;
  for (const auto& e : h.entries()) {
    if (!e["event"]) continue;
    std::string shown = *e["event"]->asString() + " " + *e["state"]->asString();
    if (e["host"]) shown += " " + *e["host"]->asString();
    if (e["reason"]) shown += " " + *e["reason"]->asString();
    changes.push_back(shown);
  }
  EXPECT_EQ(changes,
            (std::vector<std::string>{"pair_requested pairing", "pair_succeeded paired connecting",
                                      "host_changed paired online"}));
  EXPECT_EQ(h.entry("Ignored an event that does not apply"), std::nullopt);
}

TEST(Daemon, UnpairTellsTheServiceAndForgets) {
  struct Case {
    const char* name;
    std::optional<Scripted> answer;
    bool warned;
    std::chrono::minutes set{0};  // this computer's clock, set once online
  };
  const std::vector<Case> cases = {
      {"service agrees", std::nullopt, false},
      {"service no longer knows the host", Scripted::answer(401, "host_revoked"), false},
      {"assertion refused", Scripted::answer(401, "invalid_assertion"), false},
      {"service fails", Scripted::answer(503, "unavailable"), true},
      // The service still knows the host: its assertion was refused only
      // for the time it carries.
      {"clock set back", std::nullopt, true, -10min},
      {"clock set ahead", std::nullopt, true, 11min},
  };
  for (const auto& c : cases) {
    Harness h;
    auto o = h.options();
    const auto shift = shiftWallClock(o);
    h.start(std::move(o));
    h.pairOnline();
    shift->store(std::chrono::milliseconds(c.set).count());
    if (c.answer) h.service.script(Endpoint::unpair, *c.answer);
    EXPECT_EQ(h.failureOf(h.daemon->unpair()), "") << c.name;
    EXPECT_EQ(h.daemon->state(), DaemonState::unpaired(core::UnpairedWhy::unpaired)) << c.name;
    EXPECT_FALSE(foundation::testing::exists(h.paths.credentials)) << c.name;
    if (c.set.count() == 0) {
      EXPECT_GE(h.service.count(Endpoint::unpair), 1u) << c.name;
    }
    EXPECT_EQ(h.entry("Kelvane was not told of the unpairing").has_value(), c.warned) << c.name;
    EXPECT_EQ(h.controller()->stops(), 1) << c.name;
    EXPECT_TRUE(h.status().work.empty());
  }
}

TEST(Daemon, UnpairWhileUnpairedAndAFileThatCannotBeRemoved) {
  Harness h;
  foundation::CredentialStore(h.paths.credentials)
      .save(foundation::Credentials::make(h.service.origin()));
  h.start();
  EXPECT_EQ(h.failureOf(h.daemon->unpair()), "");
  EXPECT_FALSE(foundation::testing::exists(h.paths.credentials));
  EXPECT_EQ(h.service.count(Endpoint::unpair), 0u);
  EXPECT_EQ(h.daemon->state(), DaemonState::unpaired(core::UnpairedWhy::unpaired));

  // A folder where the file should be cannot be unlinked.
  std::filesystem::create_directories(h.paths.credentials + "/x");
  EXPECT_EQ(h.failureOf(h.daemon->unpair()), "");
  const auto line = h.entry("Credentials could not be removed");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*(*line)["level"]->asString(), "error");
  EXPECT_EQ(h.daemon->state(), DaemonState::unpaired(core::UnpairedWhy::unpaired));
}

TEST(Daemon, UnpairDuringAPairingThatIsCancelled) {
  auto serviceOptions = quickService();
  serviceOptions.autoApproveAfter.reset();
  Harness h(serviceOptions);
  h.start();
  EXPECT_EQ(h.failureOf(h.daemon->pair(std::nullopt, std::nullopt)), "");
  EXPECT_EQ(h.failureOf(h.daemon->unpair()), "");
  // The pairing ended itself as cancelled; no unpaired event on top.
  EXPECT_EQ(h.daemon->state(), DaemonState::unpaired(core::UnpairedWhy::cancelled));
  EXPECT_FALSE(foundation::testing::exists(h.paths.credentials));
  EXPECT_EQ(h.count("Ignored an event that does not apply"), 0);
}

TEST(Daemon, UnpairDuringAPairingThatWasApprovedIsNeverALie) {
  Harness h;
  auto o = h.options();
  o.pairing.wait = uncancellableWait;
  h.start(std::move(o));
  EXPECT_EQ(h.failureOf(h.daemon->pair(std::nullopt, std::nullopt)), "");
  // The cancellation arrives too late: the claim is approved and saved.
  EXPECT_EQ(h.failureOf(h.daemon->unpair()), "");
  EXPECT_EQ(h.daemon->state(), DaemonState::unpaired(core::UnpairedWhy::unpaired));
  EXPECT_FALSE(foundation::testing::exists(h.paths.credentials));
  EXPECT_EQ(h.service.count(Endpoint::unpair), 1u);
  std::this_thread::sleep_for(300ms);
  const auto polls = h.service.count(Endpoint::poll);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(h.service.count(Endpoint::poll), polls);
  EXPECT_TRUE(h.status().work.empty());
}

TEST(Daemon, APairingThatSucceedsDuringStopStartsNoHost) {
  Harness h;
  auto o = h.options();
  o.pairing.wait = uncancellableWait;
  h.start(std::move(o));
  EXPECT_EQ(h.failureOf(h.daemon->pair(std::nullopt, std::nullopt)), "");
  h.runner.run(h.daemon->stop());
  // The credentials are saved, so the next start is paired; nothing connects now.
  EXPECT_TRUE(eventually([&] { return foundation::testing::exists(h.paths.credentials); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.controllers(), 0u);
  EXPECT_EQ(h.service.count(Endpoint::hello), 0u);
}

TEST(Daemon, StopDuringUnpairAndUnpairDuringStop) {
  Harness h;
  h.start();
  h.pairOnline();
  // The service is slow to answer the unpairing; the stop lands in between.
  h.service.script(Endpoint::unpair, Scripted::delayed(300ms));
  std::promise<void> unpaired;
  asio::co_spawn(h.runner.io(), h.daemon->unpair(),
                 [&unpaired](std::exception_ptr) { unpaired.set_value(); });
  std::this_thread::sleep_for(50ms);
  h.runner.run(h.daemon->stop());
  h.runner.run(h.daemon->stop());
  EXPECT_EQ(unpaired.get_future().wait_for(scaled(3s)), std::future_status::ready);
  EXPECT_EQ(h.count("Stopped"), 1);
  EXPECT_EQ(h.controller()->stops(), 1);
  EXPECT_FALSE(foundation::testing::exists(h.paths.control));
}

// ---- the running host ------------------------------------------------------------

TEST(Daemon, RunningHostsThatCannotStart) {
  struct Case {
    const char* name;
    bool controllerFails;
    std::optional<std::string> server;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"controller refuses", true, std::nullopt, "The controller failed."},
      {"service without TLS", false, "http://example.com", "insecure_server"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.failController = c.controllerFails;
    h.savePaired(c.server);
    h.start();
    const auto line = h.entry("The connection could not start");
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(*(*line)["level"]->asString(), "error");
    EXPECT_EQ(*(*line)["error"]->asString(), c.error) << c.name;
    std::this_thread::sleep_for(200ms);
    const auto state = h.daemon->state();
    ASSERT_NE(state.as<DaemonState::Paired>(), nullptr);
    EXPECT_EQ(state.as<DaemonState::Paired>()->host, core::HostSnapshot::connecting(0));
    EXPECT_EQ(h.service.count(Endpoint::hello), 0u);
  }
}

TEST(Daemon, LastServedAtMovesOnlyWithServedRequestsAndOutlivesTheHost) {
  Harness h;
  h.start();
  h.pairOnline();
  EXPECT_EQ(h.status().lastServedAt, std::nullopt);
  const std::string hostId = h.service.hosts().at(0).hostId;
  const auto id = h.service.enqueue(hostId, kelvane::testing::AgentRequest{});
  ASSERT_TRUE(h.service.waitForResponse(id, scaled(5s)).has_value());
  ASSERT_TRUE(eventually([&] { return h.status().lastServedAt.has_value(); }));
  const auto served = h.status().lastServedAt;
  EXPECT_TRUE(core::ISOTime::date(*served).has_value());
  EXPECT_EQ(h.failureOf(h.daemon->unpair()), "");
  EXPECT_EQ(h.status().lastServedAt, served);
}

TEST(Daemon, AnAnswerWithoutAnAccountKeepsTheLastOne) {
  Harness h;
  const auto credentials = h.savePaired();
  h.service.script(Endpoint::hello,
                   Scripted::raw(200, R"({"hostId":")" + credentials.paired->hostId +
                                          R"(","protocol":1,"account":{"handle":"ann"}})"));
  auto o = h.options();
  o.loop.helloEvery = 0ms;  // a hello after every poll
  h.start(std::move(o));
  ASSERT_TRUE(eventually([&] { return h.status().account.has_value(); }));
  // Later hellos answer without an account.
  const auto hellos = h.service.count(Endpoint::hello);
  ASSERT_TRUE(h.service.waitForCount(Endpoint::hello, hellos + 2, scaled(5s)));
  ASSERT_TRUE(h.status().account.has_value());
  EXPECT_EQ(h.status().account->handle, "ann");
}

TEST(Daemon, RevocationForgetsThePairing) {
  for (bool fileStuck : {false, true}) {
    Harness h;
    h.start();
    h.pairOnline();
    const std::string hostId = h.service.hosts().at(0).hostId;
    if (fileStuck) {
      std::filesystem::remove(h.paths.credentials);
      std::filesystem::create_directories(h.paths.credentials + "/x");
    }
    h.service.revoke(hostId);
    ASSERT_TRUE(eventually(
        [&] { return h.daemon->state() == DaemonState::unpaired(core::UnpairedWhy::removed); }));
    const auto status = h.status();
    EXPECT_FALSE(status.account.has_value());
    EXPECT_TRUE(status.work.empty());
    EXPECT_EQ(foundation::testing::exists(h.paths.credentials), fileStuck);
    const auto line = h.entry("Credentials could not be removed");
    EXPECT_EQ(line.has_value(), fileStuck);
    if (line) {
      EXPECT_EQ(*(*line)["level"]->asString(), "error");
    }
  }
}

TEST(Daemon, AWaitShowsTheTimeLeftWhereverTheWallClockIsSet) {
  // The wait for the next connection runs on the boot clock; the wall
  // clock is set an hour either way while it runs.
  for (const auto set : {-1h, 1h}) {
    Harness h;
    h.savePaired();
    h.service.script(Endpoint::hello, Scripted::answer(503));
    auto o = h.options();
    const Shift shift = shiftWallClock(o);
    o.loop.backoff = [](std::int64_t) { return std::chrono::milliseconds(10min); };
    const auto now = o.now;
    h.start(std::move(o));
    auto waiting = [&] {
      const auto status = h.status();
      const auto* paired = status.state.as<DaemonState::Paired>();
      return paired && paired->host.as<core::HostSnapshot::Waiting>();
    };
    ASSERT_TRUE(eventually(waiting));
    shift->store(std::chrono::milliseconds(set).count());
    const std::string shown = h.status().state.describe(now());
    int seconds = 0;
    ASSERT_EQ(std::sscanf(shown.c_str(), "Connection lost. Trying again in %ds.", &seconds), 1)
        << shown;
    EXPECT_GT(seconds, 500) << shown;
    EXPECT_LE(seconds, 600) << shown;
  }
}

TEST(Daemon, ARunningHostNamesAWrongClockBesideWhatItCaused) {
  struct Case {
    const char* name;
    std::chrono::seconds setBeforeStart;
    std::chrono::seconds setWhileOnline;
    std::int64_t offset;  // the service's clock minus this computer's, in seconds
    std::string note;     // a pattern: a Date is whole seconds
  };
  const std::vector<Case> cases = {
      // The token's assertion lies in this computer's future.
      {"far ahead", 120min, 0min, -7200, "This computer's clock is 120 min ahead"},
      // The token is still good; every request misses its deadline window.
      {"set back while online", 0min, -20min, 1200, "This computer's clock is 20 min behind"},
      // Within the service's allowance, yet past a request's deadline.
      {"a little ahead while online", 0s, 45s, -45, "This computer's clock is 4[5-7] s ahead"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.savePaired();
    auto o = h.options();
    o.makeController = builtInControllerFactory();
    // A refused host stays in its wait while the test looks.
    o.loop.backoff = [](std::int64_t) { return std::chrono::milliseconds(10min); };
    const Shift shift = shiftWallClock(o);
    shift->store(std::chrono::milliseconds(c.setBeforeStart).count());
    h.start(std::move(o));
    if (c.setWhileOnline.count() != 0) {
      ASSERT_TRUE(eventually([&] { return h.online(); })) << c.name;
      EXPECT_FALSE(h.status().clockOffset) << c.name;
      shift->store(std::chrono::milliseconds(c.setWhileOnline).count());
      kelvane::testing::AgentRequest request;
      request.path = "/v1/profiles";
      // A deadline 30 s ahead, as the service's clock reads.
      request.deadline = core::ISOTime::string(
          core::ISOTime::ms(std::chrono::system_clock::now() + std::chrono::seconds(30)));
      const auto answer = h.service.waitForResponse(
          h.service.enqueue(h.service.hosts().at(0).hostId, request), scaled(5s));
      ASSERT_TRUE(answer.has_value()) << c.name;
      EXPECT_EQ(JSON::parse(*answer)["status"]->asInt(), 401) << c.name;
    }
    // The offset may come a moment before the loop turns to its wait.
    ASSERT_TRUE(eventually([&] {
      const auto status = h.status();
      const auto* paired = status.state.as<DaemonState::Paired>();
      return status.clockOffset && paired &&
             (c.setWhileOnline.count() != 0
                  ? paired->host.as<core::HostSnapshot::Online>() != nullptr
                  : paired->host.as<core::HostSnapshot::Waiting>() != nullptr);
    })) << c.name;
    const auto status = h.status();
    EXPECT_NEAR(static_cast<double>(*status.clockOffset), static_cast<double>(c.offset), 5)
        << c.name;
    const std::string note = status.clockNote().value_or("");
    EXPECT_TRUE(std::regex_match(note, std::regex(c.note))) << c.name << ": " << note;
    int warned = 0;
    for (const auto& e : h.entries()) {
      warned += std::regex_match(*e["msg"]->asString(), std::regex(c.note)) ? 1 : 0;
    }
    EXPECT_EQ(warned, 1) << c.name;
    const auto lines = statusLines(status, std::chrono::system_clock::now());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Clock:    " + note), lines.end()) << c.name;
    // The doctor's look at the host says it too, and passes it no more.
    const auto host = doctorCheck(h, "host_running");
    ASSERT_TRUE(host) << c.name;
    EXPECT_EQ(host->level, Check::Level::warn) << c.name;
    EXPECT_TRUE(std::regex_search(host->detail, std::regex(" " + c.note + "\\.$"))) << host->detail;
    const auto* paired = status.state.as<DaemonState::Paired>();
    ASSERT_TRUE(paired) << c.name;
    if (c.setWhileOnline.count() != 0) {
      EXPECT_TRUE(paired->host.as<core::HostSnapshot::Online>()) << c.name;
    } else {
      const auto* waiting = paired->host.as<core::HostSnapshot::Waiting>();
      ASSERT_TRUE(waiting) << c.name;
      EXPECT_EQ(waiting->reason, "invalid_assertion") << c.name;
    }
  }
}

TEST(Daemon, APairingNamesAWrongClockBesideWhatItCaused) {
  struct Case {
    const char* name;
    std::chrono::minutes set;
    core::UnpairedWhy why;
    std::string note;
  };
  const std::vector<Case> cases = {
      // The claim's assertion has run out on the service's clock.
      {"behind", -10min, core::UnpairedWhy::failed, "This computer's clock is 10 min behind"},
      // The code the service just gave looks expired here.
      {"ahead", 11min, core::UnpairedWhy::codeGone, "This computer's clock is 11 min ahead"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto o = h.options();
    shiftWallClock(o)->store(std::chrono::milliseconds(c.set).count());
    h.start(std::move(o));
    EXPECT_EQ(h.failureOf(h.daemon->pair(std::nullopt, std::string("Desk"))), "") << c.name;
    ASSERT_TRUE(eventually([&] { return h.kind() == "unpaired"; })) << c.name;
    const auto status = h.status();
    EXPECT_EQ(status.state, DaemonState::unpaired(c.why)) << c.name;
    EXPECT_EQ(status.clockNote(), c.note) << c.name;
    EXPECT_EQ(h.count(c.note), 1) << c.name;
  }
}

TEST(Daemon, AnOutdatedServiceEndsTheLoopButKeepsTheHost) {
  auto serviceOptions = quickService();
  serviceOptions.helloProtocol = 2;
  Harness h(serviceOptions);
  h.savePaired();
  h.start();
  ASSERT_TRUE(eventually([&] {
    const auto s = h.daemon->state();
    const auto* paired = s.as<DaemonState::Paired>();
    return paired && paired->host == core::HostSnapshot::outdated(2);
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.service.count(Endpoint::poll), 0u);
  EXPECT_EQ(h.service.count(Endpoint::hello), 1u);
  const int before = h.controller()->workCalls();
  h.status();
  EXPECT_EQ(h.controller()->workCalls(), before + 1);
}

TEST(Daemon, TheBuiltInControllerAnswersSignedRequests) {
  Harness h;
  auto o = h.options();
  o.makeController = builtInControllerFactory();
  h.start(std::move(o));
  h.pairOnline();
  const std::string hostId = h.service.hosts().at(0).hostId;
  kelvane::testing::AgentRequest request;
  request.path = "/v1/profiles";
  const auto answer = h.service.waitForResponse(h.service.enqueue(hostId, request), scaled(5s));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(JSON::parse(*answer)["status"]->asInt(), 200) << *answer;
}

// The production Studio bridge against the fake StudioMCP: the daemon's own
// MCP client counts the windows, and the stop ends its server for good.
TEST(Daemon, TheBuiltInStudioBridge) {
  Harness h;
  const std::string state = h.home / "studio-state.json", journal = h.home / "journal";
  foundation::testing::writeFile(state, R"({"editors":[{"id":"1001"},{"id":"1002"}]})");
  ::setenv("KELVANE_STUDIO_MCP", FAKE_STUDIO_MCP_PATH, 1);
  ::setenv("FAKE_STUDIO_STATE", state.c_str(), 1);
  ::setenv("FAKE_STUDIO_JOURNAL", journal.c_str(), 1);
  auto o = h.options();
  o.studio = nullptr;
  o.signIn = nullptr;
  o.wiring = nullptr;
  o.timings.studioWatch = 100ms;
  o.timings.studioListing = scaled(3s);  // the server's first start takes a while on slow builds
  h.start(std::move(o));
  EXPECT_TRUE(h.status().studio.installed);
  EXPECT_TRUE(eventually([&] { return h.status().studio.open == 2; }));
  h.runner.run(h.daemon->stop());
  const std::string seen = foundation::testing::readFile(journal);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(foundation::testing::readFile(journal), seen);
  ::unsetenv("KELVANE_STUDIO_MCP");
  ::unsetenv("FAKE_STUDIO_STATE");
  ::unsetenv("FAKE_STUDIO_JOURNAL");
}

// ---- Studio and publication -------------------------------------------------------

TEST(Daemon, StudioReadingsWithoutARunningHost) {
  struct Case {
    const char* name;
    bool builtIn, mcp, app, settingOff;
    int open;  // -1: the listing fails, -2: it is too slow
    core::DaemonStatus::Studio reading;
  };
  auto studioWith = [](bool installed, std::optional<std::int64_t> open, bool outdated) {
    core::DaemonStatus::Studio s;
    s.installed = installed;
    s.open = open;
    s.outdated = outdated;
    return s;
  };
  const std::vector<Case> cases = {
      {"app without MCP server", true, false, true, false, 1,
       studioWith(false, std::nullopt, true)},
      {"nothing installed", true, false, false, false, 1, studioWith(false, std::nullopt, false)},
      {"built-in, no window, setting off, nobody paired", true, true, true, true, 0,
       studioWith(true, 0, false)},
      {"injected port, two windows", false, true, true, false, 2, studioWith(true, 2, false)},
      {"listing fails", false, true, true, false, -1, studioWith(true, std::nullopt, false)},
      {"listing too slow", false, true, true, false, -2, studioWith(true, std::nullopt, false)},
  };
  for (const auto& c : cases) {
    Harness h;
    h.wiring->mcp = c.mcp;
    h.wiring->app = c.app;
    h.wiring->settingOff = c.settingOff;
    if (c.open == -1) {
      h.studio->fail();
    } else if (c.open == -2) {
      h.studio->set(1);
      h.studio->delay(600ms);
    } else {
      h.studio->set(c.open);
    }
    auto o = h.options();
    o.control = false;
    if (c.builtIn) o.studio = nullptr;
    h.start(std::move(o));
    EXPECT_EQ(h.status().studio, c.reading) << c.name;
  }
}

TEST(Daemon, StudioReadingsAreReusedWhileFresh) {
  Harness h;
  auto o = h.options();
  o.control = false;
  o.timings.studioWatch = 60s;  // only status requests read Studio here
  h.studio->set(0);
  h.start(std::move(o));
  const int first = h.studio->listings();
  h.status();
  EXPECT_EQ(h.studio->listings(), first);
  std::this_thread::sleep_for(450ms);  // past the fresh time of a reading without windows
  h.studio->set(1);
  // A stale reading is answered at once; the fresh one follows.
  EXPECT_EQ(h.status().studio.open, 0);
  EXPECT_TRUE(eventually([&] { return h.status().studio.open == 1; }));
  EXPECT_EQ(h.studio->listings(), first + 1);
  std::this_thread::sleep_for(450ms);  // a reading with a window lasts longer
  h.studio->set(3);
  EXPECT_EQ(h.status().studio.open, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.studio->listings(), first + 1);
}

// A Studio MCP server that never answers its listing must not make the host
// look absent: "watch" and "status" answer at once from the last reading.
TEST(Daemon, StatusNeverWaitsForStudio) {
  Harness h;
  auto o = h.options();
  o.timings.studioWatch = 100ms;
  o.timings.studioListing = 1h;
  o.timings.freshWhenOpen = 50ms;
  h.studio->set(1);
  h.start(std::move(o));
  ASSERT_EQ(h.status().studio.open, 1);
  h.studio->delay(std::chrono::hours(1));
  std::this_thread::sleep_for(300ms);  // the watch's reading now hangs, and the cache is stale
  const auto status = h.runner.run(h.daemon->status(), scaled(2s));
  EXPECT_EQ(status.studio.open, 1);
  Watcher watcher(h.paths);  // its "watch" is answered, or this throws
  EXPECT_EQ(h.runner.run(h.daemon->status(), scaled(2s)).state.kind(), "unpaired");
}

TEST(Daemon, McpOffAndOtherAccountNeedARunningHost) {
  Harness h;
  h.wiring->settingOff = true;
  auto o = h.options();
  o.studio = nullptr;
  o.timings.freshWhenOpen = 100ms;
  o.timings.freshWhenClosed = 100ms;
  // A change of the signed-in user alone changes no window count: the
  // regular hello is what reports it.
  o.loop.helloEvery = 300ms;
  h.studio->set(0);
  h.start(std::move(o));
  EXPECT_FALSE(h.status().studio.mcpOff);
  h.pairOnline();
  EXPECT_TRUE(eventually([&] { return h.status().studio.mcpOff; }));

  // One window signed in as someone else: the hello reports them.
  h.studio->set(1, std::string("999"));
  ASSERT_TRUE(eventually([&] {
    const auto s = h.status().studio;
    return s.otherAccount && !s.mcpOff && s.open == 1;
  }));
  // Nobody signed in ("0") is not another account.
  h.studio->set(1, std::string("0"));
  EXPECT_TRUE(eventually([&] { return !h.status().studio.otherAccount; }));
  EXPECT_EQ(h.failureOf(h.daemon->unpair()), "");
  h.studio->set(1, std::string("999"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(h.status().studio.otherAccount);
}

TEST(Daemon, TheWatchPublishesAChangeAndSaysHelloAtOnce) {
  Harness h;
  auto o = h.options();
  o.loop.helloEvery = 60s;
  h.studio->set(0);
  h.start(std::move(o));
  h.pairOnline();
  Watcher watcher(h.paths);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(watcher.events(300ms).empty());  // an unchanged reading publishes nothing
  const auto hellos = h.service.count(Endpoint::hello);
  h.studio->set(1);
  bool seen = false;
  const auto until = std::chrono::steady_clock::now() + scaled(2s);
  while (!seen && std::chrono::steady_clock::now() < until) {
    for (const auto& status : watcher.events(100ms)) {
      if (*status["studio"]->find("open") == JSON(1)) seen = true;
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(h.service.waitForCount(Endpoint::hello, hellos + 1, scaled(3s)));
}

// The controller says an editor that a hello counted busy is free again:
// the running host says hello at once rather than at its next regular one.
TEST(Daemon, AnEditorFreedOfTheControllersCallsSaysHelloAtOnce) {
  Harness h;
  auto o = h.options();
  o.loop.helloEvery = 60s;
  o.timings.studioWatch = 60s;
  h.start(std::move(o));
  h.pairOnline();
  // Hellos from coming online may still be on their way on a busy machine.
  auto hellos = h.service.count(Endpoint::hello);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(300ms);
    const auto now = h.service.count(Endpoint::hello);
    if (now == hellos) break;
    hellos = now;
  }
  const auto& freed = h.controller()->settings().onEditorFreed;
  ASSERT_TRUE(freed);
  freed();
  EXPECT_TRUE(h.service.waitForCount(Endpoint::hello, hellos + 1, scaled(3s)));
}

TEST(Daemon, ABurstOfChangesGivesAtMostTwoBroadcasts) {
  Harness h;
  auto o = h.options();
  o.timings.studioWatch = 60s;
  h.start(std::move(o));
  h.pairOnline();
  Watcher watcher(h.paths);
  // Statuses from coming online may still be on their way on a busy machine:
  // start the burst only once the watcher has heard nothing for a while.
  for (int i = 0; i < 50 && !watcher.events(300ms).empty(); ++i) {
  }
  auto controller = h.controller();
  // The first change's status is held while it is computed, so the other nine
  // arrive during one broadcast, however fast the machine is.
  controller->holdWork(true);
  for (int i = 1; i <= 10; ++i) {
    controller->setWork(std::vector<core::StudioWork>(
        static_cast<std::size_t>(i),
        core::StudioWork{"place", core::StudioWork::Phase::working, std::nullopt, std::nullopt}));
  }
  std::this_thread::sleep_for(100ms);
  controller->holdWork(false);
  // A loaded machine may take long to send the burst's status; what counts is
  // how many statuses it took, not how soon they came.
  const auto events = watcher.eventsThrough(
      [](const JSON& status) {
        const auto* work = status["work"] ? status["work"]->asArray() : nullptr;
        return work != nullptr && work->size() == 10u;
      },
      scaled(20s), scaled(800ms));
  ASSERT_GE(events.size(), 1u);
  EXPECT_LE(events.size(), 2u);
  EXPECT_EQ(events.back()["work"]->asArray()->size(), 10u);
}

TEST(Daemon, WithoutAControlSocketNothingIsComputedForChanges) {
  Harness h;
  auto o = h.options();
  o.control = false;
  o.timings.studioWatch = 60s;
  h.start(std::move(o));
  h.pairOnline();
  auto controller = h.controller();
  const int before = controller->workCalls();
  for (int i = 0; i < 5; ++i) controller->setWork({});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(controller->workCalls(), before);
}

// ---- commands at work in their own process ------------------------------------

template <typename T>
std::future<T> inBackground(AsyncTestRunner& runner, asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(runner.io(), std::move(op), [promise](std::exception_ptr e, T value) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(value));
    }
  });
  return future;
}

template <typename T>
bool isReady(const std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

const char* const waitingForCommand =
    "Waiting for a pairing or unpairing in another command to end";

// A pairing at work in its own process holds the home: a host that starts
// meanwhile waits for it and then connects with what it saved, status still
// answers, and a second command at work on the home is turned away.
TEST(Daemon, AHostStartedDuringAPairingInItsOwnProcessWaitsThenConnects) {
  auto serviceOptions = quickService();
  serviceOptions.autoApproveAfter.reset();
  Harness h(serviceOptions);
  Terminal pairing(h.home, "pair");
  HostOptions options;
  options.browser = false;
  // The command keeps a reference to its context while it runs.
  const auto context = pairing.context(h.runner.executor());
  auto paired = inBackground(h.runner, pairCommand(context, h.paths, options, h.service.origin()));
  ASSERT_TRUE(h.service.waitUntil(scaled(10s), [&] { return !h.service.pairings().empty(); }));

  const LinkTimings quick{100ms, 400ms, 10ms};
  Terminal status(h.home, "status");
  EXPECT_EQ(h.runner.run(statusCommand(status.context(h.runner.executor()), h.paths, false, quick)),
            0);
  EXPECT_EQ(status.out(), "Host:     not running\nPaired:   no\n");
  EXPECT_EQ(status.err(), "");
  for (const bool pair : {true, false}) {
    Terminal second(h.home, pair ? "second-pair" : "second-unpair");
    const auto other = second.context(h.runner.executor());
    EXPECT_EQ(h.runner.run(pair ? pairCommand(other, h.paths, options, h.service.origin(), quick)
                                : unpairCommand(other, h.paths, quick)),
              1);
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(second.err(), std::string(foundation::HomeBusy().what()) + "\n");
  }
  EXPECT_EQ(h.service.pairings().size(), 1u);

  auto started = inBackground(h.runner, Daemon::start(h.options()));
  ASSERT_TRUE(eventually([&] { return isReady(started) || h.count(waitingForCommand) == 1; }));
  ASSERT_TRUE(h.service.approve(h.service.pairings().at(0).userCode));
  EXPECT_EQ(paired.get(), 0) << pairing.err();
  h.daemon = started.get();
  EXPECT_EQ(h.count(waitingForCommand), 1);
  EXPECT_TRUE(eventually([&] { return h.online(); }));
  EXPECT_EQ(h.service.hosts().size(), 1u);
  EXPECT_EQ(h.count("Started"), 1);
}

// The file is the host's alone while it runs, but what it did not load (an
// outside writer, a file that became readable) is still never paired over.
TEST(Daemon, TheHostNeverPairsOverAPairingItDidNotLoad) {
  Harness h;
  h.start();
  const auto stored = h.savePaired();
  EXPECT_EQ(h.failureOf(h.daemon->pair(std::nullopt, std::nullopt)),
            "already_paired: This computer is already paired. Unpair it first.");
  EXPECT_EQ(h.kind(), "unpaired");
  EXPECT_EQ(h.service.count(Endpoint::pairStart), 0u);
  EXPECT_EQ(foundation::CredentialStore(h.paths.credentials).load(), stored);

  // Unpairing forgets it; a pairing then goes ahead.
  EXPECT_EQ(h.failureOf(h.daemon->unpair()), "");
  EXPECT_EQ(h.service.count(Endpoint::unpair), 1u);
  h.pairOnline();
}

// An unpairing at work in its own process holds the home: a host that
// starts meanwhile finds the key gone, never connects with it.
TEST(Daemon, AHostStartedDuringAnUnpairingInItsOwnProcessFindsTheKeyGone) {
  Harness h;
  h.savePaired();
  h.service.script(Endpoint::unpair, Scripted::delayed(1500ms));
  Terminal unpairing(h.home, "unpair");
  const auto context = unpairing.context(h.runner.executor());
  auto unpaired = inBackground(h.runner, unpairCommand(context, h.paths));
  ASSERT_TRUE(h.service.waitForCount(Endpoint::unpair, 1, scaled(5s)));

  auto started = inBackground(h.runner, Daemon::start(h.options()));
  ASSERT_TRUE(eventually([&] { return isReady(started) || h.count(waitingForCommand) == 1; }));
  EXPECT_EQ(unpaired.get(), 0) << unpairing.err();
  EXPECT_EQ(unpairing.out(), "Unpaired. This computer's key is gone.\n");
  h.daemon = started.get();
  EXPECT_EQ(h.count(waitingForCommand), 1);
  EXPECT_EQ(h.daemon->state(), DaemonState::unpaired(core::UnpairedWhy::new_)) << h.kind();
  EXPECT_EQ(h.controllers(), 0u);
}

TEST(Daemon, APairingInTheCommandsOwnProcessNamesAWrongClock) {
  struct Case {
    const char* name;
    std::chrono::minutes serviceAhead;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"behind", 10min,
       "Pairing failed: invalid_assertion\nThis computer's clock is 10 min behind.\n"},
      {"ahead", -11min,
       "The code expired or was turned down. Run pair again.\nThis computer's clock is 11 min "
       "ahead.\n"},
  };
  for (const auto& c : cases) {
    auto serviceOptions = quickService();
    serviceOptions.now = [set = c.serviceAhead] { return std::chrono::system_clock::now() + set; };
    Harness h(serviceOptions);
    Terminal pairing(h.home, "pair");
    HostOptions options;
    options.browser = false;
    EXPECT_EQ(h.runner.run(pairCommand(pairing.context(h.runner.executor()), h.paths, options,
                                       h.service.origin())),
              1)
        << c.name;
    EXPECT_EQ(pairing.err(), c.err) << c.name;
  }
}

// An assertion refused for this computer's clock leaves the host known to
// the service: the unpairing says so instead of passing over it in silence.
TEST(Daemon, AnUnpairingInTheCommandsOwnProcessNamesAWrongClock) {
  struct Case {
    const char* name;
    std::chrono::minutes serviceAhead;
    bool revoked;
    std::string err;
  };
  const std::string untold = "Kelvane could not be told. Remove this computer on the site too.\n";
  const std::vector<Case> cases = {
      {"behind", 10min, false, untold + "This computer's clock is 10 min behind.\n"},
      {"ahead", -11min, false, untold + "This computer's clock is 11 min ahead.\n"},
      {"right clock, host already removed", 0min, true, ""},
  };
  for (const auto& c : cases) {
    auto serviceOptions = quickService();
    serviceOptions.now = [set = c.serviceAhead] { return std::chrono::system_clock::now() + set; };
    Harness h(serviceOptions);
    h.savePaired();
    const std::string hostId = h.service.hosts().at(0).hostId;
    if (c.revoked) {
      ASSERT_TRUE(h.service.revoke(hostId)) << c.name;
    }
    Terminal unpairing(h.home, "unpair");
    EXPECT_EQ(h.runner.run(unpairCommand(unpairing.context(h.runner.executor()), h.paths)), 0)
        << c.name;
    EXPECT_EQ(unpairing.out(), "Unpaired. This computer's key is gone.\n") << c.name;
    EXPECT_EQ(unpairing.err(), c.err) << c.name;
    EXPECT_FALSE(foundation::testing::exists(h.paths.credentials)) << c.name;
    EXPECT_EQ(h.service.hosts().at(0).removed, c.revoked) << c.name;
  }
}

// A credential file that exists but cannot be read may hold a pairing: no
// pairing replaces it, in a command's own process or in the host, and the
// doctor says what is wrong with it.
TEST(Daemon, NoPairingReplacesACredentialFileThatCannotBeRead) {
  Harness h;
  std::filesystem::create_directories(h.paths.home);
  // A socket in the file's place exists and cannot be opened, as a file of
  // root's cannot for its user; tests run as root, who reads any file.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(h.paths.credentials.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, h.paths.credentials.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  const std::string reason = "Could not read " + h.paths.credentials + ": " + std::strerror(ENXIO);
  auto untouched = [&] {
    struct stat info {};
    return ::lstat(h.paths.credentials.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
  };

  Terminal pairing(h.home, "pair");
  HostOptions options;
  options.browser = false;
  EXPECT_EQ(h.runner.run(pairCommand(pairing.context(h.runner.executor()), h.paths, options,
                                     h.service.origin())),
            1);
  EXPECT_EQ(pairing.err(), "Pairing failed: " + reason + "\n");
  EXPECT_EQ(h.service.count(Endpoint::pairStart), 0u);
  EXPECT_TRUE(untouched());

  const auto paired = doctorCheck(h, "paired");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->level, Check::Level::fail);
  EXPECT_EQ(paired->detail, "The credential file is unreadable (" + reason + ")");
  EXPECT_EQ(paired->fix,
            "Make the file yours again (a run with sudo can leave it owned by root), or "
            "disconnect in the Kelvane menu (or run `Kelvane host unpair`), then connect again.");

  h.start();
  EXPECT_EQ(h.kind(), "unpaired");
  EXPECT_EQ(h.failureOf(h.daemon->pair(std::nullopt, std::string("Desk"))),
            "unavailable: Pairing failed: " + reason);
  EXPECT_EQ(h.kind(), "unpaired");
  EXPECT_EQ(h.service.count(Endpoint::pairStart), 0u);
  EXPECT_TRUE(untouched());
}

}  // namespace
}  // namespace kelvane::host::daemon
