#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/model/menu_header.h"
#include "app/model/menu_timer.h"
#include "app/model/status_menu.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace kelvane::app::gtk {

// The tray item and its menu. The panel draws the menu from the item's
// D-Bus menu, which carries plain rows only: the header becomes a few
// insensitive rows, subtitles become indented insensitive rows under their
// item, and the Option-alternate row becomes an ordinary row. Main thread only.
class TrayMenu {
 public:
  // Icon pictures are written as PNG files into `iconFolder`, once each.
  // When a write fails (a full disk), `log` is told once and the picture
  // shown then is tried again on a timer of its own until it is written:
  // a still icon has no update that would try it. `main` runs the menu's
  // timers and that retry.
  TrayMenu(model::AppModel& model, model::Updater* updater, model::MenuCallbacks callbacks,
           std::string iconFolder, model::MainScheduler& main, model::Log& log);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // Asks for a rebuild after the current turn of the main loop, so a burst
  // of changes leads to one rebuild.
  void scheduleRebuild();
  void rebuild();

  // The tray item, whose menu a panel reads over D-Bus.
  AppIndicator* indicator() const { return indicator_; }

  // The first wait before a failed icon is written again; each later wait
  // doubles, up to the longest.
  static constexpr std::chrono::milliseconds iconRetryFirst{2000};
  static constexpr std::chrono::milliseconds iconRetryLongest{30000};

 private:
  // One row as the panel shows it. Rows compare by what they show and act
  // on, not by their callbacks.
  struct Drawn {
    enum class Kind { separator, text, item };
    Kind kind = Kind::text;
    std::string label = {};
    bool enabled = true;
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType{};
    std::string accessibleName = {};
    std::string target = {};
    std::function<void()> run = nullptr;
    friend bool operator==(const Drawn& a, const Drawn& b) {
      return a.kind == b.kind && a.label == b.label && a.enabled == b.enabled && a.key == b.key &&
             a.modifiers == b.modifiers && a.accessibleName == b.accessibleName &&
             a.target == b.target;
    }
  };

  void updateIcon();
  // Reads the permissions again and draws the open menu anew.
  void refresh();
  // The frame's icon name, its files written first when they are not yet.
  std::string iconName(const model::IconFrame& frame, bool reduceMotion);
  // After a failed write: draws the icon again later, unless a retry waits.
  void retryIcon();
  // The picture shown now is written: no retry; and once every picture the
  // icon goes through now is written, the next failure is told.
  void iconWritten(const model::IconFrame& frame, bool reduceMotion);
  void collect(const model::MenuRow& row, std::vector<Drawn>& out);
  void collectHeader(const model::MenuHeader& header, std::vector<Drawn>& out);
  static void collectText(const std::string& text, std::vector<Drawn>& out, bool indented = false);
  void draw(const Drawn& row);
  static void onShow(GtkWidget*, gpointer self);
  static void onHide(GtkWidget*, gpointer self);
  static gboolean onAboutToShow(DbusmenuMenuitem*, gpointer self);
  static gboolean onPanelEvent(DbusmenuMenuitem*, const gchar* name, GVariant*, guint,
                               gpointer self);

  model::AppModel& model_;
  model::Updater* updater_;
  model::MenuCallbacks callbacks_;
  std::string iconFolder_;
  model::Log& log_;
  // The name shown for each picture whose files are all written, and the
  // pictures whose writing failed.
  std::map<std::string, std::string> written_;
  std::set<std::string> failed_;
  model::MainScheduler& main_;
  // The pending retry of a failed write, and the wait before the next one.
  std::shared_ptr<model::Scheduled> iconRetry_;
  std::chrono::milliseconds iconRetryWait_ = iconRetryFirst;
  bool iconMissing_ = false;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  // The menu as the panel reads it.
  DbusmenuMenuitem* exported_ = nullptr;
  guint rebuildSource_ = 0;
  guint animation_ = 0;
  std::optional<std::chrono::milliseconds> animationInterval_;
  std::vector<Drawn> shown_;
  std::shared_ptr<TrayMenu*> self_;
  // Last, so its waits end before anything they use.
  model::MenuTimer timer_;
};

}  // namespace kelvane::app::gtk
