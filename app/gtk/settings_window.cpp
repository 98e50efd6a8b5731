/*
 * Builds the Settings window from model::settingsView and keeps it current. make creates the
 * window once and subscribes to the model and the updater; every change goes through
 * scheduleRedraw, which merges changes into one idle redraw, and redraw rebuilds the whole form
 * only when the new view differs from shown_. While the window is mapped, a one-second timer
 * refreshes permissions. Buttons and switches own heap-held callbacks that GLib frees along with
 * their widgets. The destructor resets self_ first, so observers that outlive the window stop
 * reaching it.
 */
#include "app/gtk/settings_window.h"

#include "app/model/menu_header.h"

namespace kelvane::app::gtk {
namespace {

// Minimum width of the form box in pixels; its height is left free (-1).
constexpr int formWidth = 460;

// Labels are left-aligned; wrapped ones stop growing at 60 characters, and secondary ones take the
// theme's "dim-label" style.
GtkWidget* label(const std::string& text, bool secondary = false, bool wrap = false) {
  GtkWidget* widget = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(widget), 0);
  if (wrap) {
    gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(widget), 60);
  }
  if (secondary) gtk_style_context_add_class(gtk_widget_get_style_context(widget), "dim-label");
  return widget;
}

// Buttons and switches hand their action to a callback owned by the widget.
template <typename Fn>
void onSignal(GtkWidget* widget, const char* signal, Fn fn) {
  // The callback is moved to the heap and deleted by the destroy notify when the handler goes with
  // its widget; the unary + turns the captureless lambda into a plain function pointer for
  // G_CALLBACK.
  auto* owned = new Fn(std::move(fn));
  g_signal_connect_data(
      widget, signal,
      G_CALLBACK(+[](GtkWidget* w, gpointer data) { (*static_cast<Fn*>(data))(w); }), owned,
      [](gpointer data, GClosure*) { delete static_cast<Fn*>(data); }, GConnectFlags{});
}

// A flipped switch hands the wanted state to `change`, which answers the
// state read back afterwards; the switch then shows that, not the flip. A
// failed change leaves the view unchanged, so no redraw would correct it.
template <typename Fn>
void onSwitch(GtkWidget* widget, Fn change) {
  // settling marks the handler's own set_active call, so a state-set it raises returns FALSE at
  // once and change runs once per flip. Returning TRUE tells GTK the handler has set the state
  // itself. Example: the login switch is off, the person flips it on, change(true) answers false,
  // so the switch goes back to off.
  struct Owned {
    Fn change;
    bool settling = false;
  };
  auto* owned = new Owned{std::move(change)};
  g_signal_connect_data(
      widget, "state-set", G_CALLBACK(+[](GtkSwitch* sw, gboolean on, gpointer data) -> gboolean {
        auto& self = *static_cast<Owned*>(data);
        if (self.settling) return FALSE;
        const bool now = self.change(on != FALSE);
        self.settling = true;
        gtk_switch_set_active(sw, now);
        gtk_switch_set_state(sw, now);
        self.settling = false;
        return TRUE;
      }),
      owned, [](gpointer data, GClosure*) { delete static_cast<Owned*>(data); }, GConnectFlags{});
}

// Only sets the starting state; onSwitch is attached afterwards, so this call runs no change.
GtkWidget* switchFor(bool on) {
  GtkWidget* widget = gtk_switch_new();
  gtk_switch_set_active(GTK_SWITCH(widget), on);
  gtk_widget_set_valign(widget, GTK_ALIGN_CENTER);
  return widget;
}

// A 7 by 7 square in the tone's colour, or mid grey (0.55) for a tone without one; the heap colour
// is freed with the draw handler, which returns FALSE so drawing continues.
GtkWidget* toneSquare(core::Tone tone) {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, 7, 7);
  gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
  auto colour =
      new model::Colour(model::toneColour(tone).value_or(model::Colour{0.55, 0.55, 0.55, 1}));
  g_signal_connect_data(
      area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
        const auto& c = *static_cast<model::Colour*>(data);
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
        cairo_rectangle(cr, 0, 0, 7, 7);
        cairo_fill(cr);
        return FALSE;
      }),
      colour, [](gpointer data, GClosure*) { delete static_cast<model::Colour*>(data); },
      GConnectFlags{});
  // A picture of the tone only; the title beside it says the same.
  atk_object_set_role(gtk_widget_get_accessible(area), ATK_ROLE_REDUNDANT_OBJECT);
  return area;
}

}  // namespace

