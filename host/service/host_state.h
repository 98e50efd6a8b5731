#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/daemon_state.h"
#include "host/foundation/boot_clock.h"

namespace kelvane::host::service {

// The condition of a paired host's connection to the service.
struct HostState {
  using Time = std::chrono::system_clock::time_point;

  // A connection is being made; `attempt` failed connections since the loop began.
  struct Connecting {
    std::int64_t attempt = 0;
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  // Online since `since`, with `served` requests of this connection dealt with.
  struct Online {
    Time since;
    std::int64_t served = 0;
    friend bool operator==(const Online&, const Online&) = default;
  };
  // The last connection failed; the next starts at `until`, which is when
  // the wait ends on the boot clock, `resumeAt`, as the wall clock stood
  // when the wait began. Only the boot clock keeps the time of the retry
  // when the wall clock is set meanwhile.
  struct Waiting {
    std::int64_t attempt = 0;
    Time until;
    std::string reason;
    foundation::BootClock::time_point resumeAt{};
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  // The service speaks a newer protocol; the loop has ended.
  struct Outdated {
    std::int64_t serverProtocol = 0;
    friend bool operator==(const Outdated&, const Outdated&) = default;
  };
  // The service removed this host; the loop has ended.
  struct Revoked {
    friend bool operator==(const Revoked&, const Revoked&) = default;
  };
  // The loop was cancelled.
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };

  std::variant<Connecting, Online, Waiting, Outdated, Revoked, Stopped> value = Connecting{};

  static HostState connecting(std::int64_t attempt) { return {Connecting{attempt}}; }
  static HostState online(Time since, std::int64_t served) { return {Online{since, served}}; }
  static HostState waiting(std::int64_t attempt, Time until, std::string reason,
                           foundation::BootClock::time_point resumeAt = {}) {
    return {Waiting{attempt, until, std::move(reason), resumeAt}};
  }
  static HostState outdated(std::int64_t serverProtocol) { return {Outdated{serverProtocol}}; }
  static HostState revoked() { return {Revoked{}}; }
  static HostState stopped() { return {Stopped{}}; }

  // The published form of this state; none for the endings that publish no link.
  std::optional<core::HostSnapshot> snapshot() const;

  template <typename Case>
  bool is() const noexcept {
    return std::holds_alternative<Case>(value);
  }
  template <typename Case>
  const Case* as() const noexcept {
    return std::get_if<Case>(&value);
  }

  friend bool operator==(const HostState&, const HostState&) = default;
};

// Holds the current state and reports each change, in order, to `onChange`;
// setting a value equal to the current one reports nothing.
class HostStateCell {
 public:
  using OnChange = std::function<void(const HostState&)>;

  explicit HostStateCell(OnChange onChange) : onChange_(std::move(onChange)) {}

  const HostState& value() const noexcept { return value_; }

  // True when the state changed (and was reported).
  bool change(HostState next) {
    if (next == value_) return false;
    value_ = std::move(next);
    if (onChange_) onChange_(value_);
    return true;
  }

 private:
  HostState value_ = HostState::connecting(0);
  OnChange onChange_;
};

}  // namespace kelvane::host::service
