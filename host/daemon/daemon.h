#pragma once

// The host daemon: the one owner of the published pairing state. It serves
// the local control socket, runs pairings, keeps one running host (a host
// loop with its controller) while paired, reads Studio, and broadcasts the
// status to watching clients. An actor: its state is touched only on its
// strand; every public method hops there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/daemon_state.h"
#include "core/daemon_status.h"
#include "core/host_paths.h"
#include "host/daemon/daemon_wiring.h"
#include "host/daemon/task_handle.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/control_server.h"
#include "host/foundation/credential_store.h"
#include "host/foundation/home_lock.h"
#include "host/foundation/host_log.h"
#include "host/foundation/http_session.h"
#include "host/foundation/wall_clock.h"
#include "host/service/host_loop.h"
#include "host/service/pairing.h"
#include "host/service/service_clock.h"
#include "host/service/studio_report.h"

namespace kelvane::host::daemon {

// The daemon's time limits and periods; tests shorten them.
struct DaemonTimings {
  // Between two readings of the Studio watch.
  foundation::BootClock::duration studioWatch = std::chrono::seconds(3);
  // Limit of the listing of open Studios in one reading.
  foundation::BootClock::duration studioListing = std::chrono::seconds(3);
  // How long a reading is reused: without and with a Studio window open.
  foundation::BootClock::duration freshWhenClosed = std::chrono::seconds(2);
  foundation::BootClock::duration freshWhenOpen = std::chrono::seconds(10);
  // Handed to each controller: how long a launched Studio may take to be ready.
  std::int64_t readyTimeoutMs = 180000;
  // Between two tries to take the home's lock while a command holds it.
  foundation::BootClock::duration homeBusyRetry = std::chrono::milliseconds(500);
};

struct DaemonOptions {
  DaemonOptions(std::string version, core::HostPaths paths,
                std::shared_ptr<foundation::HostLog> log, std::string defaultServer);

  std::string version;
  core::HostPaths paths;
  std::shared_ptr<foundation::HostLog> log;
  // The service origin of a pairing that names none.
  std::string defaultServer;
  // Whether controllers may open Studio on the service's behalf.
  bool launch = true;
  // Whether start() serves the local control socket.
  bool control = true;
  // None: the built-in Studio port over the daemon's own MCP client.
  std::shared_ptr<studio::StudioPort> studio;
  // Not set: look the capture program up; set to null: no live view.
  std::optional<std::shared_ptr<studio::ViewPort>> view;
  // None: the built-in reader of Studio's logs.
  std::shared_ptr<studio::SignInPort> signIn;
  // Handed to the service client and the pairing; none: they make their own.
  std::shared_ptr<foundation::HttpSession> session;
  // Replaces the reading of Studio's MCP setting for a Roblox user id.
  std::function<bool(const std::string&)> mcpSettingOff;

  // What the daemon is joined to; the production wiring unless replaced.
  std::shared_ptr<StudioWiring> wiring;
  ControllerFactory makeController;
  // The host's own temporary folder: the capture program's recordings and
  // the staged inputs go there, and what an earlier host of the home left
  // in it is removed at start when the host made it (it holds
  // core::hostFolderMark). Unless set, core::hostTemporaryFolder of the
  // process environment and the home.
  std::optional<std::string> temporaryFolder;
  // Folder for the controller's staged inputs; "inputs" in the temporary
  // folder unless set.
  std::optional<std::string> inputsDir;
  DaemonTimings timings;
  foundation::WallClock now = foundation::systemWallClock();
  service::HostLoop::Options loop;
  service::PairOptions pairing;
  foundation::ControlServerOptions controlServer;
  // Serves the control socket for the daemon's handler with the home's lock
  // the daemon took; none: the control server on the paths' socket.
  std::function<boost::asio::awaitable<std::shared_ptr<foundation::ControlServer>>(
      std::shared_ptr<foundation::ControlHandler>, foundation::HomeLock)>
      serveControl;
  // Called once when start() finds a command pairing or unpairing in its
  // own process and waits for it to end.
  std::function<void()> onHomeBusy;
};

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // Takes the home's lock (when serving the control socket; while a command
  // pairs or unpairs in its own process it waits for it), reads the
  // credential file, builds the daemon, serves the control socket and
  // begins. Throws what taking the lock and serving the socket throw
  // (AlreadyRunning when another host holds the home or answers there);
  // nothing else is then started. Runs the daemon on a strand of the caller's executor, which
  // must be the pool's own executor, not a strand: the daemon's children
  // need an executor that runs them in parallel.
  static boost::asio::awaitable<std::shared_ptr<Daemon>> start(DaemonOptions options);

