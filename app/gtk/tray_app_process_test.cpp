// The tray app as its own process inside a private session bus and X
// server: a fake status-notifier watcher stands in for the panel and a fake
// host answers on the control socket. The menu is read and clicked over
// D-Bus, the way a panel does it.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/model/testing/panel_contrast.h"
#include "async_test_runner.h"
#include "core/host_paths.h"
#include "core/iso_time.h"
#include "host/foundation/control_handler.h"
#include "host/foundation/control_server.h"
#include "subprocess.h"
#include "wait_scale.h"
#include "xvfb_server.h"

// Last: Xlib defines macros (None, Bool) that clash with the test framework.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace kelvane::app::gtk {
namespace {

namespace foundation = host::foundation;
using namespace std::chrono_literals;
using core::DaemonState;

// Root of the temporary tree that main makes before any test runs; the tests build their bundle,
// desktop entries, folders and the systemctl log under it.
std::string sandbox;

// Introspection data for the watcher side of the tray protocol. run() registers only
// interfaces[0], so this interface has to stay first in the node.
constexpr const char* watcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// The panel's side of the tray: owns the watcher name on a connection and
// thread of its own and remembers which item registered.
class FakeWatcher {
 public:
  // Starts the watcher thread and blocks until the bus name is owned. It returns after at most 10
  // s whether or not the name was acquired, so a test that follows may find no item registered.
  FakeWatcher() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, 10s, [this] { return owned_; });
  }
  // Stopping the loop ends run() on the watcher thread, which closes and frees its own objects;
  // join waits for that before the members go away.
  ~FakeWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // The registered item as (bus name, object path).
  std::optional<std::pair<std::string, std::string>> item() {
    // call() writes item_ on the watcher thread, so the copy is taken under the same mutex.
    std::lock_guard lock(mutex_);
    return item_;
  }
  // The watcher lives for the whole suite, so SetUp clears the last test's item; start() then
  // waits for the newly launched app rather than seeing the previous one.
  void forget() {
    std::lock_guard lock(mutex_);
    item_.reset();
  }

 private:
  // Pushing a private GMainContext as this thread's default makes the connection made here
  // dispatch its method calls on this thread. The test thread's own default context, which waitFor
  // pumps, never sees them.
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // Resolves the address of the session bus the whole test runs inside, so the watcher joins the
    // same bus as the app and the test.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A new connection rather than the shared one from g_bus_get_sync. It is tied to the context
    // pushed above, and it gives the watcher a unique name different from the test's own.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcherXml, nullptr);
    // Static, so the table outlives the registration. There is no set-property handler because
    // every property is read-only.
    static const GDBusInterfaceVTable vtable = {call, property, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    // The acquired callback runs on this thread; it sets owned_ under the mutex and wakes the
    // constructor waiting on ready_.
    g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* watcher = static_cast<FakeWatcher*>(self);
          std::lock_guard lock(watcher->mutex_);
          watcher->owned_ = true;
          watcher->ready_.notify_all();
        },
        nullptr, this, nullptr);
    // Runs until the destructor quits the loop. Teardown then happens in reverse order of setup,
    // and the context is popped last.
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Every method gets an empty reply. Only RegisterStatusNotifierItem records anything, and a
  // later registration replaces the earlier one.
  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                   gpointer self) {
    auto* watcher = static_cast<FakeWatcher*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An item names itself by object path or by bus name.
      std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
      std::lock_guard lock(watcher->mutex_);
      watcher->item_ = {sender, path};
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Fixed answers: a host always counts as registered, and protocol version is 0. Any other
  // property, including RegisteredStatusNotifierItems, reads as an empty string array even after
  // an item has registered.
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer) {
    const std::string_view n(name);
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // Guards owned_ and item_, the only fields both threads touch.
  std::mutex mutex_;
  std::condition_variable ready_;
  bool owned_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

// A host that publishes whatever status the test sets and counts requests.
class FakeHost final : public foundation::ControlHandler {
 public:
  // Copied under the lock shared with set(), so a status published from the test thread is never
  // read half-written.
  boost::asio::awaitable<core::DaemonStatus> status() override {
    std::lock_guard lock(mutex_);
    co_return status_;
  }
  // Both arguments are ignored; only the count matters. The counters are atomic because the test
  // thread reads them while requests are being handled.
  boost::asio::awaitable<void> pair(std::optional<std::string>,
                                    std::optional<std::string>) override {
    ++pairs;
    co_return;
  }
  // Accepted without being counted.
  boost::asio::awaitable<void> cancelPair() override { co_return; }
  boost::asio::awaitable<void> unpair() override {
    ++unpairs;
    co_return;
  }
  boost::asio::awaitable<void> shutdown() override {
    ++shutdowns;
    co_return;
  }

  core::DaemonStatus current() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  // Only changes what status() answers. Subscribers hear nothing until publish() also broadcasts.
  void set(core::DaemonStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }

  std::atomic<int> pairs{0};
  std::atomic<int> unpairs{0};
  std::atomic<int> shutdowns{0};

 private:
  std::mutex mutex_;
  core::DaemonStatus status_;
};

// Reads the whole file. A file that is missing or unreadable yields an empty string, so polling
// for text in a file not yet written simply keeps waiting.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The baseline status every test starts from. computerName becomes the menu header row that tests
// wait for with menuWith("Test Box"); state is the only part that callers vary.
core::DaemonStatus statusIn(DaemonState state) {
  core::DaemonStatus status;
  status.version = "1.0/test";
  status.pid = 4242;
  status.computerName = "Test Box";
  status.state = std::move(state);
  status.studio.installed = true;
  status.studio.open = 1;
  return status;
}

// Takes ownership of a floating args variant and waits at most 5000 ms. Any error gives a null
// reply and the error itself is discarded, so callers test only for null.
GVariant* callSync(GDBusConnection* bus, const std::string& name, const std::string& path,
                   const char* interface, const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args,
                                     nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// One menu row as the panel would show it.
struct PanelRow {
  std::int32_t id = 0;
  // Separators are reported by type with no label, so menu() puts "-" here to let whole menus
  // compare as plain string lists.
  std::string label;  // "-" for a separator
  bool enabled = true;
};

class TrayAppTest : public ::testing::Test {
 protected:
  // DISPLAY is set before gtk_init_check, so GTK in this process (clipboard, icon theme) and every
  // launched app, which inherits the environment, use the same Xvfb server.
  static void SetUpTestSuite() {
    display_ = new kelvane::testing::XvfbServer("1024x768x24");
    setenv("DISPLAY", display_->display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    watcher_ = new FakeWatcher;
  }
  // Reverse of setup: the watcher goes first, while the display is still there.
  static void TearDownTestSuite() {
    delete watcher_;
    watcher_ = nullptr;
    delete display_;
    display_ = nullptr;
  }

  // The item is forgotten before anything is launched. Each test starts with an unpaired host
  // already serving on the control socket, so a new app's first status is always the unpaired one.
  void SetUp() override {
    watcher_->forget();
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus_);
    paths_ = core::currentHostPaths();
    host_ = std::make_shared<FakeHost>();
    host_->set(statusIn(DaemonState::unpaired(core::UnpairedWhy::new_)));
    serve();
  }
  // The signal subscription goes first, since its callback writes to this fixture. The app is
  // released before the server closes, and the server is skipped when a test already closed it and
  // reset server_.
  void TearDown() override {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    app_.reset();
    if (server_) runner_.run(server_->close());
    g_object_unref(bus_);
  }

  void serve() {
    // Serves on the current user's control socket and token, the place the launched app looks for
    // its host.
    server_ =
        runner_.run(foundation::ControlServer::serve(paths_.control, paths_.controlToken, host_));
  }
  // Sets the stored status before broadcasting it, so an app that queries status() after the
  // broadcast gets the same value.
  void publish(core::DaemonStatus status) {
    host_->set(status);
    runner_.run(server_->broadcast(std::move(status)));
  }

  using Environment = std::map<std::string, std::optional<std::string>>;

  // program becomes argv[0], ahead of args. stderr is captured so failures can print what the app
  // said.
  std::unique_ptr<kelvane::testing::Subprocess> launch(std::vector<std::string> args = {},
                                                       std::string program = KELVANE_BINARY,
                                                       Environment env = {}) {
    args.insert(args.begin(), std::move(program));
    return std::make_unique<kelvane::testing::Subprocess>(kelvane::testing::Subprocess::Options{
        .argv = args, .env = std::move(env), .fd3 = -1, .captureStderr = true});
  }

  // Polls done about every 20 ms. Each pass drains every event pending on the test thread's
  // default context, so D-Bus signal callbacks and other main-loop work in this process run
  // between checks. It returns false once the limit has passed, so a 15 s limit allows roughly 750
  // checks.
  template <typename Done>
  bool waitFor(Done done, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Starts the app and waits until its tray item is registered.
  void start(std::string program = KELVANE_BINARY, Environment env = {}) {
    // Starting the app is the only thing that registers an item, because SetUp cleared the one
    // left from the last test.
    app_ = launch({}, std::move(program), std::move(env));
    // Generous: a loaded machine can take a while to start GTK (once past
    // 30 s with the machine busy building).
    ASSERT_TRUE(
        waitFor([&] { return watcher_->item().has_value(); }, kelvane::testing::scaled(60s)))
        << app_->stderrText();
    // item() returns a copy, so the structured binding holds strings that cannot change under
    // later registrations.
    auto [name, path] = *watcher_->item();
    itemName_ = name;
    // The item's Menu property is the object path of its dbusmenu; menu(), click() and
    // panelSends() all address that path on the item's bus name.
    GVariant* reply = callSync(bus_, name, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    ASSERT_TRUE(reply);
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    menuPath_ = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(reply);
  }

  // Returns an empty string when the call fails or the property is not a string, so callers can
  // test the result with empty().
  std::string itemProperty(const char* name) {
    auto [bus, path] = *watcher_->item();
    GVariant* reply = callSync(bus_, bus, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return {};
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::string value = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)
                            ? g_variant_get_string(inner, nullptr)
                            : std::string();
    g_variant_unref(inner);
    g_variant_unref(reply);
    return value;
  }

  // GetLayout(0, -1, no property filter) returns (u(ia{sv}av)). Child 1 is the root node and that
  // node's child 2 is its array of boxed children. Only the root's direct children become rows,
  // and rows marked invisible are left out.
  std::vector<PanelRow> menu() {
    std::vector<PanelRow> rows;
    const gchar* none[] = {nullptr};
    GVariant* reply = callSync(bus_, itemName_, menuPath_, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, none));
    if (!reply) return rows;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      PanelRow row;
      GVariant* props = nullptr;
      // Passing nullptr for the @av skips each row's own children.
      g_variant_get(child, "(i@a{sv}@av)", &row.id, &props, nullptr);
      const gchar* text = nullptr;
      const gchar* type = nullptr;
      gboolean enabled = TRUE;
      gboolean visible = TRUE;
      g_variant_lookup(props, "label", "&s", &text);
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "enabled", "b", &enabled);
      g_variant_lookup(props, "visible", "b", &visible);
      // A row with type "separator" reads "-"; a row with no label reads as an empty string.
      row.label = type && std::string_view(type) == "separator" ? "-" : (text ? text : "");
      row.enabled = enabled;
      if (visible) rows.push_back(row);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return rows;
  }

  // Counts the menu's LayoutUpdated signals from now on.
  void countLayoutUpdates() {
    layoutUpdates_ = 0;
    // Matches only this item's LayoutUpdated on its menu path. The callback is dispatched on the
    // test thread's default context, so layoutUpdates_ only changes while waitFor pumps that
    // context.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, itemName_.c_str(), "com.canonical.dbusmenu", "LayoutUpdated", menuPath_.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            gpointer self) { ++static_cast<TrayAppTest*>(self)->layoutUpdates_; },
        this, nullptr);
  }

  // The tray icon at the sizes panels draw it, found by name through the icon
  // theme in the item's icon folder as a panel finds it (a picture of
  // another size is scaled, as the theme scales it), laid over a black and a
  // white panel: enough of it must show crisply on both.
  void expectIconShowsOnAnyPanel() {
    // Both names come from the item's own properties, so the check follows whichever icon the
    // current state selects.
    const std::string folder = itemProperty("IconThemePath");
    const std::string name = itemProperty("IconName");
    GtkIconTheme* theme = gtk_icon_theme_new();
    const gchar* path[] = {"/usr/share/icons", folder.c_str()};
    // The system icon folder is searched first, then the item's folder, under the hicolor theme,
    // in the way a panel resolves an IconName against IconThemePath.
    gtk_icon_theme_set_search_path(theme, path, 2);
    gtk_icon_theme_set_custom_theme(theme, "hicolor");
    for (const int pixels : {16, 22, 24}) {
      SCOPED_TRACE(name + " at " + std::to_string(pixels) + " pixels");
      GtkIconInfo* info =
          gtk_icon_theme_lookup_icon(theme, name.c_str(), pixels, GtkIconLookupFlags{});
      ASSERT_TRUE(info) << "not found in " << folder;
      const std::string file = gtk_icon_info_get_filename(info);
      g_object_unref(info);
      GdkPixbuf* icon = readPng(file);
      ASSERT_TRUE(icon) << file;
      // Only the width is compared, and the scale makes the picture square at pixels by pixels.
      // For example, a 32-pixel picture looked up at 22 is scaled down to 22 by 22.
      if (gdk_pixbuf_get_width(icon) != pixels) {
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, pixels, pixels, GDK_INTERP_BILINEAR);
        g_object_unref(icon);
        icon = scaled;
      }
      // 0.0 stands for a black panel and 1.0 for a white one, in line with the comment above the
      // method.
      for (const double panel : {0.0, 1.0}) {
        // Counts the pixels whose contrast against that panel reaches crispContrast, and requires
        // at least the count enoughCrispPixels gives for this size.
        EXPECT_GE(model::testing::standOutPixels(
                      gdk_pixbuf_get_pixels(icon), pixels, pixels, gdk_pixbuf_get_rowstride(icon),
                      gdk_pixbuf_get_n_channels(icon), panel, model::testing::crispContrast),
                  model::testing::enoughCrispPixels(pixels))
            << file << " on panel " << panel;
      }
      g_object_unref(icon);
    }
    g_object_unref(theme);
  }

  // Read as PNG by name: this desktop has no MIME database to tell.
  static GdkPixbuf* readPng(const std::string& file) {
    const std::string bytes = readText(file);
    // The loader is forced to PNG, so file type detection never runs. Data that is not PNG leaves
    // the loader with no pixbuf, and the method returns null.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                            nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its pixbuf, so a reference is taken before the loader is released.
    if (icon) g_object_ref(icon);
    g_object_unref(loader);
    return icon;
  }

  static std::vector<std::string> labels(const std::vector<PanelRow>& rows) {
    std::vector<std::string> out;
    // Disabled rows are wrapped in parentheses, so expectations state enabledness in the text: a
    // greyed code row reads "(Code: ABCD-EFGH)".
    for (const auto& row : rows) out.push_back(row.enabled ? row.label : "(" + row.label + ")");
    return out;
  }

  // Waits for a menu holding `label` (in any row) and returns it.
  std::vector<PanelRow> menuWith(const std::string& label) {
    // If the wait times out, the last menu read is returned anyway, and the test's next
    // expectation shows what the menu held instead.
    std::vector<PanelRow> rows;
    waitFor([&] {
      rows = menu();
      for (const auto& row : rows) {
        if (row.label == label) return true;
      }
      return false;
    });
    return rows;
  }

  // What a panel sends about the whole menu as it opens or closes it: the
  // root's "AboutToShow" before it opens, and an event after.
  bool panelSends(const char* event) {
    GVariant* reply = nullptr;
    // AboutToShow goes to the root item, id 0. Any other event name goes out as an Event on id 0
    // with an empty string as data and timestamp 0.
    if (std::string_view(event) == "AboutToShow") {
      reply = callSync(bus_, itemName_, menuPath_, "com.canonical.dbusmenu", "AboutToShow",
                       g_variant_new("(i)", 0));
    } else {
      reply = callSync(bus_, itemName_, menuPath_, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", 0, event, g_variant_new_string(""), 0u));
    }
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  // Reads the menu afresh so the id is current, then clicks the first row whose label matches
  // exactly. It returns false when no row matches or the call gets no reply.
  bool click(const std::string& label) {
    for (const auto& row : menu()) {
      if (row.label != label) continue;
      GVariant* reply =
          callSync(bus_, itemName_, menuPath_, "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", row.id, "clicked", g_variant_new_string(""), 0u));
      if (reply) g_variant_unref(reply);
      return reply != nullptr;
    }
    return false;
  }

  static inline kelvane::testing::XvfbServer* display_ = nullptr;
  // Runs the control server's coroutines to completion on the test thread. serve, close and
  // broadcast all go through it.
  foundation::testing::AsyncTestRunner runner_;
  // One panel for the whole run, like a desktop session.
  static inline FakeWatcher* watcher_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  core::HostPaths paths_;
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<foundation::ControlServer> server_;
  std::unique_ptr<kelvane::testing::Subprocess> app_;
  std::string itemName_;
  std::string menuPath_;
  // 0 means no subscription; TearDown only unsubscribes a nonzero one.
  guint subscription_ = 0;
  // Written by the LayoutUpdated callback, which runs on the test thread inside waitFor, so it
  // needs no lock.
  int layoutUpdates_ = 0;
};

// A top-level window with this title that is mapped, or none.
struct XWindowInfo {
  Window id = 0;
  // True when map_state is IsViewable; a window that was hidden but not destroyed is still found,
  // with this false.
  bool viewable = false;
};
// Opens its own display connection on each call. Only direct children of the root window are
// checked, matched by WM_NAME, and the first match ends the search.
std::optional<XWindowInfo> findWindow(const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<XWindowInfo> found;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, children[i], &attributes);
        found = XWindowInfo{children[i], attributes.map_state == IsViewable};
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return found;
}

