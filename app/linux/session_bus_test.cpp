// Runs inside a private session bus (dbus-run-session): fake notification
// and login services on their own connection, the adapters on the shared one.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/linux/desktop_files.h"
#include "app/linux/desktop_services.h"
#include "app/linux/testing/linux_fakes.h"
#include "app/model/testing/fakes.h"
#include "app/model/updater.h"
#include "subprocess.h"
#include "wait_scale.h"
#include "xvfb_server.h"

namespace kelvane::app::linux {
namespace {

// Introspection data for the fake notification object. Notify takes eight arguments and returns
// one unsigned id, and only the first interface parsed from this text is registered.
constexpr const char* notificationsXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// What a Notify call asked for.
struct Notified {
  // The id the caller asked to replace; 0 asks for a new notification.
  std::uint32_t replaces = 0;
  std::string summary;
  std::string body;
  // The id the fake replied with.
  std::uint32_t id = 0;
};

// The desktop's services as fakes, on a connection and thread of their own.
class FakeSessionServices {
 public:
  // Waits up to a scaled ten seconds for both bus names to be owned. A timeout is not reported
  // here; each test checks ready() instead.
  FakeSessionServices() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, kelvane::testing::scaled(std::chrono::seconds(10)),
                    [this] { return owned_ == 2; });
  }
  ~FakeSessionServices() {
    // Quits the fake's loop from the test thread. run then closes and frees the connection before
    // join returns.
    g_main_loop_quit(loop_);
    thread_.join();
  }

