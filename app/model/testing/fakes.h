/*
 * Fakes of the model's ports that record what they are asked and can be told to fail.
 * VirtualScheduler keeps scheduled work in a list with due times and runs it only when a test
 * calls advance() or runReady(). FakeClients builds FakeConnections that keep the model's event
 * callback, so a test can deliver() events and answer requests by hand. Switches such as
 * registerFails, failure and settingsLocked make a port throw core::Error or ignore a change.
 */
#pragma once

// Fakes of the app's ports for tests: a virtual-time main thread, a scripted
// control client, and recording stand-ins for the desktop.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/ports.h"
#include "app/model/updater.h"
#include "core/error.h"

namespace kelvane::app::model::testing {

// The main thread on virtual time: nothing runs until the test advances it.
class VirtualScheduler final : public MainScheduler {
 public:
  // One piece of scheduled work; cancel() only marks it, and advance() drops marked units without
  // running them.
  struct Unit final : Scheduled {
    std::chrono::milliseconds due{0};
    // Breaks ties between equal due times, so work due together runs in the order it was
    // scheduled.
    std::uint64_t order = 0;
    std::function<void()> work;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };

  void post(std::function<void()> work) override { after(std::chrono::milliseconds(0), work); }
  std::shared_ptr<Scheduled> after(std::chrono::milliseconds delay,
                                   std::function<void()> work) override {
    auto unit = std::make_shared<Unit>();
    // Due times are absolute on the virtual clock; for example, after(50ms) called at 20ms is due
    // at 70ms.
    unit->due = now_ + delay;
    unit->order = next_++;
    unit->work = std::move(work);
    units_.push_back(unit);
    return unit;
  }

  // Runs everything due within `span`, in time order, moving the clock.
  void advance(std::chrono::milliseconds span) {
    const auto end = now_ + span;
    // Each pass takes the earliest unit, so work scheduled while running is seen on the next pass
    // and runs in this same call if it is due by `end`. The guard caps a call at 100000 units, so
    // work that keeps rescheduling itself cannot loop forever.
    for (int guard = 0; guard < 100000; ++guard) {
      auto next = std::min_element(units_.begin(), units_.end(), [](const auto& a, const auto& b) {
        return a->due != b->due ? a->due < b->due : a->order < b->order;
      });
      if (next == units_.end() || (*next)->due > end) break;
      auto unit = *next;
      // The unit leaves the list before it runs, so its work can schedule or cancel others without
      // disturbing the search.
      units_.erase(next);
      // The clock steps to each unit's due time and never goes back. For example, with units due
      // at 10ms and 50ms, advance(20ms) from 0 runs the first at 10ms, keeps the second, and ends
      // at 20ms.
      now_ = std::max(now_, unit->due);
      if (!unit->cancelled) unit->work();
    }
    now_ = end;
  }
  // Runs everything due at the present time without moving the clock, including zero-delay work
  // posted while it runs.
  void runReady() { advance(std::chrono::milliseconds(0)); }

  // Delays of the units still waiting, not cancelled, from now.
  std::vector<std::chrono::milliseconds> pendingDelays() const {
    std::vector<std::chrono::milliseconds> out;
    for (const auto& unit : units_) {
      // The delays come out in scheduling order, not time order; a unit due at 70ms, seen at 20ms,
      // reports 50ms.
      if (!unit->cancelled) out.push_back(unit->due - now_);
    }
    return out;
  }
  std::chrono::milliseconds now() const { return now_; }

 private:
  std::chrono::milliseconds now_{0};
  std::uint64_t next_ = 0;
  std::vector<std::shared_ptr<Unit>> units_;
};

// A control connection the test drives by hand.
class FakeConnection final : public ControlConnection {
 public:
  // One call the model made; `done` is kept so the test can answer it later, in any order.
  struct Request {
    std::string op;
    core::ControlFields fields;
    Done done;
  };

  std::function<void(core::ControlClient::Event)> onEvent;
  bool started = false;
  bool closed = false;
  std::vector<Request> requests;

