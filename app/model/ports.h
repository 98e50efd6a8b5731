#pragma once

// The tray app's seams to the desktop. The model runs on one main thread and
// reaches the system only through these, so every decision can be tested on
// virtual time with fakes.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/control_client.h"
#include "core/control_protocol.h"
#include "core/live_view_step.h"

namespace kelvane::app::model {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A scheduled unit of work that can still be called off.
class Scheduled {
 public:
  virtual ~Scheduled() = default;
  // Calling off a unit that already ran, or twice, does nothing.
  virtual void cancel() = 0;
};

// The main thread's queue. Units posted or due run one at a time on the main
// thread, in the order they were posted or fell due.
class MainScheduler {
 public:
  virtual ~MainScheduler() = default;
  // Safe to call from any thread.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the main thread once `delay` has passed on a monotonic clock.
  virtual std::shared_ptr<Scheduled> after(std::chrono::milliseconds delay,
                                           std::function<void()> work) = 0;
};

// One connection to the host's control socket.
class ControlConnection {
 public:
  virtual ~ControlConnection() = default;
  using Done = std::function<void(std::exception_ptr)>;  // null on success

  virtual void start() = 0;
  virtual void close() = 0;
  // Sends one request; `done` runs once, on any thread, with the failure or
  // null. A failure is core::ControlClient::Failure when the client made it.
  virtual void request(std::string op, core::ControlFields fields, Done done) = 0;
};

class ControlClientFactory {
 public:
  virtual ~ControlClientFactory() = default;
  // `onEvent` may be called on any thread but never on the main thread.
  virtual std::shared_ptr<ControlConnection> make(
      std::string socketPath, std::string tokenPath,
      std::function<void(core::ControlClient::Event)> onEvent) = 0;
};

// The system's record of the background host service.
class HostAgent {
 public:
  enum class Status { notRegistered, enabled, requiresApproval, notFound };

  virtual ~HostAgent() = default;
  virtual Status status() = 0;
  // Registers the service for this copy of the app. Only a service that was
  // never registered is enabled here: one the user turned off stays off.
  // Throws core::Error when the registration fails.
  virtual void registerAgent() = 0;
  // The user's own choice to turn the service on: enables it, also one they
  // had turned off. Throws core::Error with a sentence for people.
  virtual void turnOn() = 0;
  // Starts the host now; not awaited, failures ignored.
  virtual void kickstart() = 0;
  // Stops and starts the host; not awaited, failures ignored.
  virtual void restart() = 0;
};

// The app's own entry among the programs started at login.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool enabled() = 0;
  // Throws core::Error with a sentence for people when it cannot be changed.
  virtual void setEnabled(bool on) = 0;
};

// The user's settings that outlive the app.
class Defaults {
 public:
  virtual ~Defaults() = default;
  virtual std::optional<std::string> string(std::string_view key) = 0;
  virtual std::optional<bool> boolean(std::string_view key) = 0;
  virtual void setString(std::string_view key, std::string_view value) = 0;
  virtual void setBoolean(std::string_view key, bool value) = 0;
};

// Local notifications. The calls may throw core::Error; callers log it.
class Notifier {
 public:
  enum class Authorization { alertAndSound, alertAndProvisional };

  virtual ~Notifier() = default;
  virtual bool authorize(Authorization kind) = 0;
  // A later notification with the same identifier replaces the earlier one.
  virtual void add(std::string_view identifier, std::string_view title, std::string_view body) = 0;
};

// The desktop's way of opening things. None of it reports failures.
class Opener {
 public:
  virtual ~Opener() = default;
  // A web page in the default browser. Callers pass only core::isWebLink addresses.
  virtual void openWebPage(const std::string& address) = 0;
  // The application known by that identifier, if installed.
  virtual std::optional<std::string> application(std::string_view identifier) = 0;
  virtual void launch(const std::string& application) = 0;
  virtual void openFileWith(const std::string& application, const std::string& file) = 0;
  // Shows the file selected in the file manager.
  virtual void reveal(const std::string& file) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces whatever the clipboard held with plain text.
  virtual void setText(std::string_view text) = 0;
};

// The privacy permissions live view needs.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  // Tests without showing anything.
  virtual bool granted(core::Permission permission) = 0;
  // Shows the system's own prompt.
  virtual void prompt(core::Permission permission) = 0;
  // Opens the system settings page at that address.
  virtual void showSettings(std::string_view address) = 0;
};

class Log {
 public:
  enum class Level { debug, info, error };
  virtual ~Log() = default;
  virtual void write(Level level, std::string_view text) = 0;
  void info(std::string_view text) { write(Level::info, text); }
  void error(std::string_view text) { write(Level::error, text); }
};

// What the installed bundle says about itself.
struct BundleInfo {
  std::string location = {};                               // the bundle folder
  std::optional<std::string> identifier = std::nullopt;    // "app.kelvane.mac"
  std::optional<std::string> shortVersion = std::nullopt;  // "1.2.0"
  std::optional<std::string> build = std::nullopt;         // "120"
  std::optional<std::string> updateFeed = std::nullopt;    // address of the update feed
  std::optional<std::string> updateKey = std::nullopt;     // base64 Ed25519 public key
};

}  // namespace kelvane::app::model
