#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/window_access.h"
#include "rect.h"

namespace kelvane::vistrel {

using SteadyTime = std::chrono::steady_clock::time_point;
using Clock = std::function<SteadyTime()>;

// One listed Studio window, frame in points.
struct StudioWindow {
  uint32_t id = 0;
  int pid = 0;
  Rect frame;
  bool onscreen = false;
  std::string title;
  bool operator==(const StudioWindow&) const = default;
};

// The locator's answer: which Studio window is followed and where its 3D
// viewport lies (pixels, relative to the window). The zero target means no
// window is chosen.
struct Target {
  bool found = false;
  uint32_t root = 0;
  uint32_t viewport = 0;
  uint32_t capture = 0;
  int pid = 0;
  int width = 0;
  int height = 0;
  bool minimized = false;
  bool guessed = false;
  Rect frame;
  Rect view;
  double scale = 0;
  bool onscreen = false;
  bool operator==(const Target&) const = default;
};

using FrameSize = std::pair<int, int>;

struct ChosenView {
  Rect rect;
  bool guessed = false;
  bool ok = false;
};

// Picks the viewport among the candidate rectangles (points, screen
// coordinates): a logged framebuffer size that fits a candidate wins,
// otherwise the largest candidate covering 12 % to 95 % of the window.
ChosenView chooseView(const std::vector<Rect>& groups, const Rect& frame, double scale,
                      const std::vector<FrameSize>& sizes);

// Unicode lower case of UTF-8 text (invalid bytes kept as they are).
std::string lowerText(const std::string& s);

// Studio windows now present, front to back; with a filter only those whose
// title contains it, case-insensitively.
std::vector<StudioWindow> studioWindows(native::WindowAccess& windows,
                                        const std::optional<std::string>& filter);

// The first framebuffer size a log line reports, if any.
std::optional<FrameSize> framebufferSize(std::string_view line);

struct LocatorOptions {
  Clock now = [] { return std::chrono::steady_clock::now(); };
  std::string home;  // the user's home folder; empty: no logs are followed
  std::chrono::milliseconds refreshEvery{500};
};

// Follows Studio's window and viewport from the window list, the window's
// child tree and the framebuffer sizes Studio logs.
class Locator {
 public:
  Locator(native::WindowAccess& windows, LocatorOptions options);
  ~Locator();
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  // One log tail and one resolve on the caller's thread, then the refresh task.
  void start();
  Target current() const;
  // Absent or blank: follow any Studio window.
  Target setTitle(const std::optional<std::string>& title);

  void tail();
  void resolve();

  std::vector<FrameSize> knownSizes() const;

 private:
  void accessibilityPass(Target& next, const std::string& title, uint64_t gen);
  void follow(const std::string& path);
  void publish(const Target& prev, const Target& next);

  native::WindowAccess& windows_;
  LocatorOptions options_;
  std::string logFolder_;

  mutable std::mutex mu_;
  std::optional<std::string> title_;
  Target cur_;
  std::map<FrameSize, SteadyTime> sizes_;
  uint64_t sizeGen_ = 0;
  std::map<std::string, int64_t> offsets_;
  std::vector<std::string> files_;
  std::optional<SteadyTime> scanned_;
  std::optional<SteadyTime> axAt_;
  uint64_t axGen_ = 0;
  bool axWarn_ = false;
  Target known_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread refresh_;
};

}  // namespace kelvane::vistrel
