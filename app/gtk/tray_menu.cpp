#include "app/gtk/tray_menu.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <algorithm>
#include <filesystem>
#include <numeric>

#include "app/gtk/pixbufs.h"
#include "app/model/pixel_images.h"

namespace kelvane::app::gtk {
namespace {

using Weak = std::weak_ptr<TrayMenu*>;

bool reduceMotion() {
  gboolean animations = TRUE;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
  }
  return !animations;
}

// The name a picture's files take when first written.
std::string iconBase(bool connected, core::Motion motion, std::int64_t frame) {
  std::string base = "kelvane-" + model::menubarImageKey(connected, motion, frame);
  for (auto& c : base) {
    if (!g_ascii_isalnum(c) && c != '-') c = '-';
  }
  return base;
}

// The frames the icon goes through while its state holds: the one it shows
// when still or under reduce motion, else the motion's whole cycle.
std::vector<std::int64_t> shownFrames(const model::IconFrame& frame, bool reduceMotion) {
  if (frame.motion == core::Motion::still || reduceMotion) return {frame.frame};
  std::vector<std::int64_t> frames(static_cast<std::size_t>(core::Glyph::frameCount(frame.motion)));
  std::iota(frames.begin(), frames.end(), 0);
  return frames;
}

}  // namespace

TrayMenu::TrayMenu(model::AppModel& model, model::Updater* updater, model::MenuCallbacks callbacks,
                   std::string iconFolder, model::MainScheduler& main, model::Log& log)
    : model_(model),
      updater_(updater),
      callbacks_(std::move(callbacks)),
      iconFolder_(std::move(iconFolder)),
      log_(log),
      main_(main),
      self_(std::make_shared<TrayMenu*>(this)),
      timer_(main, model::MenuTimer::Actions{.rebuild = [this] { rebuild(); },
                                             .refresh = [this] { refresh(); }}) {
  std::error_code ignored;
  std::filesystem::create_directories(iconFolder_, ignored);
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  g_signal_connect(menu_, "show", G_CALLBACK(onShow), this);
  g_signal_connect(menu_, "hide", G_CALLBACK(onHide), this);
  const bool reduce = reduceMotion();
  const auto first = model::iconFrame(model_.link(), model_.now(), reduce);
  indicator_ =
      app_indicator_new_with_path("app.kelvane.mac", iconName(first, reduce).c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, iconFolder_.c_str());
  app_indicator_set_title(indicator_, "Kelvane");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // A panel opens the exported menu without ever showing the GtkMenu: it
  // asks the root first and tells of the opening and closing.
  DbusmenuServer* server = nullptr;
  g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
  if (server) {
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &exported_, nullptr);
    g_object_unref(server);
  }
  if (exported_) {
    g_signal_connect(exported_, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(onAboutToShow),
                     this);
    g_signal_connect(exported_, DBUSMENU_MENUITEM_SIGNAL_EVENT "::" DBUSMENU_MENUITEM_EVENT_OPENED,
                     G_CALLBACK(onPanelEvent), this);
    g_signal_connect(exported_, DBUSMENU_MENUITEM_SIGNAL_EVENT "::" DBUSMENU_MENUITEM_EVENT_CLOSED,
                     G_CALLBACK(onPanelEvent), this);
  }
  // Every observed value can change a row, the icon or the header.
  Weak weak = self_;
  model_.observe([weak](model::AppModel::Field) {
    if (auto self = weak.lock()) (*self)->scheduleRebuild();
  });
  if (updater_) {
    updater_->observe([weak] {
      if (auto self = weak.lock()) (*self)->scheduleRebuild();
    });
  }
  rebuild();
}

TrayMenu::~TrayMenu() {
  self_.reset();
  if (iconRetry_) iconRetry_->cancel();
  for (guint source : {rebuildSource_, animation_}) {
    if (source != 0) g_source_remove(source);
  }
  g_signal_handlers_disconnect_by_data(menu_, this);
  if (exported_) {
    g_signal_handlers_disconnect_by_data(exported_, this);
    g_object_unref(exported_);
  }
  g_object_unref(indicator_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void TrayMenu::scheduleRebuild() {
  if (rebuildSource_ != 0) return;
  rebuildSource_ = g_idle_add(
      [](gpointer data) {
        auto* self = static_cast<TrayMenu*>(data);
        self->rebuildSource_ = 0;
        self->rebuild();
        return G_SOURCE_REMOVE;
      },
      this);
}

void TrayMenu::rebuild() {
  updateIcon();
  const auto now = model_.now();
  const auto rows = model::statusMenuRows(model_, updater_, callbacks_, now);
  timer_.rebuilt(model_.link(), now);
  std::vector<Drawn> drawn;
  for (const auto& row : rows) collect(row, drawn);
  // Every rebuild is a new layout for the panel to fetch: skip it when no
  // shown row changed (a reconnect attempt changes nothing the menu shows).
  if (drawn == shown_) return;
  gtk_container_foreach(
      GTK_CONTAINER(menu_), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); }, nullptr);
  for (const auto& row : drawn) draw(row);
  shown_ = std::move(drawn);
}

