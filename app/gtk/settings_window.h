#pragma once

#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "app/model/settings_view.h"

namespace kelvane::app::gtk {

// The app's one ordinary window: made on the first show, hidden (never
// destroyed) when closed, and redrawn from the model whenever a value it
// shows changes. Main thread only.
class SettingsWindow {
 public:
  using Frame = std::array<int, 4>;  // x, y, width, height
  struct FrameStore {
    std::function<std::optional<Frame>()> load;
    std::function<void(const Frame&)> save;
  };

  SettingsWindow(model::AppModel& model, model::Updater* updater, FrameStore frames);
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  void show();
  bool visible() const;
  GtkWidget* window() const { return window_; }

 private:
  void make();
  void scheduleRedraw();
  void redraw();
  void confirmDisconnect();
  static gboolean refreshTick(gpointer self);
  static void onMap(GtkWidget*, gpointer self);
  GtkWidget* section(const char* title, const std::string& footer);
  GtkWidget* addRow(GtkWidget* list, const std::string& title, GtkWidget* trailing,
                    const std::string& description = {});

  model::AppModel& model_;
  model::Updater* updater_;
  FrameStore frames_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  std::optional<model::SettingsView> shown_;
  guint redrawSource_ = 0;
  guint refresh_ = 0;
  bool confirmingDisconnect_ = false;
  std::shared_ptr<SettingsWindow*> self_;
};

}  // namespace kelvane::app::gtk