// What a window manager sends when the user closes a window.
void closeWindow(Window window) {
  // Builds the WM_PROTOCOLS client message carrying WM_DELETE_WINDOW that a window manager sends.
  // The app decides itself what closing does, which is what the Settings test checks.
  Display* display = XOpenDisplay(nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

std::string clipboardText() {
  // Waits in a nested main loop until the clipboard owner, here the app, answers. No text gives an
  // empty string.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

TEST_F(TrayAppTest, MenuFollowsTheHostThroughItsStates) {
  start();
  EXPECT_FALSE(itemProperty("IconName").empty());
  EXPECT_FALSE(itemProperty("IconThemePath").empty());
  expectIconShowsOnAnyPanel();

  const std::vector<std::string> lowerBlock = {"-", "Open Kelvane",   "Show Host Log",
                                               "-", "Settings\u2026", "About Kelvane",
                                               "-", "Quit Kelvane"};
  // Compares only the last lowerBlock.size() rows, so the header and state rows above may vary
  // freely.
  auto endsWithLowerBlock = [&](const std::vector<std::string>& rows) {
    return rows.size() >= lowerBlock.size() &&
           std::equal(lowerBlock.begin(), lowerBlock.end(), rows.end() - lowerBlock.size());
  };

  // Unpaired: the header, the primary action, and the fixed lower block.
  auto rows = labels(menuWith("Test Box"));
  EXPECT_TRUE(endsWithLowerBlock(rows)) << ::testing::PrintToString(rows);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "Copy Code"), 0);

  // Pairing with a code: the code in the header, "Copy Code" and "Cancel".
  core::PairCode code{"ABCDEFGH", "https://kelvane.app/pair", "2030-01-01T00:00:00Z"};
  // The eight-character code is expected back grouped as "ABCD-EFGH", disabled in the header.
  publish(statusIn(DaemonState::pairing("https://kelvane.app", code)));
  rows = labels(menuWith("Copy Code"));
  EXPECT_NE(std::find(rows.begin(), rows.end(), "(Code: ABCD-EFGH)"), rows.end())
      << ::testing::PrintToString(rows);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Cancel"), rows.end());
  EXPECT_TRUE(endsWithLowerBlock(rows));
  ASSERT_TRUE(click("Copy Code"));
  // Clicking copies the grouped code, dash included, to this display's clipboard.
  EXPECT_TRUE(waitFor([] { return clipboardText() == "ABCD-EFGH"; }, 5s));

  // Paired and online with work: one work row per place, no primary action.
  auto paired = statusIn(DaemonState::paired(
      "https://kelvane.app", "host-1", core::HostSnapshot::online("2026-12-14T00:00:00Z", 3)));
  paired.work.push_back({.place = "Obby World",
                         .phase = core::StudioWork::Phase::working,
                         .tool = "run_code",
                         .since = std::nullopt});
  publish(paired);
  rows = labels(menuWith("\u25CF Obby World"));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "Copy Code"), 0);
  EXPECT_TRUE(endsWithLowerBlock(rows)) << ::testing::PrintToString(rows);
  // The linked state is expected to pick an icon whose name contains "true"; the icon is then
  // checked again on both panels.
  EXPECT_NE(itemProperty("IconName").find("true"), std::string::npos);
  expectIconShowsOnAnyPanel();

  // No host: the socket goes away and the menu says so.
  runner_.run(server_->close());
  server_.reset();
  std::filesystem::remove(paths_.control);
  rows = labels(menuWith("This computer"));
  EXPECT_TRUE(endsWithLowerBlock(rows)) << ::testing::PrintToString(rows);
  // The work row is gone, not merely greyed.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "(\u25CF Obby World)"), 0);
}

