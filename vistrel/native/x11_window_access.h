#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "window_access.h"

namespace kelvane::vistrel::native {

// What the X server offers that capture and window access rely on.
struct X11Probe {
  bool opened = false;
  bool composite = false;
  bool shm = false;
  bool damage = false;
  bool xres = false;
};

// Window access over X11 (xcb): EWMH/ICCCM properties for titles, owners and
// states, the client's child-window tree for the viewport candidates.
class X11WindowAccess : public WindowAccess {
 public:
  explicit X11WindowAccess(StudioProcessRule isStudio = isStudioProcess);
  ~X11WindowAccess() override;

  X11Probe probe();

  double scaleAt(double x, double y) override;
  std::vector<ZrWindow> studioWindows(int max) override;
  ZrAxResult axWindow(int pid, const std::string& title, double x, double y, double w, double h,
                      int max) override;
  int windowGone(uint32_t window) override;
  int closeEditor(int pid, const std::string& title) override;

  struct Conn;

 private:
  // The shared connection, reopened when the previous one broke; null when
  // no display can be opened.
  std::shared_ptr<Conn> conn();

  StudioProcessRule isStudio_;
  std::mutex mu_;
  std::shared_ptr<Conn> conn_;
};

}  // namespace kelvane::vistrel::native
