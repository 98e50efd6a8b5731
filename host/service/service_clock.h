#pragma once

// How far this computer's wall clock is from the service's, as the Date of
// the service's answers tells, and whether a wrong clock is the cause of a
// refusal. A wall clock a dual boot or a restored snapshot left wrong makes
// the service refuse the host's signed assertions, makes a pairing code
// look expired, and makes every tunnelled request miss its deadline window:
// the refusals themselves stay as they are, and this names their cause.
// Safe from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/boot_clock.h"
#include "host/foundation/host_log.h"
#include "host/foundation/wall_clock.h"

namespace kelvane::host::service {

class ServiceClock {
 public:
  // A difference up to this is no wrong clock: the service's own allowance.
  static constexpr std::chrono::seconds tolerance{60};
  // At most one warning in the log this often.
  static constexpr std::chrono::seconds warnEvery{60};
  // A deadline still this much ahead by the service's clock was not missed
  // for being late: a Date is whole seconds and a moment old.
  static constexpr std::chrono::seconds deadlineMargin{5};

  struct Options {
    foundation::WallClock now = foundation::systemWallClock();
    std::function<foundation::BootClock::time_point()> boot = foundation::BootClock::now;
    // None: nothing is logged.
    std::shared_ptr<foundation::HostLog> log;
    // Told when the offset shown changes; must return at once.
    std::function<void()> onChange;
  };

  ServiceClock() : ServiceClock(Options{}) {}
  explicit ServiceClock(Options options);

  // The Date header of an answer that just arrived. A text that is no HTTP
  // date changes nothing.
  void noteDate(std::string_view httpDate);
  // A refusal that a wrong clock explains: an assertion the service
  // refused, a pairing code expired on arrival, a signed request outside
  // its deadline window. When the last Date known is more than a minute
  // off, the offset is shown and a warning names it.
  void refused(std::string_view cause);
  // A signed request refused for its deadline. One not later than this
  // computer's clock was missed for a clock ahead when, by the service's
  // clock, it still lay more than deadlineMargin ahead: however little the
  // clock is ahead, the offset is then shown and a warning names it. One
  // too far ahead is a refusal as above.
  void missedDeadline(std::chrono::system_clock::time_point deadline);

  // The service's clock minus this computer's, in seconds, while a wrong
  // clock has been found to cause a refusal and is still as far off as it
  // took (more than a minute; past deadlineMargin for a deadline missed
  // for a clock ahead), no later Date showed it right, and the wall clock
  // was not set right since; none otherwise.
  std::optional<std::int64_t> shownOffset() const;

 private:
  // The service's clock now: it moves on with the boot clock from its last
  // Date, so a wall clock set since then is seen at once.
  std::optional<std::chrono::system_clock::time_point> serviceNowLocked() const;
  std::optional<std::int64_t> offsetLocked() const;
  std::optional<std::int64_t> shownLocked() const;
  // Makes the clock the cause while it stays more than `beyond` off, warns
  // at most once a minute, and tells onChange.
  void blame(std::int64_t offset, std::chrono::seconds beyond, std::string_view cause,
             std::unique_lock<std::mutex> lock);
  // Tells onChange when what is shown changed.
  void publish(std::unique_lock<std::mutex> lock);

  struct Reading {
    std::chrono::system_clock::time_point date;
    foundation::BootClock::time_point at;
  };

  Options options_;
  mutable std::mutex mutex_;
  std::optional<Reading> reading_;
  // A refusal was found to be the clock's, and no Date showed it right since.
  bool blamed_ = false;
  // While blamed, how far off the clock is still wrong.
  std::chrono::seconds beyond_ = tolerance;
  std::optional<foundation::BootClock::time_point> warned_;
  std::optional<std::string> told_;  // the note onChange was last told of
};

}  // namespace kelvane::host::service