TEST_F(TrayAppTest, MenuAPanelOpensShowsTheWorkAsItIsNow) {
  start();
  menuWith("Test Box");
  // The agent's last call ended 15 s ago, and the host stays quiet from here.
  const auto since = std::chrono::system_clock::now() - 15s;
  // An idle place whose last call ended 15 s ago. Nothing is published after this, so any later
  // change in the menu comes from the app itself.
  auto status = statusIn(DaemonState::paired(
      "https://kelvane.app", "host-1", core::HostSnapshot::online("2026-12-14T00:00:00Z", 1)));
  status.work.push_back({.place = "Demo Place",
                         .phase = core::StudioWork::Phase::idle,
                         .tool = "execute_luau",
                         .since = core::ISOTime::string(since)});
  publish(status);
  ASSERT_TRUE(waitFor([&] {
    for (const auto& row : menu()) {
      if (row.label.ends_with("Demo Place")) return true;
    }
    return false;
  })) << ::testing::PrintToString(labels(menu()));

  // Past the linger, a panel opens the menu the way panels do.
  while (std::chrono::system_clock::now() < since + 21s) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(panelSends("AboutToShow"));
  ASSERT_TRUE(panelSends("opened"));
  std::vector<std::string> rows;
  waitFor(
      [&] {
        rows = labels(menu());
        // Waits for the first row to leave "Working", so the expectations below check the state
        // after it changed.
        return !rows.empty() && rows[0] != "Working";
      },
      kelvane::testing::scaled(5s));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], "Ready") << ::testing::PrintToString(rows);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "(\u25CB Demo Place)"), rows.end())
      << ::testing::PrintToString(rows);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "(    Ran Luau just now)"), rows.end())
      << ::testing::PrintToString(rows);
  EXPECT_TRUE(panelSends("closed"));
}