  std::vector<Notified> notified() {
    std::lock_guard lock(mutex_);
    return notified_;
  }
  bool ready() {
    std::lock_guard lock(mutex_);
    return owned_ == 2;
  }
  void prepareForSleep(bool sleeping) {
    // A null destination broadcasts the signal. The flush makes sure it has left this connection
    // before the test starts iterating its own context.
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  g_variant_new("(b)", sleeping), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  // All of the fake's callbacks run on a private context pushed as this thread's default. Name
  // acquisition and method calls are therefore served here and never depend on the test thread
  // iterating its own context.
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own, separate from the shared session connection that the adapters use.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(notificationsXml, nullptr);
    // Static, so the table outlives the registration. Only the method handler is set; the
    // interface has no properties.
    static const GDBusInterfaceVTable vtable = {&FakeSessionServices::call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    // Each acquired name adds one to owned_, and the constructor waits for the count to reach 2.
    // No object is exported under the login name; that name is only the source of the sleep
    // signal.
    for (const char* name : {"org.freedesktop.Notifications", "org.freedesktop.login1"}) {
      g_bus_own_name_on_connection(
          connection_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* services = static_cast<FakeSessionServices*>(self);
            std::lock_guard lock(services->mutex_);
            ++services->owned_;
            services->ready_.notify_all();
          },
          nullptr, this, nullptr);
    }
    g_main_loop_run(loop_);
    // Closed, not just dropped: the next test's services take the same names.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* services = static_cast<FakeSessionServices*>(self);
    const std::string name(method);
    if (name == "Notify") {
      const gchar* app = nullptr;
      guint32 replaces = 0;
      const gchar* icon = nullptr;
      const gchar* summary = nullptr;
      // The &s formats borrow strings from parameters without copying them. The actions, hints and
      // timeout are skipped by passing null.
      const gchar* body = nullptr;
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    nullptr, nullptr, nullptr);
      std::lock_guard lock(services->mutex_);
      // A nonzero replaces value gets the same id back; otherwise the counter gives the next id.
      // For example, a new note gets id 1, one replacing 1 gets 1 again, and the next new note
      // gets 2.
      const std::uint32_t id = replaces ? replaces : ++services->lastId_;
      services->notified_.push_back({replaces, summary, body, id});
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      // Reports only body support.
      const gchar* capabilities[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "kelvane", "1", "1.2"));
    } else {
      // CloseNotification and any other method get an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // Guards owned_, lastId_ and notified_, which the fake's thread writes and the test thread
  // reads.
  std::mutex mutex_;
  std::condition_variable ready_;
  int owned_ = 0;
  std::uint32_t lastId_ = 0;
  std::vector<Notified> notified_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

// Runs the default main context until `done` or ten seconds (longer on the
// slower builds).
template <typename Done>
bool iterateUntil(Done done) {
  // Uses a steady clock, so a change to the wall clock cannot stretch or cut the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + kelvane::testing::scaled(std::chrono::seconds(10));
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A non-blocking iteration plus a short sleep, so that conditions changed by other threads or
    // processes, such as files or GIO's monitor, are checked again even when the context has
    // nothing to dispatch.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(SessionBus, UpdateNotificationReplacesTheEarlierOne) {
  FakeSessionServices services;
  ASSERT_TRUE(services.ready());
  LibnotifyNotifier notifier;
  ASSERT_TRUE(notifier.authorize(model::Notifier::Authorization::alertAndProvisional));

  // The updater's own note, posted twice for one version, then another note.
  testing::PumpScheduler main;
  model::testing::FakeActivation activation;
  model::testing::FakeWake wake;
  model::testing::CapturingLog log;
  model::testing::FakeUpdateComponent* component = nullptr;
  auto updater = model::Updater::makeIfConfigured(
      {.updateFeed = "https://kelvane.app/feed", .updateKey = "key"},
      {main, notifier, activation, wake, log, [&component](const model::BundleInfo&) {
         auto made = std::make_unique<model::testing::FakeUpdateComponent>();
         component = made.get();
         return made;
       }});
  for (int i = 0; i < 2; ++i) {
    component->delegate->willShowUpdate(false, {"1.3.0"}, {});
    // The condition never holds, so each call just runs whatever was posted during 50 ms and then
    // returns false.
    main.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  }
  // A note under a different identifier, which must become a new notification rather than a
  // replacement.
  notifier.add("welcome", "Welcome", "Connect to start.");

  const auto notified = services.notified();
  ASSERT_EQ(notified.size(), 3u);
  EXPECT_EQ(notified[0].summary, "Kelvane 1.3.0 is ready");
  EXPECT_EQ(notified[0].body, "Choose Update in the Kelvane menu to install it.");
  EXPECT_EQ(notified[0].replaces, 0u);
  EXPECT_EQ(notified[1].replaces, notified[0].id) << "the same identifier replaces";
  EXPECT_EQ(notified[2].replaces, 0u) << "another identifier is a new notification";
  EXPECT_TRUE(log.entries.size() >= 2);
}

TEST(SessionBus, WakesOnlyWhenSleepEnds) {
  FakeSessionServices services;
  ASSERT_TRUE(services.ready());
  // The adapter listens on the shared session connection, whose signals are dispatched on the test
  // thread's default context.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus);
  int wakes = 0;
  {
    LogindWake wake(bus);
    wake.onWake([&wakes] { ++wakes; });
    services.prepareForSleep(true);
    services.prepareForSleep(false);
    EXPECT_TRUE(iterateUntil([&wakes] { return wakes == 1; }));
    // Fifty more iterations give a stray wake from the sleeping signal the chance to arrive before
    // the count is checked.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(wakes, 1) << "going to sleep is no wake";
  }
  // Sent after the watcher has been destroyed; its handler must no longer reach wakes.
  services.prepareForSleep(false);
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(wakes, 1) << "no wakes after the source is gone";
  g_object_unref(bus);
}

// Root of the sandbox, made by main before any test runs. Tests share it, so files such as
// opened.txt persist from one test to the next.
std::string sandbox;

TEST(SessionBus, OpenerHandsOnlyWebPagesToTheBrowser) {
  GioOpener opener({}, sandbox + "/home");
  const std::string log = sandbox + "/opened.txt";
  // Only the https page may reach the recorder, even though the sandbox's defaults also route the
  // first scheme to it.
  opener.openWebPage("kelvane-evil:run");
  opener.openWebPage("file:///etc/passwd");
  opener.openWebPage("https://kelvane.app/device");
  std::string text;
  const bool opened = iterateUntil([&] {
    text = readFile(log).value_or("");
    return text.find("https://kelvane.app/device") != std::string::npos;
  });
  ASSERT_TRUE(opened) << "the browser was never started";
  // Gives any wrongly opened link time to be appended before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(readFile(log).value_or(""), "https://kelvane.app/device\n");

  // Roblox Studio is found where the desktop keeps it, or not at all.
  EXPECT_FALSE(opener.application("com.Roblox.RobloxStudio"));
  testing::writeText(sandbox + "/home/Applications/RobloxStudio.app/Contents/MacOS/RobloxStudio",
                     "#!/bin/sh\n", 0755);
  EXPECT_EQ(opener.application("com.Roblox.RobloxStudio"),
            sandbox + "/home/Applications/RobloxStudio.app");
  EXPECT_EQ(opener.application("com.apple.Console"), "recorder.desktop");
}

TEST(SessionBus, AppEntryHandlesKelvaneLinks) {
  const std::string executable = sandbox + "/Applications/Kelvane.app/Kelvane";
  testing::writeText(executable, "#!/bin/sh\n", 0755);
  // Returns true when it writes something; the repeat call below must return false.
  EXPECT_TRUE(registerAppEntry(sandbox + "/data", executable, "app.kelvane.mac"));
  // This process keeps its own picture of the applications folder, which
  // GIO's folder monitor, on a thread of its own, updates some time after the
  // entry is written (the earlier tests read that picture already).
  std::string handler;
  // Polls until GIO's default handler for the kelvane scheme is the newly written entry.
  EXPECT_TRUE(iterateUntil([&handler] {
    GAppInfo* info = g_app_info_get_default_for_uri_scheme("kelvane");
    handler = info && g_app_info_get_id(info) ? g_app_info_get_id(info) : "";
    if (info) g_object_unref(info);
    return handler == "app.kelvane.mac.desktop";
  })) << "the handler is "
      << (handler.empty() ? "none" : handler);
  EXPECT_FALSE(registerAppEntry(sandbox + "/data", executable, "app.kelvane.mac"))
      << "nothing to write when entry and handler already say so";
}

// Browsers hand outside links to xdg-open. Where it knows no desktop it reads
// the app's entry itself; on a desktop it knows it asks the desktop's own
// opener. Either way the link must reach the app, and nothing else opens.
TEST(SessionBus, XdgOpenHandsKelvaneLinksToTheApp) {
  struct Case {
    const char* bundle;
    std::optional<std::string> desktop;
  };
  const Case cases[] = {
      {"Applications/Kelvane.app", std::nullopt},
      {"Applications/Kelvane.app", "GNOME"},
      // Reading the entry itself, xdg-open splits the program at blanks
      // whatever the quoting, so this one is left to a desktop's opener.
      {"My Apps/Kelvane.app", "GNOME"},
  };
  const std::string received = sandbox + "/received.txt";
  const std::string browsed = sandbox + "/browsed.txt";
  const std::string browser = sandbox + "/browser";
  testing::writeText(browser, "#!/bin/sh\necho \"$1\" >> '" + browsed + "'\nexit 1\n", 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bundle) + " on " + c.desktop.value_or("no known desktop"));
    const std::string executable = sandbox + "/" + c.bundle + "/Kelvane";
    // Writes to a .part file and then renames it, so the poll below never reads a half-written
    // line.
    testing::writeText(executable,
                       "#!/bin/sh\necho \"$@\" > '" + received + ".part'\nmv '" + received +
                           ".part' '" + received + "'\n",
                       0755);
    std::filesystem::remove(received);
    // Each case points the entry at that case's executable, replacing the entry from the case
    // before.
    registerAppEntry(sandbox + "/data", executable, "app.kelvane.mac");

    kelvane::testing::Subprocess::Options open;
    open.argv = {"/usr/bin/xdg-open", "kelvane://studio-host/connect"};
    // A display name that names no server: xdg-open only asks that one is
    // set. The browser fallback records instead of opening anything.
    open.env = {
        {"XDG_CURRENT_DESKTOP", c.desktop}, {"DISPLAY", ":kelvane-none"}, {"BROWSER", browser}};
    // These session variables are given no value, so xdg-open's choice of desktop rests on
    // XDG_CURRENT_DESKTOP alone.
    for (const char* other :
         {"DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
          "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG", "DESKTOP", "WAYLAND_DISPLAY"}) {
      open.env.emplace(other, std::nullopt);
    }
    const auto ran = kelvane::testing::runToEnd(open, sandbox, std::chrono::seconds(30));
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    std::optional<std::string> got;
    // The wait result is not asserted itself: a timeout leaves got empty, and the next check fails
    // on that.
    iterateUntil([&] { return (got = readFile(received)).has_value(); });
    EXPECT_EQ(got, "kelvane://studio-host/connect\n");
  }
  EXPECT_FALSE(readFile(browsed)) << "a browser was asked: " << readFile(browsed).value_or("");
}

