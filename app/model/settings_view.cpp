/*
 * Builds the Settings form as plain data from the app model, an optional updater and the current
 * wall-clock time, and turns time gaps into short English phrases. settingsView copies the
 * core::summarize result into the This computer section. It adds the name, version and account
 * only while the link is connected, and the account only when the host is paired. The Live View,
 * General and Updates sections appear only when their conditions hold. relativeDate feeds the
 * Updates section through lastCheckedText.
 */
#include "app/model/settings_view.h"

#include <algorithm>
#include <cstdint>

namespace kelvane::app::model {

using core::DaemonState;
using core::Link;

namespace {

// Adds "s" for every count other than one, so 0 gives "0 seconds"; relativeDate never passes 0,
// since it answers "now" first.
std::string counted(std::int64_t n, std::string_view unit) {
  std::string text = std::to_string(n) + " " + std::string(unit);
  if (n != 1) text += "s";
  return text;
}

}  // namespace

std::string relativeDate(std::chrono::system_clock::time_point date,
                         std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Whole seconds, cut toward zero, positive when date is before now: a date 90 s back gives 90,
  // which reads "1 minute ago".
  const auto delta = duration_cast<seconds>(now - date).count();
  // A zero gap counts as past, but it is answered "now" before either wording is used.
  const bool past = delta >= 0;
  const std::int64_t s = past ? delta : -delta;
  auto phrase = [past](const std::string& amount) {
    return past ? amount + " ago" : "in " + amount;
  };
  // Used for the one-step buckets, giving "last week" or "next week" rather than a count.
  auto named = [past](std::string_view unit) {
    return std::string(past ? "last " : "next ") + std::string(unit);
  };
  constexpr std::int64_t minute = 60, hour = 3600, day = 86400;
  // Checked smallest first, so each test only bounds from above; months count as 30 days and years
  // as 365. For example, 30 h is 108000 s: at least one day but under two, so "yesterday"; 21 days
  // gives 21/7 = "3 weeks ago"; 100 days gives 100/30 = "3 months ago"; 800 days gives 800/365 =
  // "2 years ago".
  if (s < 1) return "now";
  if (s < minute) return phrase(counted(s, "second"));
  if (s < hour) return phrase(counted(s / minute, "minute"));
  if (s < day) return phrase(counted(s / hour, "hour"));
  if (s < 2 * day) return past ? "yesterday" : "tomorrow";
  if (s < 7 * day) return phrase(counted(s / day, "day"));
  // Seven to thirteen days all read "last week" or "next week", never "1 week ago".
  if (s < 14 * day) return named("week");
  if (s < 30 * day) return phrase(counted(s / (7 * day), "week"));
  if (s < 60 * day) return named("month");
  if (s < 365 * day) return phrase(counted(s / (30 * day), "month"));
  if (s < 730 * day) return named("year");
  return phrase(counted(s / (365 * day), "year"));
}

std::string lastCheckedText(const std::optional<std::chrono::system_clock::time_point>& date,
                            std::chrono::system_clock::time_point now) {
  // An empty date means no check has been recorded.
  return date ? relativeDate(*date, now) : "Never";
}

SettingsView settingsView(const AppModel& model, const Updater* updater,
                          std::chrono::system_clock::time_point now) {
  SettingsView view;
  // The tone, status title, primary action, disconnect flag and footer come straight from the
  // summary, so Settings says the same as core::summarize does for this moment.
  const auto summary = core::summarize(model.link(), now);
  view.thisMac.tone = summary.tone;
  view.thisMac.status = summary.title;
  view.thisMac.primary = summary.primary;
  view.thisMac.canDisconnect = summary.canDisconnect;
  view.thisMac.footer = summary.detail;

  // Null unless the link is in the Connected state; it guards both the identity rows and the Live
  // View section.
  const auto* connected = model.link().as<Link::Connected>();
  if (connected) {
    view.thisMac.name = connected->status.computerName;
    view.thisMac.host = connected->status.version;
    // Only a paired host shows the account row, filled from the model's server host.
    if (connected->status.state.as<DaemonState::Paired>())
      view.thisMac.account = model.serverHost();
  }
  // Live View needs a connection and the host reporting live view; otherwise the section is left
  // out entirely.
  if (connected && connected->status.liveView) {
    SettingsView::LiveView live;
    for (const auto permission : core::permissionAllCases) {
      SettingsView::PermissionRow row;
      row.permission = permission;
      // Any permission other than screen recording gets the Accessibility wording.
      if (permission == core::Permission::screenRecording) {
        row.title = "Screen Recording";
        row.description = "To show Studio's window";
      } else {
        row.title = "Accessibility";
        row.description = "To find Studio's 3D view";
      }
      const auto& missing = model.missing();
      // Allowed means absent from the model's missing list; otherwise the row offers to allow it.
      row.allowed = std::find(missing.begin(), missing.end(), permission) == missing.end();
      live.rows.push_back(std::move(row));
    }
    live.footer = "Live view lets you watch Studio on kelvane.app while your agent works.";
    view.liveView = std::move(live);
  }
  // The General section, with the login switch, shows only when the host can be started from this
  // copy of the app.
  if (model.availability() == core::HostAvailability::startable) {
    view.general = SettingsView::General{model.opensAtLogin()};
  }
  if (updater) {
    SettingsView::Updates updates;
    updates.checksAutomatically = updater->checksAutomatically();
    updates.installsAutomatically = updater->installsAutomatically();
    // Follows the automatic-checks setting, not the install setting, so the install switch greys
    // out whenever automatic checks are off.
    updates.installsSwitchEnabled = updater->checksAutomatically();
    updates.version = versionString(model.bundle());
    updates.lastChecked = lastCheckedText(updater->lastChecked(), now);
    updates.canCheckNow = updater->canCheck();
    view.updates = std::move(updates);
  }
  return view;
}

}  // namespace kelvane::app::model
