/*
 * Declares the Settings form as plain data, with its fixed strings and the functions that fill it
 * or act on it. Each section is its own struct with a defaulted equality, so whole views compare
 * field by field. Sections that may be hidden are held as optionals, and an empty one is not
 * drawn.
 */
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/app_model.h"
#include "app/model/updater.h"
#include "core/live_view_step.h"
#include "core/menu_summary.h"

namespace kelvane::app::model {

// Fixed strings for the Settings window and for the confirmation shown before disconnecting.
inline constexpr std::string_view settingsTitle = "Kelvane Settings";
inline constexpr std::string_view settingsFrameName = "Settings";
inline constexpr std::string_view disconnectTitle = "Disconnect this computer?";
inline constexpr std::string_view disconnectMessage =
    "Your agent will stop reaching Studio here. You can connect again any time.";

// The Settings form as plain data: which sections show and what they say.
struct SettingsView {
  // Always present; the optional rows stay empty until the link is connected.
  struct ThisMac {
    core::Tone tone = core::Tone::quiet;
    std::string status;
    std::optional<std::string> name;
    // Filled only when the host is paired.
    std::optional<std::string> account;
    // Holds the version string the host reports.
    std::optional<std::string> host;
    // The summary's main action for this state, if it has one.
    std::optional<core::MenuItem> primary;
    bool canDisconnect = false;
    std::string footer;
    friend bool operator==(const ThisMac&, const ThisMac&) = default;
  };
  struct PermissionRow {
    core::Permission permission = core::Permission::screenRecording;
    std::string title;
    std::string description;
    bool allowed = false;  // else the row offers "Allow…"
    friend bool operator==(const PermissionRow&, const PermissionRow&) = default;
  };
  struct LiveView {
    std::vector<PermissionRow> rows;
    std::string footer;
    friend bool operator==(const LiveView&, const LiveView&) = default;
  };
  struct General {
    bool opensAtLogin = false;
    friend bool operator==(const General&, const General&) = default;
  };
  struct Updates {
    bool checksAutomatically = false;
    bool installsAutomatically = false;
    bool installsSwitchEnabled = false;
    std::string version;
    std::string lastChecked;
    bool canCheckNow = false;
    friend bool operator==(const Updates&, const Updates&) = default;
  };

  // Each optional below is empty when its section does not apply: no live view, a host that cannot
  // be started here, or no updater.
  ThisMac thisMac;
  std::optional<LiveView> liveView;
  std::optional<General> general;
  std::optional<Updates> updates;
  // Defaulted equality compares every section, so a rebuilt view can be checked against an earlier
  // one.
  friend bool operator==(const SettingsView&, const SettingsView&) = default;
};

// The confirmed "Disconnect": a fresh start for the error line, then one
// "unpair" request.
void disconnect(AppModel& model);

// A null updater leaves out the Updates section; now drives both the summary and the "last
// checked" wording.
SettingsView settingsView(const AppModel& model, const Updater* updater,
                          std::chrono::system_clock::time_point now);

// "Never" when never checked, else the date in words relative to now
// ("5 minutes ago", "yesterday", "last week").
std::string lastCheckedText(const std::optional<std::chrono::system_clock::time_point>& date,
                            std::chrono::system_clock::time_point now);
// The gap is now minus date: dates before now read "… ago", "last …" or "yesterday", and later
// ones read "in …", "next …" or "tomorrow".
std::string relativeDate(std::chrono::system_clock::time_point date,
                         std::chrono::system_clock::time_point now);

}  // namespace kelvane::app::model
