#pragma once

#include <atomic>

namespace kelvane::host::foundation {

// A one-shot flag that several callbacks share (usually through a
// shared_ptr) so exactly one of them resumes a waiter or acts on a stop
// request. Safe from any thread; once claimed it stays claimed.
class OnceFlag {
 public:
  OnceFlag() = default;
  OnceFlag(const OnceFlag&) = delete;
  OnceFlag& operator=(const OnceFlag&) = delete;

  // True for the first caller only.
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  // Sets the flag without asking (a stop request that a loop polls).
  void markClaimed() noexcept { claimed_.store(true, std::memory_order_release); }
  bool isClaimed() const noexcept { return claimed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> claimed_{false};
};

}  // namespace kelvane::host::foundation
