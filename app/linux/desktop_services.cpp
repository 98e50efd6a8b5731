/*
 * Adapts desktop services to the model's ports: notifications through libnotify, opening pages,
 * files and programs through GIO and the session bus, the GTK clipboard, wake-ups from logind's
 * sleep signal on the system bus, and log entries through the host's system log. registerAppEntry
 * keeps the app's desktop entry file in step with the running executable and makes that entry the
 * handler of "kelvane" links. The helpers at the top take ownership of what GLib hands back
 * (errors, URI strings) and free it, so callers deal only in std::string.
 */
#include "app/linux/desktop_services.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include "app/linux/command_runner.h"
#include "app/linux/desktop_files.h"
#include "core/error.h"
#include "core/web_link.h"
#include "host/foundation/system_log.h"

namespace kelvane::app::linux {

namespace {

// Identifiers recognised by application(); studioExecutable is the program's path inside the
// application folder that application() returns, and launch() appends it again.
constexpr std::string_view studioIdentifier = "com.Roblox.RobloxStudio";
constexpr std::string_view logViewerIdentifier = "com.apple.Console";
constexpr std::string_view studioExecutable = "Contents/MacOS/RobloxStudio";

// Takes ownership of the GError and frees it; a null error yields "unknown error".
std::string takeMessage(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

void openUri(const std::string& uri) {
  // Failures are not reported: the user sees nothing open and can retry.
  g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

// Converts a local path to a file URI; GLib refuses relative paths, and a refusal comes back as an
// empty string.
std::string fileUri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return {};
  std::string text(uri);
  g_free(uri);
  return text;
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier(std::size_t remembered) : remembered_(remembered) {}

// Drops the reference held for every remembered notification, and uninitialises libnotify only
// when something initialised it.
LibnotifyNotifier::~LibnotifyNotifier() {
  for (auto& [identifier, notification] : shown_) g_object_unref(notification);
  if (notify_is_initted()) notify_uninit();
}

// The kind is ignored: the first call sets up libnotify under the app's name, and later calls only
// report that it is set up.
bool LibnotifyNotifier::authorize(Authorization) {
  return notify_is_initted() || notify_init("Kelvane");
}

void LibnotifyNotifier::add(std::string_view identifier, std::string_view title,
                            std::string_view body) {
  if (!authorize(Authorization::alertAndSound)) {
    throw core::Error("notification_failed", "The notification service is not available.");
  }
  const std::string titleText(title);
  const std::string bodyText(body);
  NotifyNotification* notification = nullptr;
  // Linear search over at most remembered_ entries; an identifier is added only when not found
  // here, so it appears at most once.
  for (auto& [known, shown] : shown_) {
    if (known == identifier) notification = shown;
  }
  if (notification) {
    // Same notification object: the service replaces what it shows.
    notify_notification_update(notification, titleText.c_str(), bodyText.c_str(), nullptr);
  } else {
    notification = notify_notification_new(titleText.c_str(), bodyText.c_str(), nullptr);
    notify_notification_set_app_name(notification, "Kelvane");
    shown_.emplace_back(std::string(identifier), notification);
    // Oldest first: with remembered_ 32, the 33rd distinct identifier releases the first, and a
    // later post under that first identifier makes a new notification instead of replacing the old
    // one.
    if (shown_.size() > remembered_) {
      g_object_unref(shown_.front().second);
      shown_.pop_front();
    }
  }
  GError* error = nullptr;
  // A failed show throws while the notification stays remembered, so a retry under the same
  // identifier updates it.
  if (!notify_notification_show(notification, &error)) {
    throw core::Error("notification_failed", takeMessage(error));
  }
}

GioOpener::GioOpener(core::Environment environment, std::string home)
    : environment_(std::move(environment)), home_(std::move(home)) {}

void GioOpener::openWebPage(const std::string& address) {
  // Anything that is not a web link is dropped without a word.
  if (!core::isWebLink(address)) return;
  openUri(address);
}

std::optional<std::string> GioOpener::application(std::string_view identifier) {
  if (identifier == studioIdentifier) {
    // /Applications is tried before the home folder; the folder is returned only when the program
    // inside it is executable by this user.
    for (const std::string& folder : {std::string("/Applications"), home_ + "/Applications"}) {
      const std::string app = folder + "/RobloxStudio.app";
      const std::string executable = app + "/" + std::string(studioExecutable);
      if (::access(executable.c_str(), X_OK) == 0) return app;
    }
    return std::nullopt;
  }
  if (identifier == logViewerIdentifier) {
    // Answers the desktop ID of the default handler of text/plain, or absent when none is set or
    // it has no ID.
    GAppInfo* viewer = g_app_info_get_default_for_type("text/plain", FALSE);
    if (!viewer) return std::nullopt;
    const char* id = g_app_info_get_id(viewer);
    std::optional<std::string> found = id ? std::optional<std::string>(id) : std::nullopt;
    g_object_unref(viewer);
    return found;
  }
  return std::nullopt;
}

void GioOpener::launch(const std::string& application) {
  launchDetached({application + "/" + std::string(studioExecutable)});
}

void GioOpener::openFileWith(const std::string& application, const std::string& file) {
  // application is a desktop ID as returned by application(); an unknown ID falls back to the
  // file's default handler.
  GDesktopAppInfo* info = g_desktop_app_info_new(application.c_str());
  if (!info) {
    openUri(fileUri(file));
    return;
  }
  GFile* target = g_file_new_for_path(file.c_str());
  GList* files = g_list_append(nullptr, target);
  // Launch errors are ignored, as they are in openUri.
  g_app_info_launch(G_APP_INFO(info), files, nullptr, nullptr);
  g_list_free(files);
  g_object_unref(target);
  g_object_unref(info);
}

void GioOpener::reveal(const std::string& file) {
  struct Pending {
    std::string folder;
  };
  // Without a session bus the folder is opened straight away.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Everything before the last '/'; a path without one is taken whole.
  std::string folder = file.substr(0, file.rfind('/'));
  if (!bus) {
    openFolder(folder);
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", fileUri(file).c_str());
  // ShowItems is called asynchronously with a 2000 ms timeout; the Pending box carries the folder
  // to the callback, which owns and deletes it whether the call succeeds or fails.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        // No file manager answers: show the folder instead.
        openUri(fileUri(pending->folder));
      },
      new Pending{std::move(folder)});
  g_object_unref(bus);
}

void GioOpener::openFolder(const std::string& folder) { openUri(fileUri(folder)); }

void SelectionClipboard::setText(std::string_view text) {
  ::GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // The size is passed explicitly because a string_view need not end in NUL; the store that
  // follows hands the text to the clipboard manager.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
}

LogindWake::LogindWake(GDBusConnection* bus) {
  // A given connection gets its own reference, so the destructor can always unref bus_.
  bus_ = bus ? G_DBUS_CONNECTION(g_object_ref(bus))
             : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus_) return;
  // The subscription carries this object as user data and is removed in the destructor before the
  // bus reference is dropped.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindWake::signalled, this,
      nullptr);
}

LogindWake::~LogindWake() {
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void LogindWake::onWake(std::function<void()> callback) {
  callbacks_.push_back(std::move(callback));
}

void LogindWake::signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer self) {
  // Malformed signals are ignored; PrepareForSleep(true) announces sleep, and only false, the
  // resume, runs the callbacks.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = TRUE;
  g_variant_get(parameters, "(b)", &sleeping);
  if (sleeping) return;
  auto* wake = static_cast<LogindWake*>(self);
  // Iterates over a copy, so a callback that calls onWake cannot invalidate the loop.
  const auto callbacks = wake->callbacks_;
  for (const auto& callback : callbacks) callback();
}

bool registerAppEntry(const std::string& dataHome, const std::string& executable,
                      const std::string& icon) {
  const std::string path =
      core::joinPath(dataHome, "applications/" + std::string(desktopEntryName));
  const std::string text = appDesktopEntryText(executable, icon);
  // An absent or different file counts as rewritten. After a rewrite the link handler is set again
  // unconditionally; an unchanged file returns false only when the current "kelvane" handler is
  // already this entry.
  const bool rewritten = readFile(path) != text;
  if (rewritten) writeFileAtomically(path, text);
  if (!rewritten) {
    GAppInfo* current = g_app_info_get_default_for_uri_scheme("kelvane");
    const bool ours = current && g_app_info_get_id(current) &&
                      std::string_view(g_app_info_get_id(current)) == desktopEntryName;
    if (current) g_object_unref(current);
    if (ours) return false;
  }
  // Reads the entry back from its file, so the handler registered is the exact text just compared
  // or written.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
  if (!info) throw core::Error("entry_failed", "The app's desktop entry could not be read back.");
  GError* error = nullptr;
  const gboolean done =
      g_app_info_set_as_default_for_type(G_APP_INFO(info), "x-scheme-handler/kelvane", &error);
  g_object_unref(info);
  if (!done)
    throw core::Error("entry_failed",
                      "Kelvane links could not be registered: " + takeMessage(error));
  return true;
}

namespace {

class JournalLog final : public model::Log {
 public:
  explicit JournalLog(std::string category)
      : log_(host::foundation::makeSystemLog("app.kelvane.mac", std::move(category))) {}

  // Debug and info map to their own types and every other level goes to error; an entry is written
  // only when the system log reports its type enabled.
  void write(Level level, std::string_view text) override {
    const auto type = level == Level::debug  ? host::foundation::SystemLogType::debug
                      : level == Level::info ? host::foundation::SystemLogType::info
                                             : host::foundation::SystemLogType::error;
    if (log_->enabled(type)) log_->write(type, text);
  }

 private:
  std::shared_ptr<host::foundation::SystemLog> log_;
};

}  // namespace

std::unique_ptr<model::Log> makeJournalLog(std::string category) {
  return std::make_unique<JournalLog>(std::move(category));
}

}  // namespace kelvane::app::linux
