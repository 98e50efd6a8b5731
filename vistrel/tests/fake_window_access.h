/*
 * Stands in for native::WindowAccess in logic tests: a test fills the public fields with windows
 * and scripted results, runs the code under test, then reads closed and axCalls back. Listing,
 * accessibility lookup and closing hold the mutex.
 */
#pragma once

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "native/window_access.h"

namespace kelvane::vistrel {

// Scripted window access for logic tests; records close requests.
class FakeWindowAccess : public native::WindowAccess {
 public:
  std::vector<native::ZrWindow> windows;
  std::map<uint32_t, native::ZrAxResult> ax;  // by window id; missing: no window matched
  int axDefault = 0;                          // result for windows without an entry
  // Returned by windowGone for any window.
  int gone = 0;
  // Returned by closeEditor after it records the request.
  int closeResult = 1;
  std::vector<std::pair<int, std::string>> closed;
  int axCalls = 0;
  bool faultOnList = false;  // a programming fault escaping from the listing

  double scaleAt(double, double) override { return 1.0; }
  std::vector<native::ZrWindow> studioWindows(int max) override {
    std::lock_guard lock(mu_);
    if (faultOnList) throw std::logic_error("listing broke");
    auto out = windows;
    // Keeps at most max windows, in listing order.
    if (out.size() > static_cast<size_t>(max)) out.resize(static_cast<size_t>(max));
    return out;
  }
  // The first window with the same pid and exact title decides the result: its ax entry with
  // groups cut to max, or axDefault alone when it has no entry. No such window gives a
  // value-initialized result.
  native::ZrAxResult axWindow(int pid, const std::string& title, double, double, double, double,
                              int max) override {
    std::lock_guard lock(mu_);
    ++axCalls;
    for (const auto& w : windows) {
      if (w.pid != pid || w.title != title) continue;
      auto it = ax.find(w.id);
      if (it == ax.end()) return native::ZrAxResult{axDefault, 0, {}};
      auto r = it->second;
      if (r.groups.size() > static_cast<size_t>(max)) r.groups.resize(static_cast<size_t>(max));
      return r;
    }
    return {};
  }
  int windowGone(uint32_t) override { return gone; }
  int closeEditor(int pid, const std::string& title) override {
    std::lock_guard lock(mu_);
    closed.emplace_back(pid, title);
    return closeResult;
  }

 private:
  std::mutex mu_;
};

// A window with the given id, title and pid (100 unless given), 1600x1000 at the origin.
inline native::ZrWindow studio(uint32_t id, const std::string& title, int pid = 100) {
  return native::ZrWindow{id, pid, {0, 0, 1600, 1000}, 1, title};
}

}  // namespace kelvane::vistrel