// Keeps running once a second until the unmap handler or the destructor removes refresh_.
gboolean SettingsWindow::refreshTick(gpointer data) {
  static_cast<SettingsWindow*>(data)->model_.refreshPermissions();
  return G_SOURCE_CONTINUE;
}

// Refreshes at once, then starts the timer; the zero check keeps a repeated map from adding a
// second timer.
void SettingsWindow::onMap(GtkWidget*, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  self->model_.refreshPermissions();
  if (self->refresh_ == 0) self->refresh_ = g_timeout_add_seconds(1, refreshTick, self);
}

// self_ exists so the observers given out in make can hold a weak_ptr to this window instead of a
// raw pointer.
SettingsWindow::SettingsWindow(model::AppModel& model, model::Updater* updater, FrameStore frames)
    : model_(model),
      updater_(updater),
      frames_(std::move(frames)),
      self_(std::make_shared<SettingsWindow*>(this)) {}

// Resetting self_ first means any model or updater notification from here on finds the weak
// pointer expired and schedules nothing.
SettingsWindow::~SettingsWindow() {
  self_.reset();
  // Destroying a shown window unmaps it: its handlers must not reach this
  // object, whose timers are already gone, any more.
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  // Each source is removed only if pending and then zeroed, so no idle redraw or refresh tick runs
  // on a destroyed object.
  for (guint* source : {&redrawSource_, &refresh_}) {
    if (*source != 0) g_source_remove(*source);
    *source = 0;
  }
  // Destroying the window also destroys the form's widgets, which frees the callbacks they own.
  if (window_) gtk_widget_destroy(window_);
}

// False before the first show, since the window is only made then.
bool SettingsWindow::visible() const { return window_ && gtk_widget_get_visible(window_); }

// The redraw runs before presenting, so a window shown again first shows the current view; present
// also raises a window already on screen.
void SettingsWindow::show() {
  if (!window_) make();
  redraw();
  gtk_window_present(GTK_WINDOW(window_));
}

void SettingsWindow::make() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(model::settingsTitle).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // A saved position replaces the centred one.
  if (frames_.load) {
    // A saved frame is x, y, width, height; only the position is applied, as the window is not
    // resizable.
    if (auto frame = frames_.load()) gtk_window_move(GTK_WINDOW(window_), (*frame)[0], (*frame)[1]);
  }
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  // Sets the form's minimum width; the window takes its size from it.
  gtk_widget_set_size_request(box_, formWidth, -1);
  g_object_set(box_, "margin", 18, nullptr);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  // Closing only hides; the next show brings the same window back.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) {
                     auto* self = static_cast<SettingsWindow*>(data);
                     // Position and size are read before hiding, while the window is still on
                     // screen.
                     if (self->frames_.save) {
                       Frame frame{};
                       gtk_window_get_position(GTK_WINDOW(w), &frame[0], &frame[1]);
                       gtk_window_get_size(GTK_WINDOW(w), &frame[2], &frame[3]);
                       self->frames_.save(frame);
                     }
                     gtk_widget_hide(w);
                     // TRUE stops the default handler, which would destroy the window.
                     return TRUE;
                   }),
                   this);
  // Permissions granted elsewhere show within a second while the form is up.
  g_signal_connect(window_, "map", G_CALLBACK(onMap), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<SettingsWindow*>(data);
                     // Stops the refresh timer while hidden; the next map starts a new one.
                     if (self->refresh_ != 0) g_source_remove(self->refresh_);
                     self->refresh_ = 0;
                   }),
                   this);

  // The field that changed is not looked at: every change schedules a redraw, and redraw decides
  // whether anything differs.
  std::weak_ptr<SettingsWindow*> weak = self_;
  model_.observe([weak](model::AppModel::Field) {
    if (auto self = weak.lock()) (*self)->scheduleRedraw();
  });
  if (updater_) {
    updater_->observe([weak] {
      if (auto self = weak.lock()) (*self)->scheduleRedraw();
    });
  }
}

