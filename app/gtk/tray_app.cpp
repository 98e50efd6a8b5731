/*
 * Runs the Linux tray app on a GtkApplication. runTrayApp initialises GTK, connects startup,
 * activate and open to a shared Launch and runs the application; afterwards it deletes the TrayApp
 * and may replace the process with a new build. onStartup constructs TrayApp, which owns the
 * model's ports, the AppModel and a thread running the control clients' io_context, adds the app's
 * actions and shortcuts, and calls launched to make the updater, Settings window and tray menu and
 * start the model. Later activations reopen Settings, and opened links may start pairing. Update
 * prompts are shown as plain GTK message dialogs.
 */
#include "app/gtk/tray_app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app/gtk/glib_scheduler.h"
#include "app/gtk/pixbufs.h"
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

// Pairing starts only when the link is connected and the daemon reports it is unpaired; the state
// is checked again for each matching link, and other links are ignored.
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
constexpr int aboutLogoPixels = 128;
constexpr const char* credits =
    "Keeps Roblox Studio on this computer within reach of your Kelvane agent.";

// Null when there is no default application or it has no active window.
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
  // Response ids: 0 installs, 2 skips this version, and 1 or any other response, such as closing
  // the dialog, means later. The dialog is destroyed before the answer is given.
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
  // Without a relaunch function the note only says when the build runs; with one, only the
  // Relaunch button (0) calls it.
  void installed(const model::UpdateItem& item, std::function<void()> relaunch) override {
    const std::string title = "Kelvane " + item.displayVersion + " is installed.";
    if (!relaunch) {
      tell(GTK_MESSAGE_INFO, title, "It runs from the next start.");
      return;
    }
    GtkWidget* dialog = message(GTK_MESSAGE_INFO, title,
                                "Relaunch Kelvane to use it now, or it runs from the next start.");
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Later", 1);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "Relaunch", 0);
    auto* owned = new std::function<void()>(std::move(relaunch));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto& fn = *static_cast<std::function<void()>*>(data);
          gtk_widget_destroy(GTK_WIDGET(d));
          if (response == 0) fn();
        }),
        owned, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags{});
    gtk_widget_show(dialog);
  }

 private:
  // The dialogs have no parent window and are centred on screen; the secondary text is added only
  // when there is some.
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
  // Any response, including closing, destroys the dialog.
  static void tell(GtkMessageType type, const std::string& title, const std::string& text) {
    GtkWidget* dialog = message(type, title, text);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }
};

}  // namespace

// The dialog is made to be reused: closing it and any response hide it instead of destroying it.
GtkWidget* makeAboutDialog(const model::BundleInfo& bundle) {
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, "Kelvane");
  gtk_about_dialog_set_version(about, model::versionString(bundle).c_str());
  gtk_about_dialog_set_comments(about, credits);
  gtk_about_dialog_set_website(about, model::defaultWebOrigin.data());
  gtk_about_dialog_set_website_label(about, serviceDomain);
  // The logo is drawn at 128 pixels from the same still studio art as the app icon.
  GdkPixbuf* logo = toPixbuf(*model::studioImage(core::Motion::still, 0, aboutLogoPixels));
  gtk_about_dialog_set_logo(about, logo);
  // The dialog keeps its own reference to the logo, so the local one is dropped here.
  g_object_unref(logo);
  // The acknowledgements travel with the bundle when it has them.
  if (auto text = linux::readFile(bundle.location + "/Acknowledgements.txt")) {
    gtk_about_dialog_set_license(about, text->c_str());
  }
  g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_hide), nullptr);
  return dialog;
}

