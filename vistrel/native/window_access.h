#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::vistrel::native {

// A rectangle in screen points, global coordinates, origin at the top left.
struct ZrRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const ZrRect&) const = default;
};

// One listed window of a Studio process.
struct ZrWindow {
  uint32_t id = 0;
  int pid = 0;
  ZrRect frame;
  int onscreen = 0;
  std::string title;  // UTF-8, at most kTitleMax bytes
  bool operator==(const ZrWindow&) const = default;
};

inline constexpr size_t kTitleMax = 511;

// Result of a window-tree query of one Studio window.
struct ZrAxResult {
  int result =
      0;  // -1 not permitted, 0 no window matched (or state unreadable with max 0), 1 matched
  int minimized = 0;
  std::vector<ZrRect> groups;
};

// The platform's window access: stateless queries, callable from any thread.
class WindowAccess {
 public:
  virtual ~WindowAccess() = default;
  // Backing scale (pixels per point) of the display under the point.
  virtual double scaleAt(double x, double y) = 0;
  // Studio windows front to back, at most `max`.
  virtual std::vector<ZrWindow> studioWindows(int max) = 0;
  // Finds the window of `pid` by frame or title, reads its minimized state
  // and collects up to `max` candidate viewport rectangles.
  virtual ZrAxResult axWindow(int pid, const std::string& title, double x, double y, double w,
                              double h, int max) = 0;
  // 1 gone, 0 exists, -1 the window list is unavailable.
  virtual int windowGone(uint32_t window) = 0;
  // 1 when the close request of the one window of `pid` titled `title` was sent.
  virtual int closeEditor(int pid, const std::string& title) = 0;
};

// The rule for "this process is Studio", asked about the owner of every
// window: the window system itself cannot tell which program a window is.
using StudioProcessRule = std::function<bool(int pid)>;

// Whether an executable path is Studio's: it lies inside a
// "RobloxStudio.app/Contents/MacOS/" folder. Studio keeps its own install
// layout on this platform too (an app folder under /Applications or
// ~/Applications, where the host also looks for it), so the folder, not a
// process or window name any program can take, is what marks it.
bool isStudioExecutable(std::string_view path);

// The rule in use: the executable of `pid` (/proc/<pid>/exe) is Studio's.
bool isStudioProcess(int pid);

}  // namespace kelvane::vistrel::native
