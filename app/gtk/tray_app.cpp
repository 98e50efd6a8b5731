#include "app/gtk/tray_app.h"

#include <gtk/gtk.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app/gtk/glib_scheduler.h"
#include "app/gtk/settings_window.h"
#include "app/gtk/tray_menu.h"
#include "app/linux/command_runner.h"
#include "app/linux/desktop_files.h"
#include "app/linux/desktop_services.h"
#include "app/linux/feed_update_component.h"
#include "app/linux/key_file_defaults.h"
#include "app/linux/update_worker.h"
#include "app/linux/user_services.h"
#include "app/model/control_clients.h"
#include "app/model/updater.h"
#include "core/host_paths.h"
#include "core/menu_summary.h"

namespace kelvane::app::gtk {

bool isConnectLink(std::string_view uri) {
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const char* path = g_uri_get_path(parsed);
  const bool match = scheme && std::string_view(scheme) == "kelvane" && host &&
                     std::string_view(host) == "studio-host" && path &&
                     std::string_view(path) == "/connect";
  g_uri_unref(parsed);
  return match;
}

void handleLinks(model::AppModel& model, const std::vector<std::string>& uris) {
  for (const auto& uri : uris) {
    if (!isConnectLink(uri)) continue;
    const auto* connected = model.link().as<core::Link::Connected>();
    if (connected && connected->status.state.as<core::DaemonState::Unpaired>()) model.pair();
  }
}

namespace {

constexpr const char* appId = "app.kelvane.mac";
constexpr const char* serviceDomain = "kelvane.app";
constexpr const char* credits =
    "Keeps Roblox Studio on this Mac within reach of your Kelvane agent.";

GtkWidget* activeWindow() {
  GApplication* app = g_application_get_default();
  return app ? GTK_WIDGET(gtk_application_get_active_window(GTK_APPLICATION(app))) : nullptr;
}

// The update component's windows as plain GTK dialogs.
class DialogUpdatePrompt final : public linux::UpdatePrompt {
 public:
  bool appHasFocus() override {
    GtkWidget* window = activeWindow();
    return window && gtk_window_is_active(GTK_WINDOW(window));
  }
  void offer(const model::UpdateItem& item, std::function<void(Choice)> answer) override {
    GtkWidget* dialog =
        message(GTK_MESSAGE_QUESTION, "Kelvane " + item.displayVersion + " is available.",
                "Install it now? It is used from the next start.");
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Skip This Version", 2);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Later", 1);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Install", 0);
    auto* owned = new std::function<void(Choice)>(std::move(answer));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto& fn = *static_cast<std::function<void(Choice)>*>(data);
          gtk_widget_destroy(GTK_WIDGET(d));
          fn(response == 0 ? Choice::install : response == 2 ? Choice::skip : Choice::later);
        }),
        owned,
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(Choice)>*>(data); },
        GConnectFlags{});
    gtk_widget_show(dialog);
  }
  void upToDate() override { tell(GTK_MESSAGE_INFO, "You\u2019re up to date.", ""); }
  void failed(const std::string& text) override {
    tell(GTK_MESSAGE_ERROR, "The update did not finish.", text);
  }
  void installed(const model::UpdateItem& item) override {
    tell(GTK_MESSAGE_INFO, "Kelvane " + item.displayVersion + " is installed.",
         "It runs from the next start.");
  }

 private:
  static GtkWidget* message(GtkMessageType type, const std::string& title,
                            const std::string& text) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, type, GTK_BUTTONS_NONE,
                                               "%s", title.c_str());
    if (!text.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    }
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    return dialog;
  }
  static void tell(GtkMessageType type, const std::string& title, const std::string& text) {
    GtkWidget* dialog = message(type, title, text);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }
};