void TrayMenu::collectText(const std::string& text, std::vector<Drawn>& out, bool indented) {
  for (auto& line : model::wrapLines(text)) {
    out.push_back({.kind = Drawn::Kind::text,
                   .label = indented ? "    " + line : std::move(line),
                   .enabled = false});
  }
}

void TrayMenu::collectHeader(const model::MenuHeader& header, std::vector<Drawn>& out) {
  const auto& summary = header.summary;
  // The title comes first in full ink, apart from the grey rows under it;
  // choosing it does nothing. The panel reads its name for the whole block.
  out.push_back({.kind = Drawn::Kind::item,
                 .label = summary.title,
                 .enabled = true,
                 .accessibleName = header.accessibilityLabel()});
  collectText(header.secondLine(), out);
  if (!summary.work.empty()) {
    for (const auto& line : summary.work) {
      collectText((line.active ? "\u25CF " : "\u25CB ") + line.place, out);
      collectText(line.doing, out, true);
    }
  } else {
    if (!summary.detail.empty()) collectText(summary.detail, out);
    if (summary.hint) collectText(*summary.hint, out);
  }
  if (summary.code) collectText("Code: " + *summary.code, out);
  if (header.error) collectText(*header.error, out);
}

void TrayMenu::collect(const model::MenuRow& row, std::vector<Drawn>& out) {
  using Kind = model::MenuRow::Kind;
  switch (row.kind) {
    case Kind::header:
      if (row.header) collectHeader(*row.header, out);
      return;
    case Kind::separator:
      out.push_back({.kind = Drawn::Kind::separator});
      return;
    case Kind::sectionHeader:
      collectText(row.title, out);
      return;
    case Kind::item: {
      Drawn item{.kind = Drawn::Kind::item,
                 .label = row.title,
                 .enabled = row.enabled,
                 .target = row.target,
                 .run = row.run};
      if (!row.key.empty()) {
        gtk_accelerator_parse(("<Primary>" + row.key).c_str(), &item.key, &item.modifiers);
        if (row.modifiers & model::KeyModifier::option) {
          item.modifiers = static_cast<GdkModifierType>(item.modifiers | GDK_MOD1_MASK);
        }
      }
      out.push_back(std::move(item));
      if (row.subtitle) collectText(*row.subtitle, out, true);
      return;
    }
  }
}

void TrayMenu::draw(const Drawn& row) {
  GtkWidget* item = nullptr;
  switch (row.kind) {
    case Drawn::Kind::separator:
      item = gtk_separator_menu_item_new();
      break;
    case Drawn::Kind::text:
    case Drawn::Kind::item:
      item = gtk_menu_item_new_with_label(row.label.c_str());
      gtk_widget_set_sensitive(item, row.enabled);
      if (row.key != 0) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), row.key,
                                  row.modifiers);
      }
      if (!row.accessibleName.empty()) {
        atk_object_set_name(gtk_widget_get_accessible(item), row.accessibleName.c_str());
      }
      if (row.run) {
        auto* run = new std::function<void()>(row.run);
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto& fn = *static_cast<std::function<void()>*>(data);
              if (fn) fn();
            }),
            run, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
            GConnectFlags{});
      }
      break;
  }
  gtk_widget_show(item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
}

