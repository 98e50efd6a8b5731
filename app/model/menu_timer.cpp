/*
 * Schedules the status menu's redraws on the main scheduler. rebuilt() keeps at most one pending
 * wake, set for the soonest change in a shown work row and capped at longestMenuWait. opened() and
 * closed() start and stop a one-second refresh tick that re-arms itself. The destructor cancels
 * both pending units because their callbacks capture this.
 */
#include "app/model/menu_timer.h"

#include <algorithm>

#include "core/studio_work.h"

namespace kelvane::app::model {

std::optional<std::chrono::milliseconds> untilMenuTextChanges(
    const core::Link& link, std::chrono::system_clock::time_point now) {
  // No shown work rows means no wait. The dereference below relies on shown work coming only from
  // a connected link.
  if (core::summarize(link, now).work.empty()) return std::nullopt;
  std::optional<std::chrono::milliseconds> soonest;
  for (const auto& entry : link.as<core::Link::Connected>()->status.work) {
    const auto until = core::untilWorkLineChanges(entry, now);
    // Keeps the minimum over all entries; an entry with no coming change is skipped.
    if (until && (!soonest || *until < *soonest)) soonest = until;
  }
  return soonest;
}

MenuTimer::MenuTimer(MainScheduler& main, Actions actions)
    : main_(main), actions_(std::move(actions)) {}

MenuTimer::~MenuTimer() {
  for (const auto& unit : {wake_, tick_}) {
    if (unit) unit->cancel();
  }
}

void MenuTimer::rebuilt(const core::Link& link, std::chrono::system_clock::time_point now) {
  // The previous wake is cancelled first, so each rebuild leaves at most one wake pending.
  if (wake_) wake_->cancel();
  wake_.reset();
  const auto until = untilMenuTextChanges(link, now);
  if (!until) return;
  // The wait is capped: a row that changes in two hours gets a wake after 60 s, whose rebuild
  // computes the wait again.
  wake_ = main_.after(std::min(*until, longestMenuWait), [this] { actions_.rebuild(); });
}

void MenuTimer::aboutToShow() { actions_.refresh(); }

void MenuTimer::opened() {
  actions_.refresh();
  // A second opened() while open still refreshes, but it does not arm a second tick.
  if (open_) return;
  open_ = true;
  armTick();
}

void MenuTimer::closed() {
  open_ = false;
  if (tick_) tick_->cancel();
  tick_.reset();
}

void MenuTimer::armTick() {
  tick_ = main_.after(openMenuRefresh, [this] {
    actions_.refresh();
    // The tick re-arms only while open; closed() cancels the one that is pending.
    if (open_) armTick();
  });
}

}  // namespace kelvane::app::model