// Owns the app's long-lived objects and answers the application's events.
// Everything runs on the main thread except the control clients' context.
class TrayApp {
 public:
  explicit TrayApp(GtkApplication* app)
      : app_(app),
        environment_(core::processEnvironment()),
        home_(core::userHomeFolder()),
        configHome_(linux::configHome(environment_, home_)),
        bundle_(linux::readBundleInfo(linux::runningBundleFolder())),
        executable_(bundle_.location + "/" + std::string(linux::appExecutableName)),
        work_(boost::asio::make_work_guard(io_)),
        clientThread_([this] { io_.run(); }),
        clients_(io_.get_executor()),
        agent_(configHome_, executable_, runner_),
        opener_(environment_, home_),
        loginItem_(configHome_, executable_,
                   [this](const std::string& folder) { opener_.openFolder(folder); }),
        defaults_(configHome_ + "/kelvane"),
        log_(linux::makeJournalLog("app")),
        model_(model::AppPorts{
            .main = main_,
            .now = [] { return std::chrono::system_clock::now(); },
            .clients = clients_,
            .agent = agent_,
            .loginItem = loginItem_,
            .defaults = defaults_,
            .notifier = notifier_,
            .opener = opener_,
            .clipboard = clipboard_,
            .permissions = permissions_,
            .log = *log_,
            .bundle = bundle_,
            .home = home_,
            .paths = core::HostPaths::current(environment_, home_, core::privateTempDir()),
        }) {}

  ~TrayApp() {
    settings_.reset();
    tray_.reset();
    updater_.reset();
    work_.reset();
    io_.stop();
    clientThread_.join();
  }

  // Puts the app together once launching has finished.
  void launched() {
    updater_ = model::Updater::makeIfConfigured(
        bundle_, model::UpdaterPorts{
                     .main = main_,
                     .notifier = notifier_,
                     .activation = activation_,
                     .wake = wake_,
                     .log = *log_,
                     .makeComponent =
                         [this](const model::BundleInfo& bundle) {
                           return std::make_unique<linux::FeedUpdateComponent>(
                               linux::FeedUpdateConfig{.feedUrl = bundle.updateFeed.value_or(""),
                                                       .publicKey = bundle.updateKey.value_or(""),
                                                       .bundle = bundle},
                               main_, worker_, defaults_, prompt_,
                               [] { return std::chrono::system_clock::now(); }, *log_);
                         },
                 });
    settings_ = std::make_unique<SettingsWindow>(
        model_, updater_.get(),
        SettingsWindow::FrameStore{
            .load = [this] { return defaults_.windowFrame(model::settingsFrameName); },
            .save =
                [this](const SettingsWindow::Frame& f) {
                  defaults_.setWindowFrame(model::settingsFrameName, f);
                }});
    tray_ =
        std::make_unique<TrayMenu>(model_, updater_.get(),
                                   model::MenuCallbacks{
                                       .settings = [this] { showSettings(); },
                                       .about = [this] { showAbout(); },
                                       .quit = [this] { g_application_quit(G_APPLICATION(app_)); },
                                   },
                                   core::privateTempDir() + "/kelvane-icons");
    model::Updater* updater = updater_.get();
    model_.setOnHostOutdated([updater] {
      if (updater) updater->checkInBackground("outdated");
    });
    model_.start();
  }

  // The user opened the app again: Settings, unless a window already shows.
  void reopened() {
    if (settings_ && settings_->visible()) return;
    for (GList* w = gtk_application_get_windows(app_); w; w = w->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(w->data))) return;
    }
    showSettings();
  }

  void opened(const std::vector<std::string>& uris) { handleLinks(model_, uris); }

  // Whether the launch itself was already seen.
  bool activatedOnce_ = false;

  void showSettings() {
    settings_->show();
    GtkWidget* window = settings_->window();
    if (!gtk_window_get_application(GTK_WINDOW(window))) {
      gtk_window_set_application(GTK_WINDOW(window), app_);
    }
  }

  void showAbout() {
    if (!about_) {
      about_ = gtk_about_dialog_new();
      gtk_window_set_application(GTK_WINDOW(about_), app_);
      auto* about = GTK_ABOUT_DIALOG(about_);
      gtk_about_dialog_set_program_name(about, "Kelvane");
      gtk_about_dialog_set_version(about, model::versionString(bundle_).c_str());
      gtk_about_dialog_set_comments(about, credits);
      gtk_about_dialog_set_website(about, model::defaultWebOrigin.data());
      gtk_about_dialog_set_website_label(about, serviceDomain);
      gtk_about_dialog_set_logo_icon_name(about, nullptr);
      // The acknowledgements travel with the bundle when it has them.
      if (auto text = linux::readFile(bundle_.location + "/Acknowledgements.txt")) {
        gtk_about_dialog_set_license(about, text->c_str());
      }
      g_signal_connect(about_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
      g_signal_connect(about_, "response", G_CALLBACK(gtk_widget_hide), nullptr);
    }
    gtk_window_present(GTK_WINDOW(about_));
  }

 private:
  GtkApplication* app_;
  core::Environment environment_;
  std::string home_;
  std::string configHome_;
  model::BundleInfo bundle_;
  std::string executable_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread clientThread_;
  GlibScheduler main_;
  model::CoreControlClientFactory clients_;
  linux::SerialCommandRunner runner_;
  linux::SystemdUserAgent agent_;
  linux::GioOpener opener_;
  linux::XdgAutostartLoginItem loginItem_;
  linux::KeyFileDefaults defaults_;
  linux::LibnotifyNotifier notifier_;
  linux::SelectionClipboard clipboard_;
  linux::GrantedPermissions permissions_;
  linux::TrayActivationPolicy activation_;
  linux::LogindWake wake_;
  linux::CurlUpdateWorker worker_;
  DialogUpdatePrompt prompt_;
  std::unique_ptr<model::Log> log_;
  model::AppModel model_;
  std::unique_ptr<model::Updater> updater_;
  std::unique_ptr<SettingsWindow> settings_;
  std::unique_ptr<TrayMenu> tray_;
  GtkWidget* about_ = nullptr;
};