// Merges changes: any number before the idle source runs give one redraw. redrawSource_ is cleared
// before redraw, so a change made during the redraw schedules another.
void SettingsWindow::scheduleRedraw() {
  if (redrawSource_ != 0) return;
  redrawSource_ = g_idle_add(
      [](gpointer data) {
        auto* self = static_cast<SettingsWindow*>(data);
        self->redrawSource_ = 0;
        self->redraw();
        return G_SOURCE_REMOVE;
      },
      this);
}

GtkWidget* SettingsWindow::section(const char* title, const std::string& footer) {
  GtkWidget* heading = gtk_label_new(nullptr);
  // Escaped markup keeps characters such as "&" or "<" in the title from being read as markup.
  gchar* markup = g_markup_printf_escaped("<b>%s</b>", title);
  gtk_label_set_markup(GTK_LABEL(heading), markup);
  g_free(markup);
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_widget_set_margin_top(heading, 6);
  gtk_box_pack_start(GTK_BOX(box_), heading, FALSE, FALSE, 0);
  GtkWidget* frame = gtk_frame_new(nullptr);
  GtkWidget* list = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
  gtk_container_add(GTK_CONTAINER(frame), list);
  gtk_box_pack_start(GTK_BOX(box_), frame, FALSE, FALSE, 0);
  // Packed now so it sits under the rows that are added to the list later.
  if (!footer.empty())
    gtk_box_pack_start(GTK_BOX(box_), label(footer, true, true), FALSE, FALSE, 0);
  // The returned list box is what addRow fills with rows.
  return list;
}

GtkWidget* SettingsWindow::addRow(GtkWidget* list, const std::string& title, GtkWidget* trailing,
                                  const std::string& description) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  g_object_set(row, "margin", 8, nullptr);
  // Without a title an empty label takes the spare width, so the trailing widget still sits at the
  // right edge.
  if (!title.empty()) {
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 1);
    gtk_box_pack_start(GTK_BOX(texts), label(title), FALSE, FALSE, 0);
    if (!description.empty())
      gtk_box_pack_start(GTK_BOX(texts), label(description, true), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
  } else {
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new(nullptr), TRUE, TRUE, 0);
  }
  if (trailing) gtk_box_pack_end(GTK_BOX(row), trailing, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(list), row);
  return row;
}