TEST_F(TrayAppTest, SettingsHidesOnCloseAndQuitLeavesTheHostRunning) {
  start();
  menuWith("Test Box");
  ASSERT_TRUE(click("Settings\u2026"));
  ASSERT_TRUE(waitFor([] {
    auto window = findWindow("Kelvane Settings");
    return window && window->viewable;
  }));
  // Sends the close the way a window manager would; the window should then be unmapped but still
  // exist.
  closeWindow(findWindow("Kelvane Settings")->id);
  ASSERT_TRUE(waitFor([] {
    auto window = findWindow("Kelvane Settings");
    return window && !window->viewable;
  }));
  // Still running, still answering over the bus.
  EXPECT_FALSE(app_->wait(300ms).has_value());
  EXPECT_FALSE(menu().empty());

  ASSERT_TRUE(click("Quit Kelvane"));
  // Quitting exits with status 0 and sends the host no shutdown, and the control socket still
  // answers afterwards.
  EXPECT_EQ(app_->wait(kelvane::testing::scaled(10s)), 0) << app_->stderrText();
  EXPECT_EQ(host_->shutdowns.load(), 0);
  EXPECT_TRUE(runner_.run(foundation::ControlServer::answers(paths_.control, 2s)));
}

TEST_F(TrayAppTest, ConnectLinkFromASecondLaunchPairsOnlyAnUnpairedHost) {
  start();
  menuWith("Test Box");
  struct Case {
    const char* link;
    bool paired;
    int pairs;
  };
  // Cases run in order and only the last publishes a paired status, so the first three meet an
  // unpaired host. A query string is accepted, while a trailing slash on the path or another host
  // is refused.
  const Case cases[] = {
      {"kelvane://studio-host/connect?from=web", false, 1},
      {"kelvane://studio-host/connect/", false, 0},
      {"kelvane://elsewhere/connect", false, 0},
      {"kelvane://studio-host/connect", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    if (c.paired) {
      publish(statusIn(DaemonState::paired("https://kelvane.app", "host-1",
                                           core::HostSnapshot::online("2026-12-14T00:00:00Z", 0))));
      // The icon turns to the linked one once the app has the new status.
      ASSERT_TRUE(
          waitFor([&] { return itemProperty("IconName").find("true") != std::string::npos; }));
    }
    const int before = host_->pairs.load();
    auto second = launch({c.link});
    // The second launch hands the link over and ends.
    EXPECT_EQ(second->wait(kelvane::testing::scaled(10s)), 0) << second->stderrText();
    // When a pair is expected the wait can take up to a scaled 5 s. Otherwise 500 ms gives a
    // wrongly sent request time to show up.
    waitFor([&] { return host_->pairs.load() > before; },
            c.pairs ? kelvane::testing::scaled(5s) : 500ms);
    EXPECT_EQ(host_->pairs.load() - before, c.pairs);
  }
  // After every handoff the first instance is still running.
  EXPECT_FALSE(app_->wait(10ms).has_value());
}

// Characters as a person counts them.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

TEST_F(TrayAppTest, HeaderLeadsWithItsTitleInShortRowsAndADownHostRedrawsNothing) {
  start();
  menuWith("Test Box");
  runner_.run(server_->close());
  server_.reset();
  std::filesystem::remove(paths_.control);
  // With the host gone, the title row stays in full ink, and the rows after it are greyed.
  const auto rows = menuWith("This computer");
  ASSERT_GE(rows.size(), 2u);
  // The title first, in full ink; the rows under it grey.
  EXPECT_TRUE(rows[0].enabled) << rows[0].label;
  EXPECT_EQ(rows[1].label, "This computer");
  EXPECT_FALSE(rows[1].enabled);
  for (const auto& row : rows) {
    // Leading spaces are left out of the count, so indented rows are held to 60 characters of
    // text.
    const auto text = std::string_view(row.label).substr(
        row.label.find_first_not_of(' ') == std::string::npos ? 0
                                                              : row.label.find_first_not_of(' '));
    EXPECT_LE(characters(text), 60u) << row.label;
  }

  // The menu's own signal for the change just read may still be on its way
  // (the menu server sends it when idle, after answering the read): let it
  // land before counting.
  countLayoutUpdates();
  int seen = -1;
  auto quietSince = std::chrono::steady_clock::now();
  // Waits, up to 15 s, for a full second with no new LayoutUpdated, so late signals from the read
  // above are not counted as changes.
  ASSERT_TRUE(waitFor(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (layoutUpdates_ != seen) {
          seen = layoutUpdates_;
          quietSince = now;
        }
        return now - quietSince >= 1s;
      },
      15s));
  const auto settled = menu();

  // The app keeps trying to reach the host; nothing the menu shows changes.
  layoutUpdates_ = 0;
  waitFor([] { return false; }, 4s);
  EXPECT_EQ(layoutUpdates_, 0);
  EXPECT_EQ(labels(menu()), labels(settled));
}