std::string TrayMenu::iconName(const model::IconFrame& frame, bool reduceMotion) {
  const std::string base = iconBase(frame.connected, frame.motion, frame.frame);
  if (const auto it = written_.find(base); it != written_.end()) {
    iconWritten(frame, reduceMotion);
    return it->second;
  }
  // A panel looks a name up again only when it changes: a name it was given
  // while its files could not be written (a full disk) is written anew
  // under another.
  const bool failedBefore = failed_.contains(base);
  const std::string name = failedBefore ? base + "-again" : base;
  // One picture per size in the theme's folders, so a panel that asks for
  // 22 pixels gets one drawn for 22 rather than a blurred larger one; and
  // the largest beside them for panels that read the folder itself.
  bool written = true;
  for (const int pixels : model::menubarIconSizes) {
    const std::string size = std::to_string(pixels);
    written = written &&
              writePng(*model::menubarImage(frame.connected, frame.motion, frame.frame, pixels),
                       iconFolder_ + "/hicolor/" + size + "x" + size + "/status/" + name + ".png");
  }
  written = written && writePng(*model::menubarImage(frame.connected, frame.motion, frame.frame),
                                iconFolder_ + "/" + name + ".png");
  // Counted as written only once all its files are.
  if (written) {
    written_.emplace(base, name);
    failed_.erase(base);
    iconWritten(frame, reduceMotion);
    return name;
  }
  failed_.insert(base);
  // Told once each time the icon goes missing, not at every retry or
  // animation frame that fails after it, nor at each unwritten frame of an
  // animation written in part.
  if (!iconMissing_) {
    iconMissing_ = true;
    log_.error("Could not write the menu bar icon " + base + " into " + iconFolder_ +
               "; it is tried again until it is written");
  }
  retryIcon();
  return base;
}

void TrayMenu::iconWritten(const model::IconFrame& frame, bool reduceMotion) {
  // The picture shown now is there: a retry left for an earlier one that
  // failed has nothing more to do.
  iconRetryWait_ = iconRetryFirst;
  if (iconRetry_) {
    iconRetry_->cancel();
    iconRetry_.reset();
  }
  // The icon is whole again only once every picture it goes through now is
  // written; the animation itself tries the others at each of their turns.
  if (iconMissing_ && std::ranges::all_of(shownFrames(frame, reduceMotion), [&](std::int64_t f) {
        return written_.contains(iconBase(frame.connected, frame.motion, f));
      })) {
    iconMissing_ = false;
  }
}

void TrayMenu::retryIcon() {
  if (iconRetry_) return;
  const auto wait = iconRetryWait_;
  iconRetryWait_ = std::min(iconRetryWait_ * 2, iconRetryLongest);
  Weak weak = self_;
  iconRetry_ = main_.after(wait, [weak] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->iconRetry_.reset();
    // The picture of now, which may differ from the one that failed.
    (*self)->updateIcon();
  });
}

void TrayMenu::updateIcon() {
  const bool reduce = reduceMotion();
  const auto frame = model::iconFrame(model_.link(), model_.now(), reduce);
  const auto image = model::menubarImage(frame.connected, frame.motion, frame.frame);
  app_indicator_set_icon_full(indicator_, iconName(frame, reduce).c_str(),
                              image->accessibilityDescription.c_str());
  if (animation_ != 0 && animationInterval_ == frame.interval) return;
  if (animation_ != 0) {
    g_source_remove(animation_);
    animation_ = 0;
    animationInterval_.reset();
  }
  if (!frame.interval) return;
  animationInterval_ = frame.interval;
  animation_ = g_timeout_add(
      static_cast<guint>(frame.interval->count()),
      [](gpointer data) {
        auto* self = static_cast<TrayMenu*>(data);
        // The tick re-arms itself with the interval it wants now.
        self->animation_ = 0;
        self->animationInterval_.reset();
        self->updateIcon();
        return G_SOURCE_REMOVE;
      },
      this);
}

void TrayMenu::refresh() {
  model_.refreshPermissions();
  // At once rather than after this turn, so the layout a panel reads next
  // already holds the texts of now.
  rebuild();
}

void TrayMenu::onShow(GtkWidget*, gpointer self) { static_cast<TrayMenu*>(self)->timer_.opened(); }

void TrayMenu::onHide(GtkWidget*, gpointer self) { static_cast<TrayMenu*>(self)->timer_.closed(); }

gboolean TrayMenu::onAboutToShow(DbusmenuMenuitem*, gpointer self) {
  static_cast<TrayMenu*>(self)->timer_.aboutToShow();
  return FALSE;
}

gboolean TrayMenu::onPanelEvent(DbusmenuMenuitem*, const gchar* name, GVariant*, guint,
                                gpointer self) {
  auto& timer = static_cast<TrayMenu*>(self)->timer_;
  if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_OPENED) == 0) {
    timer.opened();
  } else {
    timer.closed();
  }
  return FALSE;
}

}  // namespace kelvane::app::gtk
