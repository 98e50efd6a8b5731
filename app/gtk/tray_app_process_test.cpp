// The tray app as its own process inside a private session bus and X
// server: a fake status-notifier watcher stands in for the panel and a fake
// host answers on the control socket. The menu is read and clicked over
// D-Bus, the way a panel does it.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "async_test_runner.h"
#include "core/host_paths.h"
#include "host/foundation/control_handler.h"
#include "host/foundation/control_server.h"
#include "subprocess.h"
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

std::string sandbox;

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
  FakeWatcher() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, 10s, [this] { return owned_; });
  }
  ~FakeWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // The registered item as (bus name, object path).
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mutex_);
    return item_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    item_.reset();
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {call, property, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* watcher = static_cast<FakeWatcher*>(self);
          std::lock_guard lock(watcher->mutex_);
          watcher->owned_ = true;
          watcher->ready_.notify_all();
        },
        nullptr, this, nullptr);
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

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
  std::mutex mutex_;
  std::condition_variable ready_;
  bool owned_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

// A host that publishes whatever status the test sets and counts requests.
class FakeHost final : public foundation::ControlHandler {
 public:
  boost::asio::awaitable<core::DaemonStatus> status() override {
    std::lock_guard lock(mutex_);
    co_return status_;
  }
  boost::asio::awaitable<void> pair(std::optional<std::string>,
                                    std::optional<std::string>) override {
    ++pairs;
    co_return;
  }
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

GVariant* callSync(GDBusConnection* bus, const std::string& name, const std::string& path,
                   const char* interface, const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args,
                                     nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// One menu row as the panel would show it.
struct PanelRow {
  std::int32_t id = 0;
  std::string label;  // "-" for a separator
  bool enabled = true;
};

class TrayAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new kelvane::testing::XvfbServer("1024x768x24");
    setenv("DISPLAY", display_->display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    watcher_ = new FakeWatcher;
  }
  static void TearDownTestSuite() {
    delete watcher_;
    watcher_ = nullptr;
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    watcher_->forget();
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus_);
    paths_ = core::currentHostPaths();
    host_ = std::make_shared<FakeHost>();
    host_->set(statusIn(DaemonState::unpaired(core::UnpairedWhy::new_)));
    serve();
  }
  void TearDown() override {
    app_.reset();
    if (server_) runner_.run(server_->close());
    g_object_unref(bus_);
  }

  void serve() {
    server_ =
        runner_.run(foundation::ControlServer::serve(paths_.control, paths_.controlToken, host_));
  }
  void publish(core::DaemonStatus status) {
    host_->set(status);
    runner_.run(server_->broadcast(std::move(status)));
  }

  std::unique_ptr<kelvane::testing::Subprocess> launch(std::vector<std::string> args = {}) {
    args.insert(args.begin(), KELVANE_BINARY);
    return std::make_unique<kelvane::testing::Subprocess>(kelvane::testing::Subprocess::Options{
        .argv = args, .env = {}, .fd3 = -1, .captureStderr = true});
  }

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
  void start() {
    app_ = launch();
    // Generous: a loaded machine can take a while to start GTK.
    ASSERT_TRUE(waitFor([&] { return watcher_->item().has_value(); }, 30s)) << app_->stderrText();
    auto [name, path] = *watcher_->item();
    itemName_ = name;
    GVariant* reply = callSync(bus_, name, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    ASSERT_TRUE(reply);
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    menuPath_ = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(reply);
  }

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
      g_variant_get(child, "(i@a{sv}@av)", &row.id, &props, nullptr);
      const gchar* text = nullptr;
      const gchar* type = nullptr;
      gboolean enabled = TRUE;
      gboolean visible = TRUE;
      g_variant_lookup(props, "label", "&s", &text);
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "enabled", "b", &enabled);
      g_variant_lookup(props, "visible", "b", &visible);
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

