#pragma once

// The lock of a host's home: "control.lock" beside the control token file.
// A host holds it for its life; a command that pairs or unpairs in its own
// process (no host runs) holds it for as long as it works, so a host that
// starts meanwhile cannot read the credential file half-way through that
// work, and the command never acts while a host runs.
//
// Both kinds exclude each other and themselves. They differ in what they
// cover, so others can tell them apart without taking the lock: a host locks
// the whole file, a command only its first byte. The host also writes its
// pid into the file; a command writes nothing.

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.h"

namespace kelvane::host::foundation {

// A command holds the home's lock: a pairing or unpairing in its own process.
class HomeBusy : public core::Error {
 public:
  HomeBusy()
      : Error("home_busy",
              "A pairing or unpairing is under way in another command. Try again once it has "
              "ended.") {}
};

class HomeLock {
 public:
  enum class Holder { nobody, host, command };

  // The lock's file for the home whose control token file is `tokenPath`.
  static std::string pathFor(const std::string& tokenPath);

  // Takes the lock for a host, creating the home (0700) when missing.
  // Throws AlreadyRunning when a host holds it, HomeBusy when a command does,
  // and std::system_error when the file cannot be made.
  static HomeLock forHost(const std::string& tokenPath);
  // Takes the lock for a command, with the same errors.
  static HomeLock forCommand(const std::string& tokenPath);

  // Who holds the lock now, tested without taking it.
  static Holder heldBy(const std::string& tokenPath);
  // The pid a host that holds the lock wrote into it; none when no host
  // holds it or it has not named itself (yet).
  static std::optional<pid_t> hostPid(const std::string& tokenPath);

  HomeLock() = default;
  HomeLock(HomeLock&& other) noexcept;
  HomeLock& operator=(HomeLock&& other) noexcept;
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  ~HomeLock();

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit HomeLock(int fd) : fd_(fd) {}
  static HomeLock take(const std::string& tokenPath, bool host);

  int fd_ = -1;
};

}  // namespace kelvane::host::foundation
