/*
 * Test doubles for the daemon's Studio and controller dependencies, each driven by plain setters
 * that a test calls. ScriptedStudio lists a settable number of editors, can report one user for
 * every editor, and can delay or throw on each listing. RecordingController answers every tunnel
 * request with success, serves a stored work list and counts its work and stop calls.
 * FakeStudioWiring hands the same shared ScriptedStudio to every caller, answers install checks
 * from flags the test flips, and counts closes and view lookups. Because the test and the daemon
 * hold the same ScriptedStudio, a change made through set, fail or delay shows up in the next
 * listing.
 */
#pragma once

// Test doubles for the daemon's seams: a scripted Studio, a recording
// controller and the wiring that hands them out.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/daemon/daemon_wiring.h"

namespace kelvane::host::daemon::testing {

// Open editors as a number, with the Roblox user each one reports, a
// listing delay and scripted failures.
class ScriptedStudio final : public studio::StudioPort {
 public:
  // Also clears any failure scripted by fail(), so calling set again is how a test brings Studio
  // back.
  void set(int open, std::optional<std::string> userId = std::nullopt) {
    std::lock_guard lock(mutex_);
    open_ = open;
    userId_ = std::move(userId);
    fails_ = false;
  }
  void fail() {
    std::lock_guard lock(mutex_);
    fails_ = true;
  }
  // Stays in force until replaced, zero included, and slows only studios(), not identify().
  void delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    delay_ = d;
  }
  int listings() const { return listings_.load(); }

  // The listing is counted before any wait or throw, so listings() includes calls that are still
  // paused or that failed.
  boost::asio::awaitable<std::vector<studio::OpenStudio>> studios() override {
    ++listings_;
    int open = 0;
    bool fails = false;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      open = open_;
      fails = fails_;
      delay = delay_;
    }
    if (delay.count() > 0) {
      // The timer runs on the coroutine's own executor, so the delay holds up only this listing.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (fails) {
      throw studio::StudioMcpError(studio::StudioMcpError::Kind::unavailable, "Studio is gone.");
    }
    std::vector<studio::OpenStudio> list;
    // For example, set(2) yields "editor-0" and "editor-1", and the remaining OpenStudio fields
    // are left empty.
    for (int i = 0; i < open; ++i) list.push_back({"editor-" + std::to_string(i), {}, {}, {}});
    co_return list;
  }

  // The editor id is ignored: every editor reports the same user, or none when set was called
  // without one.
  boost::asio::awaitable<std::optional<studio::StudioIdentity>> identify(std::string) override {
    std::optional<std::string> userId;
    {
      std::lock_guard lock(mutex_);
      userId = userId_;
    }
    if (!userId) co_return std::nullopt;
    co_return studio::StudioIdentity{*userId, "1", "1", "1", "User", {}};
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
  boost::asio::awaitable<int> closeLaunch(studio::StudioLaunch) override { co_return 0; }

 private:
  mutable std::mutex mutex_;
  int open_ = 0;
  std::optional<std::string> userId_;
  bool fails_ = false;
  std::chrono::milliseconds delay_{0};
  // Atomic and outside the mutex, so listings() can be read without taking the lock.
  std::atomic<int> listings_{0};
};

// A controller that answers every request, reports a settable work list and
// keeps the settings it was built with.
class RecordingController final : public RunningHandler {
 public:
  explicit RecordingController(ControllerSettings settings) : settings_(std::move(settings)) {}

  const ControllerSettings& settings() const { return settings_; }
  int workCalls() const { return workCalls_.load(); }
  int stops() const { return stops_.load(); }
  // The lock is released before onWork runs, so the callback does not run while mutex_ is held and
  // can call back into this object.
  void setWork(std::vector<core::StudioWork> work) {
    {
      std::lock_guard lock(mutex_);
      work_ = std::move(work);
    }
    if (settings_.onWork) settings_.onWork();
  }

  // Answers 200 with {"ok": true} whatever the request was.
  boost::asio::awaitable<service::TunnelResponse> handle(service::TunnelRequest) override {
    co_return service::TunnelResponse::json(200, core::JSON{{"ok", true}});
  }
  boost::asio::awaitable<std::vector<service::StudioHostCapability>> capabilities() override {
    co_return std::vector<service::StudioHostCapability>{};
  }
  boost::asio::awaitable<void> allowInputs(std::vector<std::string>) override { co_return; }
  // Only counted: nothing here stops anything, and work() is unaffected.
  boost::asio::awaitable<void> stopAll() override {
    ++stops_;
    co_return;
  }
  boost::asio::awaitable<service::BusyEditors> busyEditors() override {
    co_return service::BusyEditors{};
  }
  // While held, a status being computed waits here, so changes that arrive
  // meanwhile can only pile up behind it.
  void holdWork(bool hold) { holdWork_ = hold; }
  // Counted on entry, before any hold, so workCalls() already includes a call that is still
  // waiting.
  boost::asio::awaitable<std::vector<core::StudioWork>> work() override {
    ++workCalls_;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    // Polls every 2 ms on one timer until the test releases the hold; holdWork_ is atomic because
    // the test sets it from another thread.
    while (holdWork_.load()) {
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    // Returns a copy of the list taken under the lock, so a setWork that arrives later does not
    // change a result already returned.
    std::lock_guard lock(mutex_);
    co_return work_;
  }

 private:
  ControllerSettings settings_;
  std::mutex mutex_;
  std::vector<core::StudioWork> work_;
  std::atomic<int> workCalls_{0};
  std::atomic<int> stops_{0};
  std::atomic<bool> holdWork_{false};
};

// What is installed, as a test sets it; the built-in Studio port is the
// scripted one, and the MCP client's close is counted.
class FakeStudioWiring final : public StudioWiring {
 public:
  // Every makeStudio call returns this same instance and ignores the version and the log.
  explicit FakeStudioWiring(std::shared_ptr<ScriptedStudio> studio) : studio_(std::move(studio)) {}

  // Read at each check, so a test can install or remove things between calls.
  std::atomic<bool> mcp{true};
  std::atomic<bool> app{true};
  std::atomic<bool> settingOff{false};
  std::atomic<int> studioCloses{0};
  std::atomic<int> viewLookups{0};
  // What locateView finds, and the temporary folder makeView was handed.
  std::optional<std::string> viewCommand;
  std::optional<std::string> viewFolder;

  std::shared_ptr<studio::StudioPort> makeStudio(std::string,
                                                 std::shared_ptr<foundation::HostLog>) override {
    return studio_;
  }
  boost::asio::awaitable<void> closeStudio() override {
    ++studioCloses;
    co_return;
  }
  std::optional<std::string> locateView() override {
    ++viewLookups;
    return viewCommand;
  }
  // Records the folder and returns no port, so no view is ever created.
  std::shared_ptr<studio::ViewPort> makeView(std::string, std::string temporaryFolder) override {
    viewFolder = std::move(temporaryFolder);
    return nullptr;
  }
  boost::asio::awaitable<void> shutdownView() override { co_return; }
  std::shared_ptr<studio::SignInPort> makeSignIn(std::string) override { return nullptr; }
  bool mcpCommandExists() override { return mcp; }
  bool studioAppExists() override { return app; }
  // The user id is ignored; one flag answers for every user.
  bool mcpSettingOff(const std::string&) override { return settingOff; }
  std::string computerName() override { return "Test Mac"; }

 private:
  std::shared_ptr<ScriptedStudio> studio_;
};

}  // namespace kelvane::host::daemon::testing