TEST_F(TrayAppTest, InstalledCopyTakesKelvaneLinksAndFollowsItsBundle) {
  // An installed bundle, and the desktop entry a copy elsewhere left behind,
  // holding the links.
  const std::string bundle = sandbox + "/home/Applications/Kelvane.app";
  // The bundle layout the app reads: its executable, a vistrel script and Info.json.
  std::filesystem::create_directories(bundle);
  std::filesystem::copy_file(KELVANE_BINARY, bundle + "/Kelvane",
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(bundle + "/vistrel") << "#!/bin/sh\n";
  std::filesystem::permissions(bundle + "/vistrel", std::filesystem::perms::owner_all);
  std::ofstream(bundle + "/Info.json")
      << R"({"identifier":"app.kelvane.mac","version":"1.2.0","build":"120"})";
  const std::string entry = sandbox + "/data/applications/app.kelvane.mac.desktop";
  std::filesystem::create_directories(sandbox + "/data/applications");
  // A stale entry under the bundle's own identifier, pointing at another location. It is expected
  // to be rewritten to point at this copy.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Kelvane\n"
                          "Exec=/old/Kelvane.app/Kelvane %u\nMimeType=x-scheme-handler/kelvane;\n";
  // Another handler for the same scheme, made the default through mimeapps.list; the installed
  // copy is expected to take that default back.
  std::ofstream(sandbox + "/data/applications/other.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
         "MimeType=x-scheme-handler/kelvane;\n";
  std::ofstream(sandbox + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/kelvane=other.desktop\n";

  start(bundle + "/Kelvane");
  const std::string exec = "Exec=" + bundle + "/Kelvane %u\n";
  ASSERT_TRUE(waitFor([&] { return readText(entry).find(exec) != std::string::npos; }))
      << readText(entry) << app_->stderrText();
  const std::string text = readText(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/kelvane;\n"), std::string::npos) << text;
  const auto icon = text.find("Icon=");
  ASSERT_NE(icon, std::string::npos) << text;
  // 5 is the length of "Icon="; the path runs from there to the end of that line.
  const std::string iconPath = text.substr(icon + 5, text.find('\n', icon) - icon - 5);
  EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(iconPath); }, 5s)) << iconPath;

  // What `gio mime x-scheme-handler/kelvane` reads.
  std::string handler;
  EXPECT_TRUE(waitFor(
      [&] {
        // Asks GIO for the scheme's default handler, which reads the desktop entries and
        // mimeapps.list under XDG_DATA_HOME and XDG_CONFIG_HOME.
        GAppInfo* info = g_app_info_get_default_for_uri_scheme("kelvane");
        handler = info && g_app_info_get_id(info) ? g_app_info_get_id(info) : "";
        if (info) g_object_unref(info);
        return handler == "app.kelvane.mac.desktop";
      },
      5s))
      << handler;

  // The host's service gets the session's display before it starts.
  const std::string calls = sandbox + "/systemctl.log";
  // systemctl is the recording stub that main puts first on PATH; each call appends its arguments
  // as one line.
  ASSERT_TRUE(waitFor([&] {
    return readText(calls).find("--user start app.kelvane.mac.host.service") != std::string::npos;
  })) << readText(calls);
  const auto log = readText(calls);
  // Both calls are expected, with import-environment earlier in the log. A missing import gives
  // npos, the largest value, and fails the check.
  EXPECT_LT(log.find("--user import-environment DISPLAY"),
            log.find("--user start app.kelvane.mac.host.service"))
      << log;
  app_.reset();
  std::filesystem::remove_all(bundle);
}

// With no private TMPDIR or XDG_RUNTIME_DIR the host keeps its temporary
// files in its home; another user's folder there keeps it from starting.
// The app still runs, says in its menu which folder stands in the way and
// whose it is, and puts nothing of its own into the open TMPDIR.
TEST_F(TrayAppTest, AHostThatCannotStartIsShownInTheMenu) {
  // Handing a folder to another uid needs root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs the right to give a folder to another user";
  // The test's own host server is closed so the app has to start the host itself.
  runner_.run(server_->close());
  server_.reset();
  const std::string open = sandbox + "/open";
  std::filesystem::create_directories(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  const std::string tmp = paths_.home + "/.kelvane-host-tmp";
  std::filesystem::create_directories(tmp);
  // A uid with no account, so the owner appears in the message by number.
  const uid_t other = 3000000;  // a uid with no account
  ASSERT_EQ(::chown(tmp.c_str(), other, -1), 0);

  // TMPDIR points at a world-writable folder and XDG_RUNTIME_DIR is left out, the case the comment
  // above describes.
  start(KELVANE_BINARY, {{"TMPDIR", open}, {"XDG_RUNTIME_DIR", std::nullopt}});
  const std::string why =
      "The folder " + tmp + " belongs to uid " + std::to_string(other) + ", not to you.";
  std::string shown;
  EXPECT_TRUE(waitFor(
      [&] {
        // The header wraps the sentence over rows at its blanks.
        shown.clear();
        for (const auto& row : menu()) {
          const auto first = row.label.find_first_not_of(' ');
          if (first != std::string::npos) shown += row.label.substr(first) + " ";
        }
        return shown.find(why) != std::string::npos;
      },
      kelvane::testing::scaled(15s)))
      << shown << app_->stderrText();
  // The app left nothing of its own in the open TMPDIR.
  EXPECT_TRUE(std::filesystem::is_empty(open));
  app_.reset();
  std::filesystem::remove_all(tmp);
  std::filesystem::remove_all(open);
}

}  // namespace
}  // namespace kelvane::app::gtk