  void start() override { started = true; }
  void close() override { closed = true; }
  void request(std::string op, core::ControlFields fields, Done done) override {
    requests.push_back({std::move(op), std::move(fields), std::move(done)});
  }

  // Calls the model's callback directly; that callback is set in FakeClients::make, so only
  // connections made there can deliver.
  void deliver(core::ControlClient::Event event) { onEvent(std::move(event)); }
};

class FakeClients final : public ControlClientFactory {
 public:
  std::vector<std::shared_ptr<FakeConnection>> made;
  std::string socketPath;
  std::string tokenPath;

  // Each call records the paths it was given, replacing the previous ones, and keeps the new
  // connection in `made`.
  std::shared_ptr<ControlConnection> make(
      std::string socket, std::string token,
      std::function<void(core::ControlClient::Event)> onEvent) override {
    socketPath = std::move(socket);
    tokenPath = std::move(token);
    auto connection = std::make_shared<FakeConnection>();
    connection->onEvent = std::move(onEvent);
    made.push_back(connection);
    return connection;
  }
  // `made` must not be empty.
  FakeConnection& last() { return *made.back(); }
};

class FakeAgent final : public HostAgent {
 public:
  Status current = Status::notRegistered;
  // What a registration leaves behind, and whether it throws.
  Status afterRegister = Status::enabled;
  bool registerFails = false;
  int registrations = 0;
  bool turnOnFails = false;
  int turnOns = 0;
  std::vector<std::string> commands;  // "kickstart", "restart"

  Status status() override { return current; }
  // The status changes before the throw, so a failing registration still leaves `afterRegister`
  // behind; the count rises either way.
  void registerAgent() override {
    ++registrations;
    current = afterRegister;
    if (registerFails) throw core::Error("register_failed", "The host could not be registered.");
  }
  // Unlike registration, a failing turn-on throws before it changes the status.
  void turnOn() override {
    ++turnOns;
    if (turnOnFails) throw core::Error("turn_on_failed", "The host could not be turned on.");
    current = Status::enabled;
  }
  void kickstart() override { commands.push_back("kickstart"); }
  void restart() override { commands.push_back("restart"); }
};

class FakeLoginItem final : public LoginItem {
 public:
  bool on = false;
  std::optional<std::string> failure;

  bool enabled() override { return on; }
  // With `failure` set, the call throws and the stored value stays as it was.
  void setEnabled(bool value) override {
    if (failure) throw core::Error("login_item", *failure);
    on = value;
  }
};

class MemoryDefaults final : public Defaults {
 public:
  // std::less<> lets lookups take a string_view without building a string. Strings and booleans
  // are separate maps, so one key can hold both; a key never set gives nullopt.
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, bool, std::less<>> booleans;

  std::optional<std::string> string(std::string_view key) override {
    auto found = strings.find(key);
    return found == strings.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  std::optional<bool> boolean(std::string_view key) override {
    auto found = booleans.find(key);
    return found == booleans.end() ? std::nullopt : std::optional<bool>(found->second);
  }
  void setString(std::string_view key, std::string_view value) override {
    strings[std::string(key)] = std::string(value);
  }
  void setBoolean(std::string_view key, bool value) override { booleans[std::string(key)] = value; }
};

class FakeNotifier final : public Notifier {
 public:
  struct Posted {
    std::string identifier;
    std::string title;
    std::string body;
  };
  bool grant = true;
  std::optional<std::string> failure;
  std::vector<Authorization> authorizations;
  std::vector<Posted> posted;

  // Records each request and answers with `grant`, whatever the kind.
  bool authorize(Authorization kind) override {
    authorizations.push_back(kind);
    return grant;
  }
  // With `failure` set, the call throws before recording, so `posted` holds only notifications
  // that went through.
  void add(std::string_view identifier, std::string_view title, std::string_view body) override {
    if (failure) throw core::Error("notification", *failure);
    posted.push_back({std::string(identifier), std::string(title), std::string(body)});
  }
};

class FakeOpener final : public Opener {
 public:
  std::map<std::string, std::string, std::less<>> applications;  // identifier -> location
  std::vector<std::string> opened;                               // what happened, in order

