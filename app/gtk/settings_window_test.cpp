// The Settings window and the About dialog in this process, on a private X
// server.

#include "app/gtk/settings_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "app/gtk/tray_app.h"
#include "app/model/testing/app_fixture.h"
#include "app/model/updater.h"
#include "subprocess.h"
#include "xvfb_server.h"

namespace kelvane::app::gtk {
namespace {

// Every warning and critical GLib or GTK reports, counted and still printed.
int complaints = 0;

GLogWriterOutput countComplaints(GLogLevelFlags level, const GLogField* fields, gsize count,
                                 gpointer data) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) ++complaints;
  return g_log_writer_default(level, fields, count, data);
}

class GtkWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_log_set_writer_func(countComplaints, nullptr, nullptr);
    display_ = new kelvane::testing::XvfbServer("800x600x24");
    setenv("DISPLAY", display_->display().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // gtest ends the suite this way also after a failed test. GTK keeps its
  // connection, unused from here on: closing it would only make GTK complain
  // about the windows it still knows.
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override { complaints = 0; }

  static void iterate() {
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  // The window's switches, in the order they show.
  static std::vector<GtkWidget*> switches(GtkWidget* root) {
    std::vector<GtkWidget*> found;
    if (GTK_IS_SWITCH(root)) found.push_back(root);
    if (GTK_IS_CONTAINER(root)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(root));
      for (GList* child = children; child; child = child->next) {
        for (GtkWidget* inner : switches(GTK_WIDGET(child->data))) found.push_back(inner);
      }
      g_list_free(children);
    }
    return found;
  }

  static inline kelvane::testing::XvfbServer* display_ = nullptr;
};

TEST_F(GtkWindows, SwitchesShowTheStateReadBackNotTheFlip) {
  model::testing::AppFixture app;
  app.defaults.booleans["welcomed"] = true;
  app.loginItem.failure = "Kelvane could not be added to the programs started at login.";
  auto& model = app.started();
  model::testing::FakeActivation activation;
  model::testing::FakeWake wake;
  auto updater = model::Updater::makeIfConfigured(
      {.updateFeed = "https://kelvane.app/feed", .updateKey = "key"},
      {app.main, app.notifier, activation, wake, app.log, [](const model::BundleInfo&) {
         auto component = std::make_unique<model::testing::FakeUpdateComponent>();
         component->settingsLocked = true;
         return component;
       }});
  app.main.runReady();
  SettingsWindow settings(model, updater.get(), {});
  settings.show();
  iterate();

  auto shown = switches(settings.window());
  ASSERT_EQ(shown.size(), 3u) << "login, automatic checks, automatic installs";
  // The person flips each switch; none of the changes takes.
  const bool before[] = {false, true, false};
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gtk_switch_get_active(GTK_SWITCH(shown[i])) != FALSE, before[i]);
    gtk_widget_set_sensitive(shown[i], TRUE);
    gtk_switch_set_active(GTK_SWITCH(shown[i]), !before[i]);
    app.main.runReady();
    iterate();
    shown = switches(settings.window());
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(gtk_switch_get_active(GTK_SWITCH(shown[i])) != FALSE, before[i]);
    EXPECT_EQ(gtk_switch_get_state(GTK_SWITCH(shown[i])) != FALSE, before[i]);
  }
  EXPECT_EQ(model.actionError(), "Kelvane could not be added to the programs started at login.");
  EXPECT_FALSE(model.opensAtLogin());
}

TEST_F(GtkWindows, ASettingsWindowDestroyedWhileShownIsQuiet) {
  model::testing::AppFixture app;
  app.defaults.booleans["welcomed"] = true;
  auto& model = app.started();
  {
    SettingsWindow settings(model, nullptr, {});
    settings.show();
    iterate();
    ASSERT_TRUE(settings.visible());
  }
  iterate();
  EXPECT_EQ(complaints, 0);
}

TEST_F(GtkWindows, AboutShowsTheAppsPictureAndItsVersion) {
  const model::BundleInfo bundle{.location = "/nowhere", .shortVersion = "1.2.0", .build = "120"};
  GtkWidget* about = makeAboutDialog(bundle);
  EXPECT_TRUE(gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(about)));
  EXPECT_EQ(std::string(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(about))),
            model::versionString(bundle));
  gtk_widget_destroy(about);
  EXPECT_EQ(complaints, 0);
}

// The suite's private X server ends with it: run in a child that leaves its
// orphans to this process, nothing the suite started may still be running.
TEST(GtkWindowsSuite, LeavesNoServerRunning) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  kelvane::testing::Subprocess::Options options;
  options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=GtkWindows.*"};
  kelvane::testing::Subprocess suite(options);
  ASSERT_EQ(suite.wait(std::chrono::seconds(60)), 0) << suite.stderrText();
  // What is still running, reaping what has ended.
  auto running = [] {
    std::vector<pid_t> pids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t pid = 0; children >> pid;) {
        if (::waitpid(pid, nullptr, WNOHANG) != pid) pids.push_back(pid);
      }
    }
    return pids;
  };
  // A helper that ends by itself once the suite has gone (a sanitizer's
  // symbolizer, reading from the suite) is given the time to; a server the
  // suite left would run on.
  std::vector<pid_t> left = running();
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = running();
  }
  for (const pid_t pid : left) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " left running";
}

}  // namespace
}  // namespace kelvane::app::gtk
