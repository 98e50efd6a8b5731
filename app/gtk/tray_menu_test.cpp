// The tray menu in this process, on a private X server and no session bus:
// the events a panel sends over D-Bus are handed to the exported menu the
// way the menu server hands them on.

#include "app/gtk/tray_menu.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/model/testing/app_fixture.h"
#include "core/iso_time.h"
#include "xvfb_server.h"

namespace kelvane::app::gtk {
namespace {

using namespace std::chrono_literals;
using Phase = core::StudioWork::Phase;

class TrayMenuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The menu is reached here, not over a bus; none may be started for it.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvane-test-bus", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    display_ = new kelvane::testing::XvfbServer("800x600x24");
    setenv("DISPLAY", display_->display().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  static DbusmenuMenuitem* exported(TrayMenu& tray) {
    DbusmenuServer* server = nullptr;
    g_object_get(tray.indicator(), "dbus-menu-server", &server, nullptr);
    DbusmenuMenuitem* root = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    g_object_unref(server);
    g_object_unref(root);  // the server keeps it
    return root;
  }
  static std::vector<std::string> labels(DbusmenuMenuitem* root) {
    std::vector<std::string> out;
    for (GList* child = dbusmenu_menuitem_get_children(root); child; child = child->next) {
      const gchar* label = dbusmenu_menuitem_property_get(DBUSMENU_MENUITEM(child->data),
                                                          DBUSMENU_MENUITEM_PROP_LABEL);
      out.emplace_back(label ? label : "");
    }
    return out;
  }
  static bool shows(const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  }
  static void panelEvent(DbusmenuMenuitem* root, const char* name) {
    GVariant* data = g_variant_ref_sink(g_variant_new_string(""));
    dbusmenu_menuitem_handle_event(root, name, data, 0);
    g_variant_unref(data);
  }

  static inline kelvane::testing::XvfbServer* display_ = nullptr;
};

TEST_F(TrayMenuTest, OpeningTheMenuShowsTheTimesTextsAndRefreshesOnlyWhileOpen) {
  model::testing::AppFixture app;
  app.defaults.booleans["welcomed"] = true;
  auto& model = app.started();
  auto status = core::samples::status(core::samples::online());
  status.work.push_back({.place = "Demo Place",
                         .phase = Phase::idle,
                         .tool = "execute_luau",
                         .since = core::ISOTime::string(app.wallNow - 15s)});
  app.deliver(status);
  TrayMenu tray(model, nullptr, {}, app.root + "/icons", app.main, app.log);
  DbusmenuMenuitem* root = exported(tray);
  ASSERT_EQ(labels(root).at(0), "Working");

  // The wall clock moved on while no timer ran (the computer slept): a panel
  // asks before it opens the menu, and the menu is drawn anew for it.
  app.wallNow += 10s;
  dbusmenu_menuitem_send_about_to_show(root, nullptr, nullptr);
  auto rows = labels(root);
  EXPECT_EQ(rows.at(0), "Ready");
  EXPECT_TRUE(shows(rows, "\u25CB Demo Place")) << ::testing::PrintToString(rows);

  // Open, it is drawn every second; closed, no more.
  panelEvent(root, DBUSMENU_MENUITEM_EVENT_OPENED);
  app.wallNow += 50s;
  app.main.advance(1s);
  rows = labels(root);
  EXPECT_TRUE(shows(rows, "    Ran Luau 1 min ago")) << ::testing::PrintToString(rows);
  panelEvent(root, DBUSMENU_MENUITEM_EVENT_CLOSED);
  app.wallNow += 60s;
  app.main.advance(1s);
  EXPECT_TRUE(shows(labels(root), "    Ran Luau 1 min ago"));

  // The menu shown by GTK itself (no panel to read it) does the same.
  GtkWidget* menu = GTK_WIDGET(app_indicator_get_menu(tray.indicator()));
  gtk_widget_show(menu);
  EXPECT_TRUE(shows(labels(root), "    Ran Luau 2 min ago"));
  gtk_widget_hide(menu);
}

// The icon folder could not take the icon when the state was first drawn (a
// full disk at login; here a file stands where its size folders go): once
// it can, the next update writes the files and shows a name a panel looks
// up anew, and the failure was logged once.
TEST_F(TrayMenuTest, AnIconThatCouldNotBeWrittenIsWrittenAtTheNextUpdate) {
  model::testing::AppFixture app;
  app.defaults.booleans["welcomed"] = true;
  auto& model = app.started();
  const std::string icons = app.root + "/icons";
  std::filesystem::create_directories(icons);
  { std::ofstream(icons + "/hicolor") << "in the way"; }
  auto files = [&](const std::string& name) {
    std::vector<std::string> out{icons + "/" + name + ".png"};
    for (const int pixels : model::menubarIconSizes) {
      const std::string size = std::to_string(pixels);
      out.push_back(icons + "/hicolor/" + size + "x" + size + "/status/" + name + ".png");
    }
    return out;
  };
  auto allThere = [&](const std::string& name) {
    for (const auto& file : files(name)) {
      if (!std::filesystem::is_regular_file(file)) return false;
    }
    return true;
  };
  auto complaints = [&] {
    return std::count_if(app.log.entries.begin(), app.log.entries.end(),
                         [](const auto& e) { return e.second.starts_with("Could not write"); });
  };

  TrayMenu tray(model, nullptr, {}, icons, app.main, app.log);
  const std::string blank = app_indicator_get_icon(tray.indicator());
  EXPECT_FALSE(allThere(blank));
  tray.rebuild();
  EXPECT_EQ(complaints(), 1);

  std::filesystem::remove(icons + "/hicolor");
  tray.rebuild();
  const std::string shown = app_indicator_get_icon(tray.indicator());
  EXPECT_NE(shown, blank);
  EXPECT_TRUE(allThere(shown)) << shown;
  EXPECT_EQ(complaints(), 1);
}

}  // namespace
}  // namespace kelvane::app::gtk