  // Returns once stop() has finished; at once when it has.
  boost::asio::awaitable<void> waitUntilStopped();
  // Stops everything and waits for it; returns at once when already stopped.
  // Finishes even when the caller is cancelled.
  boost::asio::awaitable<void> stop();
  // Starts stop() without waiting for it.
  boost::asio::awaitable<void> shutdown();
  // The published status.
  boost::asio::awaitable<core::DaemonStatus> status();
  // The current pairing state; safe from any thread.
  core::DaemonState state() const;

  // The control operations: one at a time, in the order they arrive.
  boost::asio::awaitable<void> pair(std::optional<std::string> server,
                                    std::optional<std::string> name);
  boost::asio::awaitable<void> cancelPair();
  boost::asio::awaitable<void> unpair();

  ~Daemon();

  struct Private;
  Daemon(Private, boost::asio::any_io_executor executor, DaemonOptions options,
         core::DaemonState state);

 private:
  struct Running {
    std::int64_t id = 0;
    std::shared_ptr<TaskHandle<service::HostState>> task;
    std::shared_ptr<RunningHandler> controller;
    std::shared_ptr<service::HostLoop> loop;
    std::string robloxUserId;
  };
  struct Reading {
    foundation::BootClock::time_point fresh;
    core::DaemonStatus::Studio value;
  };
  class HostStates;
  class Handler;
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  static boost::asio::awaitable<void> keepAlive(std::shared_ptr<Daemon> self,
                                                boost::asio::awaitable<void> op);
  static boost::asio::awaitable<void> stopDetached(std::shared_ptr<Daemon> self);
  boost::asio::awaitable<void> begin(std::optional<foundation::Credentials> credentials,
                                     std::shared_ptr<foundation::ControlServer> control);
  boost::asio::awaitable<void> stopOnStrand();
  boost::asio::awaitable<core::DaemonStatus> statusOnStrand();
  // The state as published: a wait's `until` as the wall clock stands now.
  core::DaemonState shownState() const;

  // Control operations and pairing.
  boost::asio::awaitable<void> serialized(boost::asio::awaitable<void> op);
  boost::asio::awaitable<void> beginPairing(std::optional<std::string> server,
                                            std::optional<std::string> name);
  boost::asio::awaitable<void> pairingTask(std::string origin, std::string name,
                                           std::shared_ptr<Bell> codeReady);
  boost::asio::awaitable<void> showCode(service::PairStartOutput start,
                                        std::shared_ptr<Bell> codeReady);
  boost::asio::awaitable<void> finishPairing(std::optional<service::PairOutcome> outcome,
                                             std::exception_ptr failure);
  boost::asio::awaitable<void> cancelPairing();
  boost::asio::awaitable<void> forgetPairing();
  boost::asio::awaitable<void> tellServiceAndForget();
  void apply(const core::DaemonEvent& event);
  void setState(core::DaemonState next);

  // The running host.
  void startHost(const foundation::Credentials& credentials);
  boost::asio::awaitable<void> stopHost();
  boost::asio::awaitable<void> forward(std::shared_ptr<HostStates> states, std::int64_t id,
                                       std::shared_ptr<TaskHandle<service::HostState>> task);
  boost::asio::awaitable<void> forwardOne(std::int64_t id, service::HostState state);
  boost::asio::awaitable<void> hostEnded(std::int64_t id, service::HostState state);
  boost::asio::awaitable<void> hostSaidHello(std::int64_t id, service::HelloStudio studio,
                                             std::optional<core::HelloAccount> account);
  boost::asio::awaitable<service::StudioFacts> factsFor(std::optional<std::string> robloxUserId);
  static boost::asio::awaitable<service::StudioFacts> factsVia(std::weak_ptr<Daemon> daemon,
                                                               std::string robloxUserId);
  static boost::asio::awaitable<void> helloVia(std::weak_ptr<Daemon> daemon, std::int64_t id,
                                               service::HelloStudio studio,
                                               std::optional<core::HelloAccount> account);
  // The running host `id`, if it still runs, says hello for a change of
  // Studio; nothing waits for that hello.
  static boost::asio::awaitable<void> studioChangedVia(std::weak_ptr<Daemon> daemon,
                                                       std::int64_t id);
  boost::asio::awaitable<void> studioChangedOf(std::int64_t id);
  void sayStudioChangedOf(std::int64_t id);
  static boost::asio::awaitable<service::HostState> runLoop(std::shared_ptr<service::HostLoop> loop,
                                                            std::shared_ptr<HostStates> states);