void addAction(GtkApplication* app, const char* name, void (*run)(TrayApp&), TrayApp** owner) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  struct Bound {
    void (*run)(TrayApp&);
    TrayApp** owner;
  };
  g_signal_connect_data(
      action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        auto* bound = static_cast<Bound*>(data);
        if (*bound->owner) bound->run(**bound->owner);
      }),
      new Bound{run, owner}, [](gpointer data, GClosure*) { delete static_cast<Bound*>(data); },
      GConnectFlags{});
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
}

void onStartup(GApplication* a, gpointer data) {
  auto** owner = static_cast<TrayApp**>(data);
  // A tray app has no window to keep it alive.
  g_application_hold(a);
  *owner = new TrayApp(GTK_APPLICATION(a));
  auto* app = GTK_APPLICATION(a);
  addAction(
      app, "settings", [](TrayApp& t) { t.showSettings(); }, owner);
  addAction(
      app, "about", [](TrayApp& t) { t.showAbout(); }, owner);
  addAction(
      app, "quit", [](TrayApp&) { g_application_quit(g_application_get_default()); }, owner);
  addAction(
      app, "close",
      [](TrayApp&) {
        if (GtkWidget* w = activeWindow()) gtk_window_close(GTK_WINDOW(w));
      },
      owner);
  const char* settingsKeys[] = {"<Primary>comma", nullptr};
  const char* quitKeys[] = {"<Primary>q", nullptr};
  const char* closeKeys[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(app, "app.settings", settingsKeys);
  gtk_application_set_accels_for_action(app, "app.quit", quitKeys);
  gtk_application_set_accels_for_action(app, "app.close", closeKeys);
  (*owner)->launched();
}

// The first activation is the launch itself; later ones are the user
// opening the app again.
void onActivate(GApplication*, gpointer data) {
  auto* t = *static_cast<TrayApp**>(data);
  if (!t) return;
  if (t->activatedOnce_) t->reopened();
  t->activatedOnce_ = true;
}

void onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* t = *static_cast<TrayApp**>(data);
  if (!t) return;
  // A launch with a link counts as the launch too.
  t->activatedOnce_ = true;
  std::vector<std::string> uris;
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    uris.emplace_back(uri);
    g_free(uri);
  }
  t->opened(uris);
}

}  // namespace

int runTrayApp(int argc, char** argv) {
  // Without a display GTK would only warn; say what the person can do instead.
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs(
        "The Kelvane tray app needs a graphical session, and no display could be opened. "
        "Use `Kelvane host` for the host.\n",
        stderr);
    return 1;
  }
  GtkApplication* app = gtk_application_new(appId, G_APPLICATION_HANDLES_OPEN);
  TrayApp* tray = nullptr;
  g_signal_connect(app, "startup", G_CALLBACK(onStartup), &tray);
  g_signal_connect(app, "activate", G_CALLBACK(onActivate), &tray);
  g_signal_connect(app, "open", G_CALLBACK(onOpen), &tray);
  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  delete tray;
  g_object_unref(app);
  return status;
}

}  // namespace kelvane::app::gtk
