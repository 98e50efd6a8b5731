/*
 * Builds the status menu as a list of plain rows for the model's current state. It starts with the
 * header and a separator, then any waiting update, then the actions the core summary offers and
 * any live view step. A fixed lower block follows: Open, its Option alternate, updates, Settings,
 * About and Quit. Item closures hold the model by reference and the updater by pointer, so the
 * rows must not run after either is gone.
 */
#include "app/model/status_menu.h"

#include "core/live_view_step.h"

namespace kelvane::app::model {

namespace {

MenuRow separator() { return {.kind = MenuRow::Kind::separator}; }

// Items start enabled, with the command modifier and no key equivalent.
MenuRow item(std::string title, std::function<void()> run) {
  return {.kind = MenuRow::Kind::item, .title = std::move(title), .run = std::move(run)};
}

}  // namespace

std::vector<MenuRow> statusMenuRows(AppModel& model, Updater* updater,
                                    const MenuCallbacks& callbacks,
                                    std::chrono::system_clock::time_point now) {
  // Computed once, so every row reflects the same moment.
  const auto summary = core::summarize(model.link(), now);
  std::vector<MenuRow> rows;

  rows.push_back({.kind = MenuRow::Kind::header, .header = makeHeader(model, summary, now)});
  rows.push_back(separator());

  // Shown only while the updater holds a version waiting to install; choosing it calls checkNow.
  if (updater && updater->waiting()) {
    auto row =
        item("Update to " + *updater->waiting() + "\u2026", [updater] { updater->checkNow(); });
    row.subtitle = "Ready to install";
    rows.push_back(std::move(row));
    rows.push_back(separator());
  }
  if (summary.primary) {
    // The action is copied into the closure, so the row performs what the summary said when the
    // menu was built.
    auto row = item(summary.primary->label,
                    [&model, action = summary.primary->action] { model.perform(action); });
    // The action's address tells this row apart from others with the same look.
    row.target = summary.primary->action.url;
    rows.push_back(std::move(row));
  }
  if (summary.setupSteps) {
    // Clears any earlier error line before opening the setup page.
    auto row = item("Show Setup Steps\u2026", [&model, address = *summary.setupSteps] {
      model.setActionError(std::nullopt);
      model.openPage(address);
    });
    row.subtitle = "The steps are on kelvane.app and tick off as you go.";
    row.target = *summary.setupSteps;
    rows.push_back(std::move(row));
  }
  if (summary.code) {
    auto row = item("Copy Code", [&model] { model.copyCode(); });
    row.key = "c";
    rows.push_back(std::move(row));
  }
  // Cancelling clears the error line, then sends "cancel_pair".
  if (summary.canCancel) {
    rows.push_back(item("Cancel", [&model] {
      model.setActionError(std::nullopt);
      model.send("cancel_pair");
    }));
  }
  // No step means live view needs nothing more, and no Live View section is added.
  if (const auto step = core::liveViewStep(model.link(), model.missing())) {
    // A separator only follows a primary or code row; with neither, the header's own separator
    // already sits above the section.
    if (summary.primary || summary.code) rows.push_back(separator());
    rows.push_back({.kind = MenuRow::Kind::sectionHeader, .title = "Live View"});
    auto row = item(step->label + "\u2026",
                    [&model, permission = step->permission] { model.ask(permission); });
    row.subtitle = step->detail;
    rows.push_back(std::move(row));
  }
  // The fixed lower block always starts after exactly one separator.
  if (rows.back().kind != MenuRow::Kind::separator) rows.push_back(separator());

  const std::string studioPage = model.server().value_or(std::string(defaultWebOrigin)) + "/studio";
  auto open = item("Open Kelvane", [&model, studioPage] { model.openPage(studioPage); });
  // Shows the pinned studio's name under Open when the account has one.
  if (const auto account = model.account(); account && account->studio) {
    open.subtitle = account->studio->name;
  }
  open.key = "o";
  open.target = studioPage;
  rows.push_back(std::move(open));
  // Shares Open's "o" key but adds Option, and as an alternate it replaces Open while Option is
  // held.
  auto log = item("Show Host Log", [&model] { model.showLog(); });
  log.key = "o";
  log.modifiers = command | option;
  log.alternate = true;
  rows.push_back(std::move(log));
  rows.push_back(separator());

  if (updater) {
    auto check = item("Check for Updates\u2026", [updater] { updater->checkNow(); });
    // Greyed out while the updater cannot check.
    check.enabled = updater->canCheck();
    rows.push_back(std::move(check));
  }
  auto settings = item("Settings\u2026", callbacks.settings);
  settings.key = ",";
  rows.push_back(std::move(settings));
  rows.push_back(item("About Kelvane", callbacks.about));
  rows.push_back(separator());
  auto quit = item("Quit Kelvane", callbacks.quit);
  quit.key = "q";
  rows.push_back(std::move(quit));
  return rows;
}

}  // namespace kelvane::app::model
