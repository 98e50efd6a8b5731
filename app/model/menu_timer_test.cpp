/*
 * Drives MenuTimer over a virtual scheduler. TimedMenu draws its summary at construction and on
 * every rebuild or refresh, calling rebuilt() each time as a real menu would, and records when
 * wakes fire and how many refreshes run. The tests check three things: the shown summary never
 * goes stale, no wait is scheduled while nothing shown reads the time, and an open menu ticks once
 * a second with only one timer.
 */
#include "app/model/menu_timer.h"

#include <gtest/gtest.h>

#include "app/model/testing/fakes.h"
#include "core/iso_time.h"
#include "status_samples.h"

namespace kelvane::app::model {
namespace {

using namespace std::chrono_literals;
using core::Link;
using core::StudioWork;
using Phase = StudioWork::Phase;

// A fixed wall time; virtual scheduler time is added to it to give now().
const auto start = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 9h;

Link onlineWith(std::vector<StudioWork> work, core::DaemonState state = core::samples::online()) {
  auto status = core::samples::status(std::move(state));
  status.work = std::move(work);
  return Link::connected(std::move(status));
}

// The ISO time string for `ago` before start, used as a work entry's time.
std::string before(std::chrono::milliseconds ago) { return core::ISOTime::string(start - ago); }

// A menu over virtual time: what it shows is drawn at each rebuild.
struct TimedMenu {
  // The actions capture this and call draw(), which calls rebuilt() as the real rebuild does. The
  // first draw arms the first wake.
  explicit TimedMenu(Link shownLink) : link(std::move(shownLink)) {
    MenuTimer::Actions actions;
    actions.rebuild = [this] {
      // Each wake is recorded at the virtual time it fired, for the checks on wake times and
      // counts.
      wakes.push_back(main.now());
      draw();
    };
    actions.refresh = [this] {
      ++refreshes;
      draw();
    };
    timer = std::make_unique<MenuTimer>(main, std::move(actions));
    draw();
  }
  std::chrono::system_clock::time_point now() const { return start + main.now(); }
  void draw() {
    shown = core::summarize(link, now());
    timer->rebuilt(link, now());
  }

  Link link;
  testing::VirtualScheduler main;
  std::unique_ptr<MenuTimer> timer;
  core::MenuSummary shown;
  std::vector<std::chrono::milliseconds> wakes;
  int refreshes = 0;
};

TEST(MenuTimer, WorkRowsAreDrawnAgainAsTheTimeMovesTheirTexts) {
  // The agent's call ended 15 s ago; another place is still being worked in.
  TimedMenu menu(onlineWith({
      {"Demo Place", Phase::idle, "execute_luau", before(15s)},
      {"Obby", Phase::working, "run_code", before(2s)},
  }));
  ASSERT_EQ(menu.shown.work.size(), 2u);
  EXPECT_TRUE(menu.shown.work[0].active);
  // Every 250 ms for two virtual hours, the shown summary must equal a freshly computed one, so
  // any missed wake shows up as a stale row.
  for (auto t = 0ms; t < 2h; t += 250ms) {
    menu.main.advance(250ms);
    const auto now = core::summarize(menu.link, menu.now());
    ASSERT_EQ(menu.shown, now) << "stale at " << menu.main.now().count()
                               << " ms: " << now.work[0].doing;
  }
  EXPECT_EQ(menu.shown.work[0].doing, "Ran Luau 2 hr ago");
  // The linger's end, the first minute, the next; and never more than once a
  // minute after that.
  ASSERT_GE(menu.wakes.size(), 3u);
  // Counted from the idle entry's end 15 s before start, these wakes fall 20 s, 60 s and 120 s
  // after it.
  EXPECT_EQ(std::vector(menu.wakes.begin(), menu.wakes.begin() + 3),
            (std::vector<std::chrono::milliseconds>{5s, 45s, 105s}));
  // With waits capped at 60 s, two hours allow at most 120 wakes plus the first one.
  EXPECT_LE(menu.wakes.size(), static_cast<std::size_t>(2h / longestMenuWait + 1));
  // The menu never opened, so only wakes drew it.
  EXPECT_EQ(menu.refreshes, 0);
}

TEST(MenuTimer, NothingWaitsWhileNoShownTextReadsTheTime) {
  // For each link, untilMenuTextChanges must report none and no delay may be pending, even after
  // three virtual hours.
  const Link links[] = {
      Link::looking(),
      onlineWith({}),
      onlineWith({{"Obby", Phase::working, "run_code", before(5s)},
                  {"Obby", Phase::opening, std::nullopt, before(5s)},
                  {"Obby", Phase::idle, std::nullopt, before(30s)}}),
      // Not online: the work is not shown.
      onlineWith({{"Obby", Phase::idle, "run_code", before(5s)}}, core::samples::connecting()),
  };
  for (const auto& link : links) {
    TimedMenu menu(link);
    EXPECT_EQ(untilMenuTextChanges(link, menu.now()), std::nullopt);
    EXPECT_TRUE(menu.main.pendingDelays().empty());
    menu.main.advance(3h);
    EXPECT_TRUE(menu.wakes.empty());
  }
}

TEST(MenuTimer, AnOpenMenuIsRefreshedAtOnceAndEverySecondUntilItCloses) {
  TimedMenu menu(onlineWith({}));
  // aboutToShow refreshes once and schedules nothing.
  menu.timer->aboutToShow();
  EXPECT_EQ(menu.refreshes, 1);
  EXPECT_TRUE(menu.main.pendingDelays().empty());

  menu.timer->opened();
  EXPECT_EQ(menu.refreshes, 2);
  menu.main.advance(3s);
  // opened() gave the second refresh, and three seconds of ticks add three more.
  EXPECT_EQ(menu.refreshes, 5);
  // Opened again (a panel's event and the menu's own showing): one timer.
  menu.timer->opened();
  EXPECT_EQ(menu.refreshes, 6);
  // One pending delay: the repeated opened() did not arm another tick, and with no work there is
  // no wake.
  EXPECT_EQ(menu.main.pendingDelays().size(), 1u);

  menu.timer->closed();
  EXPECT_FALSE(menu.timer->open());
  EXPECT_TRUE(menu.main.pendingDelays().empty());
  menu.main.advance(1h);
  // Once closed, an hour passes with no further refresh.
  EXPECT_EQ(menu.refreshes, 6);
}

}  // namespace
}  // namespace kelvane::app::model