// The form is rebuilt from scratch: all children of box_ are destroyed and made again from the
// view, so widgets and their callbacks never outlive one view.
void SettingsWindow::redraw() {
  if (!window_) return;
  auto view = model::settingsView(model_, updater_, model_.now());
  // An equal view means nothing on screen would change, so the rebuild is skipped; this needs
  // SettingsView to compare by value.
  if (shown_ == view) return;
  shown_ = view;
  gtk_container_foreach(
      GTK_CONTAINER(box_), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); }, nullptr);

  const auto& mac = view.thisMac;
  GtkWidget* list = section("This computer", mac.footer);
  GtkWidget* status = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(status), toneSquare(mac.tone), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(status), label(mac.status), FALSE, FALSE, 0);
  addRow(list, "Status", status);
  if (mac.name) addRow(list, "Name", label(*mac.name, true));
  if (mac.account) addRow(list, "Account", label(*mac.account, true));
  if (mac.host) addRow(list, "Host", label(*mac.host, true));
  // The button row is added only when it has at least one button.
  if (mac.primary || mac.canDisconnect) {
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (mac.primary) {
      GtkWidget* primary = gtk_button_new_with_label(mac.primary->label.c_str());
      // The action is copied into the callback, so the button performs what the view offered when
      // it was drawn.
      onSignal(primary, "clicked",
               [this, action = mac.primary->action](GtkWidget*) { model_.perform(action); });
      gtk_box_pack_start(GTK_BOX(buttons), primary, FALSE, FALSE, 0);
    }
    if (mac.canDisconnect) {
      GtkWidget* disconnect = gtk_button_new_with_label("Disconnect\u2026");
      gtk_style_context_add_class(gtk_widget_get_style_context(disconnect), "destructive-action");
      onSignal(disconnect, "clicked", [this](GtkWidget*) { confirmDisconnect(); });
      gtk_box_pack_start(GTK_BOX(buttons), disconnect, FALSE, FALSE, 0);
    }
    addRow(list, "", buttons);
  }

  if (view.liveView) {
    list = section("Live View", view.liveView->footer);
    for (const auto& permission : view.liveView->rows) {
      GtkWidget* trailing = nullptr;
      // Granted permissions show as text; the others get a button that asks for them, and the
      // refresh timer picks up a grant made elsewhere.
      if (permission.allowed) {
        trailing = label("Allowed", true);
      } else {
        trailing = gtk_button_new_with_label("Allow\u2026");
        onSignal(trailing, "clicked",
                 [this, p = permission.permission](GtkWidget*) { model_.ask(p); });
      }
      addRow(list, permission.title, trailing, permission.description);
    }
  }

  if (view.general) {
    list = section("General", {});
    GtkWidget* login = switchFor(view.general->opensAtLogin);
    // Answers the value the model reads back after the change, which may differ from what was
    // asked.
    onSwitch(login, [this](bool on) {
      model_.setOpensAtLogin(on);
      return model_.opensAtLogin();
    });
    addRow(list, "Open Kelvane at login", login);
  }

  // Needs updater_ as well as the view, since every control in this section calls through it.
  if (view.updates && updater_) {
    const auto& updates = *view.updates;
    list = section("Updates", {});
    GtkWidget* checks = switchFor(updates.checksAutomatically);
    onSwitch(checks, [this](bool on) {
      updater_->setChecksAutomatically(on);
      return updater_->checksAutomatically();
    });
    addRow(list, "Check for updates automatically", checks);
    GtkWidget* installs = switchFor(updates.installsAutomatically);
    // The installs switch is greyed out whenever the view says it cannot be changed.
    gtk_widget_set_sensitive(installs, updates.installsSwitchEnabled);
    onSwitch(installs, [this](bool on) {
      updater_->setInstallsAutomatically(on);
      return updater_->installsAutomatically();
    });
    addRow(list, "Download and install updates automatically", installs);
    addRow(list, "Version", label(updates.version, true));
    addRow(list, "Last checked", label(updates.lastChecked, true));
    GtkWidget* now = gtk_button_new_with_label("Check Now");
    gtk_widget_set_sensitive(now, updates.canCheckNow);
    onSignal(now, "clicked", [this](GtkWidget*) { updater_->checkNow(); });
    addRow(list, "", now);
  }
  // New widgets start hidden, so the rebuilt form must be shown as a whole.
  gtk_widget_show_all(box_);
}

void SettingsWindow::confirmDisconnect() {
  // The flag keeps a second dialog from opening while one is still up; the response handler clears
  // it.
  if (confirmingDisconnect_) return;
  confirmingDisconnect_ = true;
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "%s", std::string(model::disconnectTitle).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           std::string(model::disconnectMessage).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* confirm = gtk_dialog_add_button(GTK_DIALOG(dialog), "Disconnect", GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(confirm), "destructive-action");
  // Cancel is the default, so pressing Enter does not disconnect.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* self = static_cast<SettingsWindow*>(data);
                     self->confirmingDisconnect_ = false;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     // Only the Disconnect button disconnects; Cancel or closing the dialog gives
                     // another response and does nothing.
                     if (response == GTK_RESPONSE_ACCEPT) model::disconnect(self->model_);
                   }),
                   this);
  gtk_widget_show(dialog);
}

}  // namespace kelvane::app::gtk