int main(int argc, char** argv) {
  // mkdtemp replaces the Xs in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/kelvane-tray-test-XXXXXX";
  kelvane::app::gtk::sandbox = mkdtemp(pattern);
  const auto& sandbox = kelvane::app::gtk::sandbox;
  // HOME, TMPDIR and the XDG folders all point into the sandbox. The test process and every app it
  // launches, which inherit this environment, then read and write only there.
  std::filesystem::create_directories(sandbox + "/home");
  std::filesystem::create_directories(sandbox + "/tmp");
  // The private TMPDIR is owner-only, unlike the open one made by the host test.
  std::filesystem::permissions(sandbox + "/tmp", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(sandbox + "/config/kelvane");
  // Welcomed already, so no first-run page is opened.
  std::ofstream(sandbox + "/config/kelvane/defaults.conf") << "[Defaults]\nwelcomed=true\n";
  setenv("HOME", (sandbox + "/home").c_str(), 1);
  setenv("TMPDIR", (sandbox + "/tmp").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (sandbox + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (sandbox + "/data").c_str(), 1);
  // A folder that is never created, so no system-wide desktop entries or mime defaults take part.
  setenv("XDG_DATA_DIRS", (sandbox + "/none").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (sandbox + "/none").c_str(), 1);
  // GIO_USE_VFS=local keeps GIO on its local file system, and NO_AT_BRIDGE turns off the
  // accessibility bridge.
  setenv("GIO_USE_VFS", "local", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // The service manager as a recorder: an installed copy starts the host
  // through it.
  std::filesystem::create_directories(sandbox + "/bin");
  // The stub appends its arguments as one line to systemctl.log, which the installed-copy test
  // reads back.
  std::ofstream(sandbox + "/bin/systemctl")
      << "#!/bin/sh\necho \"$*\" >> '" << sandbox << "/systemctl.log'\n";
  std::filesystem::permissions(sandbox + "/bin/systemctl", std::filesystem::perms::owner_all);
  // The stub's folder goes first on PATH. A missing PATH falls back to "/usr/bin:/bin".
  setenv(
      "PATH",
      (sandbox + "/bin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(),
      1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  // Cleanup errors are ignored, and the tests' exit status is returned unchanged.
  std::filesystem::remove_all(sandbox, ignored);
  return status;
}