  // Studio and publication.
  service::StudioFacts studioFacts(const std::optional<std::string>& robloxUserId);
  boost::asio::awaitable<core::DaemonStatus::Studio> studioStatus();
  // What a status shows of Studio, at once: the last reading, and a fresh one
  // started in the background when it is stale.
  core::DaemonStatus::Studio lastStudio();
  static core::DaemonStatus::Studio installedReading(const service::StudioFacts& facts);
  static boost::asio::awaitable<void> refreshVia(std::weak_ptr<Daemon> daemon);
  boost::asio::awaitable<void> refreshStudio();
  static boost::asio::awaitable<void> watchStudio(std::weak_ptr<Daemon> daemon,
                                                  foundation::BootClock::duration every);
  static boost::asio::awaitable<void> broadcaster(std::weak_ptr<Daemon> daemon,
                                                  std::shared_ptr<Bell> changes);
  boost::asio::awaitable<void> broadcastOnce();
  void publish();

  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  DaemonOptions options_;
  std::shared_ptr<foundation::HostLog> log_;
  foundation::CredentialStore store_;
  std::shared_ptr<studio::StudioPort> studio_;
  bool ownStudio_ = false;
  std::shared_ptr<studio::ViewPort> view_;
  bool ownView_ = false;
  std::shared_ptr<studio::SignInPort> signIn_;
  std::string name_;
  // What the service's answers tell of this computer's clock, for every
  // client of the service the daemon makes.
  std::shared_ptr<service::ServiceClock> clock_;

  core::DaemonState state_;
  std::optional<Running> host_;
  std::int64_t nextHost_ = 0;
  std::shared_ptr<TaskHandle<void>> pairing_;
  // The task of a running host being stopped, so a second stop waits for it too.
  std::shared_ptr<TaskHandle<service::HostState>> endingHost_;
  std::shared_ptr<foundation::ControlServer> control_;
  std::optional<std::string> lastServedAt_;
  // When the running host's wait for its next connection ends, on the boot
  // clock: the wall time it was published with goes wrong when the wall
  // clock is set meanwhile.
  std::optional<foundation::BootClock::time_point> hostResumesAt_;
  std::optional<Reading> studioReading_;
  std::optional<core::DaemonStatus::Studio> shownStudio_;
  // Readings of Studio's windows under way; a status starts none meanwhile.
  int readingStudio_ = 0;
  std::shared_ptr<TaskHandle<void>> studioWatch_;
  // The reading a status started because the last one was stale.
  std::shared_ptr<TaskHandle<void>> studioRefresh_;
  std::optional<service::HelloStudio> saidStudio_;
  std::optional<core::HelloAccount> account_;
  std::shared_ptr<TaskHandle<void>> tail_;
  std::shared_ptr<Bell> changed_;
  // Set when stop() begins: nothing new starts after it (a pairing that
  // succeeds during the stop starts no running host, a Studio refresh no
  // MCP server).
  bool stopping_ = false;
  bool stopped_ = false;
  // Closed once begin() holds the control server: a stop asked for over the
  // socket before then waits for it, so the socket is closed too.
  bool begun_ = false;
  std::shared_ptr<Bell> begunBell_;
  std::shared_ptr<Bell> stoppedBell_;

  // The state as other threads read it.
  mutable std::mutex published_;
  core::DaemonState publishedState_;
};

}  // namespace kelvane::host::daemon
