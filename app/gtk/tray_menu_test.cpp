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

  // An icon folder that cannot take the icon's size folders (a file stands
  // where they go), as a full disk would refuse them.
  static std::string blockedIconFolder(const model::testing::AppFixture& app) {
    const std::string icons = app.root + "/icons";
    std::filesystem::create_directories(icons);
    std::ofstream(icons + "/hicolor") << "in the way";
    return icons;
  }
  static bool iconFilesThere(const std::string& icons, const std::string& name) {
    std::vector<std::string> files{icons + "/" + name + ".png"};
    for (const int pixels : model::menubarIconSizes) {
      const std::string size = std::to_string(pixels);
      files.push_back(icons + "/hicolor/" + size + "x" + size + "/status/" + name + ".png");
    }
    return std::all_of(files.begin(), files.end(),
                       [](const auto& file) { return std::filesystem::is_regular_file(file); });
  }
  static long iconComplaints(const model::testing::AppFixture& app) {
    return std::count_if(app.log.entries.begin(), app.log.entries.end(),
                         [](const auto& e) { return e.second.starts_with("Could not write"); });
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
  const std::string icons = blockedIconFolder(app);
  auto allThere = [&](const std::string& name) { return iconFilesThere(icons, name); };
  auto complaints = [&] { return iconComplaints(app); };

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

// The same full folder while the host sits paired, online and idle: its
// icon is still, so no state change or animation frame would ever draw it
// again. The failed write tries again on its own timer, soon at first and
// never more than 30 s apart, so the icon shows within that of the space
// coming back, however long the folder was full; the failure is logged once.
TEST_F(TrayMenuTest, AnIconThatCouldNotBeWrittenIsWrittenByItselfOnceThereIsRoom) {
  struct Case {
    std::chrono::milliseconds full;    // how long the folder stays full
    std::chrono::milliseconds within;  // the icon shows this soon after
  };
  for (const Case c : {Case{1s, 3s}, Case{10min, TrayMenu::iconRetryLongest}}) {
    SCOPED_TRACE(std::to_string(c.full.count()) + " ms full");
    model::testing::AppFixture app;
    app.defaults.booleans["welcomed"] = true;
    auto& model = app.started();
    app.deliver(core::samples::status(core::samples::online()));
    const std::string icons = blockedIconFolder(app);
    TrayMenu tray(model, nullptr, {}, icons, app.main, app.log);
    const std::string blank = app_indicator_get_icon(tray.indicator());
    ASSERT_FALSE(iconFilesThere(icons, blank));

    app.main.advance(c.full);
    EXPECT_EQ(app_indicator_get_icon(tray.indicator()), blank);
    std::filesystem::remove(icons + "/hicolor");
    app.main.advance(c.within);
    const std::string shown = app_indicator_get_icon(tray.indicator());
    EXPECT_NE(shown, blank) << "a panel looks up only a name that changed";
    EXPECT_TRUE(iconFilesThere(icons, shown)) << shown;
    EXPECT_EQ(iconComplaints(app), 1);
  }
}

// The disk filled while a working host's icon went through its first cycle:
// some frames were written, the rest are not. Each cycle shows written frames
// between unwritten ones; the failure is told once all the same, until every
// picture the icon shows is written. When the host goes idle on a picture
// that could not be written, its own retry writes it once there is room,
// and a later failure is told anew.
TEST_F(TrayMenuTest, AnAnimationWrittenInPartTellsItsFailureOnce) {
  struct Case {
    Phase phase;
    int writtenFirst;  // frames written before the disk filled
  };
  for (const Case c :
       {Case{Phase::working, 1}, Case{Phase::working, 7}, Case{Phase::opening, 11}}) {
    SCOPED_TRACE(std::to_string(c.writtenFirst) + " frames written first");
    model::testing::AppFixture app;
    app.defaults.booleans["welcomed"] = true;
    auto& model = app.started();
    auto working = core::samples::status(core::samples::online());
    working.work.push_back({.place = "Demo Place",
                            .phase = c.phase,
                            .tool = "execute_luau",
                            .since = core::ISOTime::string(app.wallNow)});
    app.deliver(working);
    const std::string icons = app.root + "/icons";
    TrayMenu tray(model, nullptr, {}, icons, app.main, app.log);
    // One animation tick: the next frame is drawn.
    auto tick = [&] {
      app.wallNow += 140ms;
      tray.rebuild();
    };
    // The disk fills: no size folder can be made where the icon's go.
    auto fill = [&] {
      std::filesystem::rename(icons + "/hicolor", icons + "/hicolor.kept");
      std::ofstream(icons + "/hicolor") << "in the way";
    };
    auto makeRoom = [&] {
      std::filesystem::remove(icons + "/hicolor");
      std::filesystem::rename(icons + "/hicolor.kept", icons + "/hicolor");
    };

    for (int frame = 1; frame < c.writtenFirst; ++frame) tick();
    fill();
    for (int frame = 0; frame < 3 * 13; ++frame) tick();
    EXPECT_EQ(iconComplaints(app), 1);

    app.deliver(core::samples::status(core::samples::online()));
    tray.rebuild();
    const std::string idle = app_indicator_get_icon(tray.indicator());
    EXPECT_EQ(iconComplaints(app), 1);
    makeRoom();
    app.main.advance(TrayMenu::iconRetryLongest);
    const std::string shown = app_indicator_get_icon(tray.indicator());
    EXPECT_NE(shown, idle);
    EXPECT_TRUE(iconFilesThere(icons, shown)) << shown;
    EXPECT_EQ(iconComplaints(app), 1);

    fill();
    app.deliver(working);
    for (int frame = 0; frame < 2 * 13; ++frame) tick();
    EXPECT_EQ(iconComplaints(app), 2);
  }
}

}  // namespace
}  // namespace kelvane::app::gtk
