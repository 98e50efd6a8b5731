#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/model/ports.h"
#include "core/menu_summary.h"

namespace kelvane::app::model {

// How long from `now` until the status menu reads differently with no change
// but the time's: the soonest change of a work row it shows; none while it
// shows none, since nothing else in it reads the time.
std::optional<std::chrono::milliseconds> untilMenuTextChanges(
    const core::Link& link, std::chrono::system_clock::time_point now);

// The wall clock may move while a wait runs on the monotonic one (a suspend,
// the clock being set), so no wait for a text change lasts longer than this.
inline constexpr std::chrono::milliseconds longestMenuWait{60000};

// How often an open menu is refreshed.
inline constexpr std::chrono::milliseconds openMenuRefresh{1000};

// Keeps the status menu in step with the time. The model tells of its own
// changes; this wakes the menu when only the time changed what it reads, and
// refreshes it while it is open. Main thread only.
class MenuTimer {
 public:
  struct Actions {
    // Draws the menu again from the model and the time, then calls rebuilt().
    std::function<void()> rebuild;
    // What an open menu does at once and every second: reads again what
    // only it shows (the permissions), then draws again.
    std::function<void()> refresh;
  };

  MenuTimer(MainScheduler& main, Actions actions);
  ~MenuTimer();
  MenuTimer(const MenuTimer&) = delete;
  MenuTimer& operator=(const MenuTimer&) = delete;

  // After every rebuild, with what it was drawn from: waits for the next
  // change the time alone makes, and for nothing when there is none.
  void rebuilt(const core::Link& link, std::chrono::system_clock::time_point now);

  // A panel is about to show the menu: refreshed before it shows.
  void aboutToShow();
  // The menu opened: refreshed now and every second until it closes.
  void opened();
  void closed();
  bool open() const { return open_; }

 private:
  void armTick();

  MainScheduler& main_;
  Actions actions_;
  std::shared_ptr<Scheduled> wake_;
  std::shared_ptr<Scheduled> tick_;
  bool open_ = false;
};

}  // namespace kelvane::app::model
