/*
 * Scripted StudioPort and SignInPort for tests of their callers. A test sets the editors or the
 * sign-in mark, and each coroutine override answers from that state. The state is guarded by a
 * mutex, so a test may change it while a caller is still awaiting. FakeStudioPort also counts
 * calls to studios() and can be set to throw, as if Studio were not running.
 */
#pragma once

// Scripted stand-ins for the Studio ports, for tests of their callers.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/studio/studio_ports.h"

namespace kelvane::host::studio {

class FakeStudioPort : public StudioPort {
 public:
  // An editor and what identify() gives for it: an identity, none, or a failure.
  struct Editor {
    std::string nativeId;
    std::optional<std::string> userId;  // none: identify() answers none
    bool identifyFails = false;
  };

  void set(std::vector<Editor> editors) {
    std::lock_guard lock(mutex_);
    editors_ = std::move(editors);
    // Setting editors also clears a failure set by failListing(), so the next studios() call lists
    // normally again.
    listFails_ = false;
  }
  void failListing() {
    std::lock_guard lock(mutex_);
    listFails_ = true;
  }
  int listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }

  boost::asio::awaitable<std::vector<OpenStudio>> studios() override {
    std::vector<OpenStudio> open;
    {
      std::lock_guard lock(mutex_);
      // The count goes up before the failure check, so a listing that throws is still counted.
      ++listings_;
      if (listFails_)
        throw StudioMcpError(StudioMcpError::Kind::unavailable, "Studio is not running.");
      for (const auto& e : editors_)
        open.push_back(OpenStudio{e.nativeId, OpenStudio::Mode::edit, {}, {}});
    }
    co_return open;
  }

  boost::asio::awaitable<std::optional<StudioIdentity>> identify(std::string nativeId) override {
    std::optional<StudioIdentity> identity;
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : editors_) {
        // An id that matches no editor leaves identity empty, so identify() answers none.
        if (e.nativeId != nativeId) continue;
        if (e.identifyFails)
          throw StudioMcpError(StudioMcpError::Kind::timeout, "Studio did not answer in time.");
        // Only the user id differs between editors; the other identity fields are the same fixed
        // values for every editor.
        if (e.userId) identity = StudioIdentity{*e.userId, "1", "1", "1", "User", {}};
      }
    }
    co_return identity;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Editor> editors_;
  bool listFails_ = false;
  int listings_ = 0;
};

class FakeSignInPort : public SignInPort {
 public:
  void set(std::optional<SignInMark> mark) {
    std::lock_guard lock(mutex_);
    mark_ = mark;
  }

  boost::asio::awaitable<std::optional<SignInMark>> latest() override {
    std::optional<SignInMark> mark;
    {
      std::lock_guard lock(mutex_);
      mark = mark_;
    }
    co_return mark;
  }

 private:
  std::mutex mutex_;
  std::optional<SignInMark> mark_;
};

}  // namespace kelvane::host::studio
