#pragma once

// The desktop's notification service, opener, clipboard, sleep signal and
// log, behind the model's ports.

#include <gio/gio.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/model/ports.h"
#include "app/model/updater.h"
#include "core/host_paths.h"

typedef struct _NotifyNotification NotifyNotification;

namespace kelvane::app::linux {

// Notifications through the desktop's notification service. There is no
// permission to ask for, so authorize only checks that the service is set up.
// A notification posted under an identifier already shown replaces it.
class LibnotifyNotifier final : public model::Notifier {
 public:
  // Remembers this many identifiers; older ones are simply forgotten.
  explicit LibnotifyNotifier(std::size_t remembered = 32);
  ~LibnotifyNotifier() override;
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  bool authorize(Authorization kind) override;
  void add(std::string_view identifier, std::string_view title, std::string_view body) override;

 private:
  std::size_t remembered_;
  std::deque<std::pair<std::string, NotifyNotification*>> shown_;
};

// Opens pages, files and programs through GIO. Programs start from an
// argument vector, never a shell.
class GioOpener final : public model::Opener {
 public:
  GioOpener(core::Environment environment, std::string home);

  // Only http and https addresses with a host; anything else could start a
  // local program.
  void openWebPage(const std::string& address) override;
  // "com.Roblox.RobloxStudio": the Studio application under /Applications or
  // ~/Applications; "com.apple.Console": the desktop's viewer of plain text.
  std::optional<std::string> application(std::string_view identifier) override;
  void launch(const std::string& application) override;
  void openFileWith(const std::string& application, const std::string& file) override;
  // Asks the file manager to show the file, else opens its folder.
  void reveal(const std::string& file) override;
  // Opens a local folder in the file manager.
  void openFolder(const std::string& folder);

 private:
  core::Environment environment_;
  std::string home_;
};

// The CLIPBOARD selection, handed to the clipboard manager so the code stays
// after the app quits. Needs GTK to be initialised.
class SelectionClipboard final : public model::Clipboard {
 public:
  void setText(std::string_view text) override;
};

// The desktop has no privacy permissions for screen capture or window
// access: everything is granted and nothing is ever asked.
class GrantedPermissions final : public model::PermissionProbe {
 public:
  bool granted(core::Permission) override { return true; }
  void prompt(core::Permission) override {}
  void showSettings(std::string_view) override {}
};

// The tray app has no task-bar presence to switch.
class TrayActivationPolicy final : public model::ActivationPolicy {
 public:
  void setRegular() override {}
  void setAccessory() override {}
};

// Wakes from logind's PrepareForSleep(false) on the system bus, delivered on
// the main context of the thread that made it.
class LogindWake final : public model::WakeSource {
 public:
  // Without a connection the system bus is used; no bus means no wakes.
  explicit LogindWake(GDBusConnection* bus = nullptr);
  ~LogindWake() override;
  LogindWake(const LogindWake&) = delete;
  LogindWake& operator=(const LogindWake&) = delete;

  void onWake(std::function<void()> callback) override;

 private:
  static void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self);

  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::vector<std::function<void()>> callbacks_;
};

// Keeps the app's desktop entry under <dataHome>/applications naming this
// executable and icon, and the entry the desktop's handler of "kelvane:"
// links; both are rewritten when they say otherwise (the bundle moved, or
// another program took the links). Answers whether anything was written.
// Throws core::Error.
bool registerAppEntry(const std::string& dataHome, const std::string& executable,
                      const std::string& icon);

// The app's entries in the system journal, subsystem "app.kelvane.mac".
std::unique_ptr<model::Log> makeJournalLog(std::string category);

}  // namespace kelvane::app::linux
