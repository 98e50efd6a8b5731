#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/model/app_model.h"

typedef struct _GtkWidget GtkWidget;

namespace kelvane::app::gtk {

// The app's own link: scheme "kelvane", host "studio-host", path "/connect";
// query and fragment play no part.
bool isConnectLink(std::string_view uri);

// Starts pairing for each connect link, but only while the host is
// connected and unpaired; every other link, and every link in another
// state, is dropped.
void handleLinks(model::AppModel& model, const std::vector<std::string>& uris);

// The About dialog: the app's name, picture, version, credits and links.
// Hidden, not destroyed, when closed.
GtkWidget* makeAboutDialog(const model::BundleInfo& bundle);

// The tray app: one instance per user session. A second launch hands its
// links (or a plain reopen) to the running one and ends. Returns the exit
// status.
int runTrayApp(int argc, char** argv);

}  // namespace kelvane::app::gtk