TEST(SessionBus, CopiedCodeIsOnTheClipboard) {
  // A virtual X server of its own, since GTK's clipboard needs a display; DISPLAY is pointed at it
  // before GTK starts.
  kelvane::testing::XvfbServer display("640x480x24");
  setenv("DISPLAY", display.display().c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  SelectionClipboard clipboard;
  clipboard.setText("ABCD-EFGH");
  // Waits in a nested main loop for the clipboard owner to answer with the text.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text), "ABCD-EFGH");
  g_free(text);
}

}  // namespace
}  // namespace kelvane::app::linux

// Builds a desktop of its own inside a temporary folder and points HOME and the XDG folders at it
// before any test or GIO reads them.
int main(int argc, char** argv) {
  using kelvane::app::linux::sandbox;
  namespace testing = kelvane::app::linux::testing;
  char pattern[] = "/tmp/kelvane-session-test-XXXXXX";
  // mkdtemp fills in the X's in place and creates the folder with owner-only access; sandbox then
  // keeps a copy of the path.
  sandbox = mkdtemp(pattern);
  // A desktop of our own: one recording program handles web pages, every
  // scheme the tests try, and plain text.
  const std::string data = sandbox + "/data";
  const std::string config = sandbox + "/config";
  testing::writeText(sandbox + "/recorder",
                     "#!/bin/sh\necho \"$1\" >> '" + sandbox + "/opened.txt'\n", 0755);
  testing::writeText(data + "/applications/recorder.desktop",
                     "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + sandbox +
                         "/recorder %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;"
                         "x-scheme-handler/kelvane-evil;text/plain;\n");
  const std::string defaults =
      "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
      "x-scheme-handler/http=recorder.desktop\nx-scheme-handler/kelvane-evil=recorder.desktop\n"
      "text/plain=recorder.desktop\n";
  // The same defaults are written to both the config folder and the data applications folder,
  // which are both places GIO reads default handlers from.
  testing::writeText(config + "/mimeapps.list", defaults);
  testing::writeText(data + "/applications/mimeapps.list", defaults);
  setenv("HOME", (sandbox + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // A folder that does not exist, so no system-wide applications or defaults are seen.
  setenv("XDG_DATA_DIRS", (sandbox + "/none").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (sandbox + "/none").c_str(), 1);
  // Keeps GIO on its local file handling, and NO_AT_BRIDGE keeps GTK from connecting to the
  // accessibility bus.
  setenv("GIO_USE_VFS", "local", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  // Cleanup errors are ignored, so the exit status is always the tests' own result.
  std::filesystem::remove_all(sandbox, ignored);
  return status;
}
