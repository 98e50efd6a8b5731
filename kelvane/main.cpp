// The Kelvane executable: "host" as the first argument selects the host
// command line (and with it the daemon); anything else is the tray app.

#include "host/daemon/console.h"
#include "host/daemon/host_commands.h"
#include "host/daemon/role.h"
#include "host/foundation/process_hygiene.h"
#ifdef KELVANE_WITH_APP
#include "app/gtk/tray_app.h"
#endif

int main(int argc, char** argv) {
  // First of all: in both roles, no file opened later may take the place of
  // a standard descriptor the launcher left closed.
  const auto closed = kelvane::host::foundation::openClosedStandardDescriptors();
  if (auto args = kelvane::host::daemon::hostArguments(argc, argv)) {
    return kelvane::host::daemon::runHostRole(std::move(*args),
                                              kelvane::host::daemon::allHostCommands(), closed[1]);
  }
#ifdef KELVANE_WITH_APP
  return kelvane::app::gtk::runTrayApp(argc, argv);
#else
  // The tray app is not part of this build; say so instead of doing nothing.
  kelvane::host::daemon::writeLine(
      2, "The Kelvane tray app is not part of this build. Use `Kelvane host` for the host.");
  return 1;
#endif
}
