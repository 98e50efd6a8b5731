#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/app_model.h"
#include "app/model/menu_header.h"
#include "app/model/updater.h"

namespace kelvane::app::model {

// The service's web origin when the user set none.
inline constexpr std::string_view defaultWebOrigin = "https://kelvane.app";

// Key modifiers of a menu row.
enum KeyModifier : unsigned { command = 1, option = 2 };

// One row of the status menu as plain data; the front end draws it.
struct MenuRow {
  enum class Kind { header, separator, sectionHeader, item };

  Kind kind = Kind::item;
  std::string title = {};
  std::optional<std::string> subtitle = std::nullopt;
  std::string key = {};  // empty: no key equivalent
  unsigned modifiers = command;
  bool enabled = true;
  // Shown in place of the row before it while Option is held.
  bool alternate = false;
  std::optional<MenuHeader> header = std::nullopt;  // for the header row
  // What an item acts on when its title does not say it (an address), so
  // two rows that look alike but act differently are told apart.
  std::string target = {};
  std::function<void()> run = nullptr;  // for items
};

// What the front end does for the rows that leave the model.
struct MenuCallbacks {
  std::function<void()> settings = nullptr;
  std::function<void()> about = nullptr;
  std::function<void()> quit = nullptr;
};

// The whole menu for the model's state now, rebuilt after every change.
std::vector<MenuRow> statusMenuRows(AppModel& model, Updater* updater,
                                    const MenuCallbacks& callbacks,
                                    std::chrono::system_clock::time_point now);

}  // namespace kelvane::app::model