  static std::vector<std::string> labels(const std::vector<PanelRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.enabled ? row.label : "(" + row.label + ")");
    return out;
  }

  // Waits for a menu holding `label` (in any row) and returns it.
  std::vector<PanelRow> menuWith(const std::string& label) {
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
};

// A top-level window with this title that is mapped, or none.
struct XWindowInfo {
  Window id = 0;
  bool viewable = false;
};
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
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

TEST_F(TrayAppTest, MenuFollowsTheHostThroughItsStates) {
  start();
  EXPECT_FALSE(itemProperty("IconName").empty());
  EXPECT_FALSE(itemProperty("IconThemePath").empty());

  const std::vector<std::string> lowerBlock = {"-", "Open Kelvane",   "Show Host Log",
                                               "-", "Settings\u2026", "About Kelvane",
                                               "-", "Quit Kelvane"};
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
  publish(statusIn(DaemonState::pairing("https://kelvane.app", code)));
  rows = labels(menuWith("Copy Code"));
  EXPECT_NE(std::find(rows.begin(), rows.end(), "(Code: ABCD-EFGH)"), rows.end())
      << ::testing::PrintToString(rows);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Cancel"), rows.end());
  EXPECT_TRUE(endsWithLowerBlock(rows));
  ASSERT_TRUE(click("Copy Code"));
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
  EXPECT_NE(itemProperty("IconName").find("true"), std::string::npos);

  // No host: the socket goes away and the menu says so.
  runner_.run(server_->close());
  server_.reset();
  std::filesystem::remove(paths_.control);
  rows = labels(menuWith("This Mac"));
  EXPECT_TRUE(endsWithLowerBlock(rows)) << ::testing::PrintToString(rows);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "(\u25CF Obby World)"), 0);
}

TEST_F(TrayAppTest, SettingsHidesOnCloseAndQuitLeavesTheHostRunning) {
  start();
  menuWith("Test Box");
  ASSERT_TRUE(click("Settings\u2026"));
  ASSERT_TRUE(waitFor([] {
    auto window = findWindow("Kelvane Settings");
    return window && window->viewable;
  }));
  closeWindow(findWindow("Kelvane Settings")->id);
  ASSERT_TRUE(waitFor([] {
    auto window = findWindow("Kelvane Settings");
    return window && !window->viewable;
  }));
  // Still running, still answering over the bus.
  EXPECT_FALSE(app_->wait(300ms).has_value());
  EXPECT_FALSE(menu().empty());

  ASSERT_TRUE(click("Quit Kelvane"));
  EXPECT_EQ(app_->wait(10s), 0) << app_->stderrText();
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
    EXPECT_EQ(second->wait(10s), 0) << second->stderrText();
    waitFor([&] { return host_->pairs.load() > before; }, c.pairs ? 5s : 500ms);
    EXPECT_EQ(host_->pairs.load() - before, c.pairs);
  }
  EXPECT_FALSE(app_->wait(10ms).has_value());
}

}  // namespace
}  // namespace kelvane::app::gtk

int main(int argc, char** argv) {
  char pattern[] = "/tmp/kelvane-tray-test-XXXXXX";
  kelvane::app::gtk::sandbox = mkdtemp(pattern);
  const auto& sandbox = kelvane::app::gtk::sandbox;
  std::filesystem::create_directories(sandbox + "/home");
  std::filesystem::create_directories(sandbox + "/tmp");
  std::filesystem::permissions(sandbox + "/tmp", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(sandbox + "/config/kelvane");
  // Welcomed already, so no first-run page is opened.
  std::ofstream(sandbox + "/config/kelvane/defaults.conf") << "[Defaults]\nwelcomed=true\n";
  setenv("HOME", (sandbox + "/home").c_str(), 1);
  setenv("TMPDIR", (sandbox + "/tmp").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (sandbox + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (sandbox + "/data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (sandbox + "/none").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (sandbox + "/none").c_str(), 1);
  setenv("GIO_USE_VFS", "local", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(sandbox, ignored);
  return status;
}