  // Each action becomes one line of text; for example, openFileWith("A", "f") records "open f with
  // A".
  void openWebPage(const std::string& address) override { opened.push_back("web " + address); }
  // Only applications a test put in `applications` are found; any other identifier gives nullopt.
  std::optional<std::string> application(std::string_view identifier) override {
    auto found = applications.find(identifier);
    return found == applications.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  void launch(const std::string& app) override { opened.push_back("launch " + app); }
  void openFileWith(const std::string& app, const std::string& file) override {
    opened.push_back("open " + file + " with " + app);
  }
  void reveal(const std::string& file) override { opened.push_back("reveal " + file); }
};

class FakeClipboard final : public Clipboard {
 public:
  std::optional<std::string> text;
  void setText(std::string_view value) override { text = std::string(value); }
};

class FakePermissions final : public PermissionProbe {
 public:
  std::vector<core::Permission> missing;
  std::vector<std::string> shown;  // "prompt 0", "settings <address>"

  // A permission counts as granted unless it is listed in `missing`.
  bool granted(core::Permission p) override {
    return std::find(missing.begin(), missing.end(), p) == missing.end();
  }
  void prompt(core::Permission p) override {
    shown.push_back("prompt " + std::to_string(static_cast<int>(p)));
  }
  void showSettings(std::string_view address) override {
    shown.push_back("settings " + std::string(address));
  }
};

class CapturingLog final : public Log {
 public:
  std::vector<std::pair<Level, std::string>> entries;
  void write(Level level, std::string_view text) override {
    entries.emplace_back(level, std::string(text));
  }
  // Matches the whole text exactly, at any level.
  bool has(std::string_view text) const {
    return std::any_of(entries.begin(), entries.end(),
                       [text](const auto& entry) { return entry.second == text; });
  }
};

class FakeUpdateComponent final : public UpdateComponent {
 public:
  UpdateDelegate* delegate = nullptr;
  std::function<void(bool)> onCanCheck;
  bool canCheckNow = true;
  std::optional<std::chrono::system_clock::time_point> checkedAt;
  bool automaticChecks = true;
  bool automaticInstalls = false;
  // Refuses changes to its settings, as a component whose store fails.
  bool settingsLocked = false;
  int backgroundChecks = 0;
  int userChecks = 0;

  // Keeps the delegate and the callback for the test, and reports canCheckNow at once, as the
  // interface's start() requires.
  void start(UpdateDelegate& d, std::function<void(bool)> callback) override {
    delegate = &d;
    onCanCheck = std::move(callback);
    onCanCheck(canCheckNow);
  }
  std::optional<std::chrono::system_clock::time_point> lastChecked() override { return checkedAt; }
  bool checksAutomatically() override { return automaticChecks; }
  void setChecksAutomatically(bool on) override {
    // A locked component drops the change silently, so the Updater's mirrored setting stays the
    // same.
    if (!settingsLocked) automaticChecks = on;
  }
  bool installsAutomatically() override { return automaticInstalls; }
  void setInstallsAutomatically(bool on) override {
    if (!settingsLocked) automaticInstalls = on;
  }
  void checkInBackground() override { ++backgroundChecks; }
  void checkForUpdates() override { ++userChecks; }
};

class FakeActivation final : public ActivationPolicy {
 public:
  std::vector<std::string> changes;
  void setRegular() override { changes.push_back("regular"); }
  void setAccessory() override { changes.push_back("accessory"); }
};

class FakeWake final : public WakeSource {
 public:
  std::vector<std::function<void()>> callbacks;
  void onWake(std::function<void()> callback) override { callbacks.push_back(std::move(callback)); }
  // Calls every registered callback in order. Callbacks stay registered, so each wake reaches all
  // of them again.
  void wake() {
    for (auto& callback : callbacks) callback();
  }
};

}  // namespace kelvane::app::model::testing
