/*
 * Estimates the service's clock from the Date headers of its answers and decides when a wrong wall
 * clock on this computer explains a refusal. noteDate records a reading tied to the boot clock.
 * refused and missedDeadline may make the clock the cause through blame. shownOffset reports the
 * offset only while it is blamed and still far enough off. Every state change ends in publish,
 * which calls onChange outside the lock, and only when the shown note text changed.
 */
#include "host/service/service_clock.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/daemon_status.h"
#include "core/iso_time.h"

namespace kelvane::host::service {

namespace {

// Off means strictly past `beyond` in either direction: with the 60 s tolerance, an offset of 60
// or -60 is not off, while 61 or -61 is.
bool isOff(std::int64_t offset, std::chrono::seconds beyond = ServiceClock::tolerance) {
  return offset > beyond.count() || offset < -beyond.count();
}

}  // namespace

ServiceClock::ServiceClock(Options options) : options_(std::move(options)) {}

void ServiceClock::noteDate(std::string_view httpDate) {
  const auto date = core::parseHTTPDate(httpDate);
  if (!date) return;
  std::unique_lock lock(mutex_);
  reading_ = Reading{*date, options_.boot()};
  // A fresh Date within the current blame bound clears the blame; one still off keeps it.
  if (const auto offset = offsetLocked(); offset && !isOff(*offset, beyond_)) blamed_ = false;
  publish(std::move(lock));
}

void ServiceClock::refused(std::string_view cause) {
  std::unique_lock lock(mutex_);
  // Without a Date, or within the service's allowance, the clock is not
  // what the refusal was about.
  const auto offset = offsetLocked();
  if (!offset || !isOff(*offset)) return;
  blame(*offset, tolerance, cause, std::move(lock));
}

void ServiceClock::missedDeadline(std::chrono::system_clock::time_point deadline) {
  // A deadline still ahead of this wall clock was not missed because this clock runs ahead, so
  // only the ordinary tolerance test applies.
  if (deadline > options_.now()) {
    refused("deadline");
    return;
  }
  std::unique_lock lock(mutex_);
  // A deadline that had passed, or nearly, by the service's clock too was
  // missed on the way, not for this computer's clock.
  const auto serviceNow = serviceNowLocked();
  const auto offset = offsetLocked();
  // Example: with this clock 45 s ahead (offset -45) and the deadline 30 s ahead by the service's
  // clock, 30 s exceeds 5 s and -45 is off beyond 5, so the clock is blamed with a bound of 5.
  if (!serviceNow || !offset || deadline - *serviceNow <= deadlineMargin ||
      !isOff(*offset, deadlineMargin)) {
    return;
  }
  blame(*offset, deadlineMargin, "deadline", std::move(lock));
}

void ServiceClock::blame(std::int64_t offset, std::chrono::seconds beyond, std::string_view cause,
                         std::unique_lock<std::mutex> lock) {
  // Repeated blames keep the smaller bound, so a deadline blame at 5 s is not widened back to 60 s
  // by a later refusal.
  beyond_ = blamed_ ? std::min(beyond_, beyond) : beyond;
  blamed_ = true;
  const auto now = options_.boot();
  if (options_.log && (!warned_ || now - *warned_ >= warnEvery)) {
    warned_ = now;
    options_.log->warn(core::clockNote(offset),
                       {{"offset", offset}, {"cause", std::string(cause)}});
  }
  publish(std::move(lock));
}

std::optional<std::int64_t> ServiceClock::shownOffset() const {
  std::lock_guard lock(mutex_);
  return shownLocked();
}

std::optional<std::chrono::system_clock::time_point> ServiceClock::serviceNowLocked() const {
  if (!reading_) return std::nullopt;
  return reading_->date + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              options_.boot() - reading_->at);
}

std::optional<std::int64_t> ServiceClock::offsetLocked() const {
  const auto serviceNow = serviceNowLocked();
  if (!serviceNow) return std::nullopt;
  const double seconds = std::chrono::duration<double>(*serviceNow - options_.now()).count();
  // A date no clock could be off by is no reading.
  if (!(std::abs(seconds) < 1e15)) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(seconds));
}

std::optional<std::int64_t> ServiceClock::shownLocked() const {
  if (!blamed_) return std::nullopt;
  const auto offset = offsetLocked();
  if (!offset || !isOff(*offset, beyond_)) return std::nullopt;
  return offset;
}

void ServiceClock::publish(std::unique_lock<std::mutex> lock) {
  const auto shown = shownLocked();
  std::optional<std::string> note;
  if (shown) note = core::clockNote(*shown);
  if (note == told_) return;
  told_ = std::move(note);
  lock.unlock();
  // The lock is released first, so onChange may call shownOffset without deadlocking on the
  // non-recursive mutex.
  if (options_.onChange) options_.onChange();
}

}  // namespace kelvane::host::service