namespace {

// Owns the app's long-lived objects and answers the application's events.
// Everything runs on the main thread except the control clients' context.
class TrayApp {
 public:
  // Members are built in declaration order: io_ and its work guard exist before clientThread_
  // starts running io_, and the guard keeps run from returning while there is no work. log_ is
  // made before model_, which takes *log_.
  explicit TrayApp(GtkApplication* app)
      : app_(app),
        environment_(core::processEnvironment()),
        home_(core::userHomeFolder()),
        paths_(core::HostPaths::current(environment_, home_)),
        configHome_(linux::configHome(environment_, home_)),
        bundle_(linux::readBundleInfo(linux::runningBundleFolder())),
        executable_(bundle_.location + "/" + std::string(linux::appExecutableName)),
        work_(boost::asio::make_work_guard(io_)),
        clientThread_([this] { io_.run(); }),
        clients_(io_.get_executor()),
        agent_(configHome_, executable_, runner_, linux::displayVariables(environment_)),
        opener_(environment_, home_),
        loginItem_(configHome_, executable_),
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
            .paths = paths_,
            .hostProblem = [this]() -> std::optional<std::string> {
              // Worked out again each time the model asks, from the effective user id and the host
              // paths.
              const auto problem = core::hostFolderProblem(environment_, paths_, ::geteuid());
              if (!problem) return std::nullopt;
              return problem->sentence();
            },
        }) {}

  // Window, tray and updater go before the client thread stops. Resetting the work guard lets
  // io_.run return, stop ends it even with work pending, and join waits for the thread before the
  // members it uses are destroyed.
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
    // Gives null when the bundle has no update configuration; the Settings window, the tray menu
    // and the outdated-host hook below all accept a null updater.
    updater_ = model::Updater::makeIfConfigured(
        bundle_, model::UpdaterPorts{
                     .main = main_,
                     .notifier = notifier_,
                     .activation = activation_,
                     .wake = wake_,
                     .log = *log_,
                     .makeComponent =
                         [this](const model::BundleInfo& bundle) {
                           // A missing feed URL or key is passed on as an empty string.
                           return std::make_unique<linux::FeedUpdateComponent>(
                               linux::FeedUpdateConfig{.feedUrl = bundle.updateFeed.value_or(""),
                                                       .publicKey = bundle.updateKey.value_or(""),
                                                       .bundle = bundle,
                                                       .relaunch = [this] { relaunch(); }},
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
    tray_ = std::make_unique<TrayMenu>(
        model_, updater_.get(),
        model::MenuCallbacks{
            .settings = [this] { showSettings(); },
            .about = [this] { showAbout(); },
            .quit = [this] { g_application_quit(G_APPLICATION(app_)); },
        },
        linux::trayIconFolder(environment_, home_, ::geteuid()), main_, *log_);
    model::Updater* updater = updater_.get();
    // The raw pointer is captured so a missing updater leaves the hook doing nothing.
    model_.setOnHostOutdated([updater] {
      if (updater) updater->checkInBackground("outdated");
    });
    // The desktop entry is written before the model starts, and only when the host can be started
    // from this bundle.
    if (model_.availability() == core::HostAvailability::startable) registerDesktopEntry();
    model_.start();
  }

  // A bundle that keeps the host is the installed app: it belongs among the
  // desktop's applications and receives "kelvane:" links.
  void registerDesktopEntry() {
    // The icon is rewritten when the entry was written or when the icon file is missing; failures
    // are logged and never stop the launch.
    const std::string dataHome = linux::dataHome(environment_, home_);
    const std::string icon = linux::appIconPath(dataHome);
    try {
      const bool written = linux::registerAppEntry(dataHome, executable_, icon);
      if ((written || !std::filesystem::exists(icon)) && !writePng(*appIconImage(), icon)) {
        log_->error("Could not write the app's icon to " + icon);
      }
    } catch (const std::exception& failure) {
      log_->error(std::string("Could not register the app with the desktop: ") + failure.what());
    }
  }

  // The user opened the app again: Settings, unless a window already shows.
  void reopened() {
    // Any visible application window, the About dialog included, counts as already showing.
    if (settings_ && settings_->visible()) return;
    for (GList* w = gtk_application_get_windows(app_); w; w = w->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(w->data))) return;
    }
    showSettings();
  }

  void opened(const std::vector<std::string>& uris) { handleLinks(model_, uris); }

  // Whether the launch itself was already seen.
  bool activatedOnce_ = false;
  // The program to start in place of this one once the app has ended.
  std::optional<std::string> relaunchWith_;

  // The new build runs once this process has let go of the app's name.
  void relaunch() {
    // Only records the program and quits; runTrayApp starts it once everything here has been torn
    // down.
    relaunchWith_ = executable_;
    g_application_quit(G_APPLICATION(app_));
  }

  // The window joins the application once, the first time it is shown, so the app's shortcuts such
  // as Ctrl+W reach it.
  void showSettings() {
    settings_->show();
    GtkWidget* window = settings_->window();
    if (!gtk_window_get_application(GTK_WINDOW(window))) {
      gtk_window_set_application(GTK_WINDOW(window), app_);
    }
  }

  // Made on first use and kept afterwards, since closing only hides it.
  void showAbout() {
    if (!about_) {
      about_ = makeAboutDialog(model_.bundle());
      gtk_window_set_application(GTK_WINDOW(about_), app_);
    }
    gtk_window_present(GTK_WINDOW(about_));
  }

 private:
  GtkApplication* app_;
  core::Environment environment_;
  std::string home_;
  core::HostPaths paths_;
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

// What the application's signal handlers share.
struct Launch {
  // tray stays null when startup failed, and every handler checks for that; status is 1 in that
  // case.
  TrayApp* tray = nullptr;
  int status = 0;
};

// Actions look the TrayApp up through owner at each activation, so they do nothing while it is
// null. The bound pair is freed with the handler, and the action map keeps its own reference to
// the action.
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
  auto* launch = static_cast<Launch*>(data);
  auto** owner = &launch->tray;
  // Construction errors leave tray null and status set, and the rest of startup is skipped.
  try {
    *owner = new TrayApp(GTK_APPLICATION(a));
  } catch (const std::exception& failure) {
    // Nothing may leave a signal handler; without its parts the app cannot run.
    std::fprintf(stderr, "Kelvane could not start: %s\n", failure.what());
    launch->status = 1;
    return;
  }
  // A tray app has no window to keep it alive.
  g_application_hold(a);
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
  // GTK takes each shortcut list as a null-terminated array.
  const char* settingsKeys[] = {"<Primary>comma", nullptr};
  const char* quitKeys[] = {"<Primary>q", nullptr};
  const char* closeKeys[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(app, "app.settings", settingsKeys);
  gtk_application_set_accels_for_action(app, "app.quit", quitKeys);
  gtk_application_set_accels_for_action(app, "app.close", closeKeys);
  (*owner)->launched();
  // Launchers and the About dialog show the app by its picture.
  GdkPixbuf* icon = toPixbuf(*appIconImage());
  // The default icon applies to every window made from here on.
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

// The first activation is the launch itself; later ones are the user
// opening the app again.
void onActivate(GApplication*, gpointer data) {
  auto* t = static_cast<Launch*>(data)->tray;
  // A failed startup left no TrayApp, so there is nothing to activate.
  if (!t) return;
  // The first activation only sets the flag; every later one reopens Settings.
  if (t->activatedOnce_) t->reopened();
  t->activatedOnce_ = true;
}

void onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* t = static_cast<Launch*>(data)->tray;
  if (!t) return;
  // A launch with a link counts as the launch too.
  t->activatedOnce_ = true;
  // Each file is passed on as its URI string; g_file_get_uri returns a copy that is freed here.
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
  // Launch lives on this stack through g_application_run, during which every handler using it
  // runs.
  Launch launch;
  // HANDLES_OPEN makes URIs given at launch, or sent to the running instance, arrive through the
  // open signal.
  GtkApplication* app = gtk_application_new(appId, G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app, "startup", G_CALLBACK(onStartup), &launch);
  g_signal_connect(app, "activate", G_CALLBACK(onActivate), &launch);
  g_signal_connect(app, "open", G_CALLBACK(onOpen), &launch);
  const int ran = g_application_run(G_APPLICATION(app), argc, argv);
  // A failed startup's status takes precedence over what the run returned.
  const int status = launch.status != 0 ? launch.status : ran;
  // The relaunch target is copied out before the TrayApp is deleted.
  const auto relaunchWith = launch.tray ? launch.tray->relaunchWith_ : std::nullopt;
  // The TrayApp is deleted, joining its client thread, and the application released before any
  // exec.
  delete launch.tray;
  g_object_unref(app);
  if (relaunchWith) {
    // The new process gets only its own path as an argument; this run's arguments are not passed
    // on.
    char* const args[] = {const_cast<char*>(relaunchWith->c_str()), nullptr};
    ::execv(relaunchWith->c_str(), args);
    // execv returns only when it failed, with errno set.
    std::fprintf(stderr, "Kelvane could not be started again: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace kelvane::app::gtk
