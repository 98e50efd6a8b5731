/*
 * Works on the editor windows that studioWindows lists: matches a place name against window
 * titles, names the single match as "pid/window" and may ask it to close, checks whether a window
 * id is gone, and checks whether any listed window is minimized. Every failure leaves as a
 * CodeError carrying a protocol code.
 */
#include "editor_ops.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "locator.h"
#include "protocol.h"

namespace kelvane::vistrel {

namespace {

constexpr std::string_view kStudioSuffix = " - Roblox Studio";

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool editorTitleMatches(const std::string& windowTitle, const std::string& wanted) {
  if (wanted.empty()) return false;
  std::string_view s = windowTitle;
  if (s.size() >= kStudioSuffix.size() &&
      s.substr(s.size() - kStudioSuffix.size()) == kStudioSuffix) {
    s.remove_suffix(kStudioSuffix.size());
  }
  // Trimming comes before the star is taken off, so "Place *" leaves "Place " and does not match
  // "Place".
  s = trim(s);
  if (s == wanted) return true;
  if (!s.empty() && s.back() == '*') {
    s.remove_suffix(1);
    return s == wanted;
  }
  return false;
}

std::string nativeEditor(native::WindowAccess& windows, const std::string& title,
                         const std::string& editor) {
  std::vector<StudioWindow> matches;
  for (auto& w : studioWindows(windows, std::nullopt)) {
    if (editorTitleMatches(w.title, title)) matches.push_back(std::move(w));
  }
  // Several matching windows are refused just like none, so the returned id always names exactly
  // one window.
  if (matches.size() != 1) throw CodeError(code::kNotFound);
  const StudioWindow& w = matches.front();
  std::string id = std::to_string(w.pid) + "/" + std::to_string(w.id);
  if (editor.empty()) return id;
  // The window now showing the place is not the one the caller meant.
  if (editor != id) throw CodeError(code::kNotFound);
  // The id is returned only after a non-zero closeEditor result; zero is reported as kUnavailable.
  if (windows.closeEditor(w.pid, w.title) == 0) throw CodeError(code::kUnavailable);
  return id;
}

bool nativeEditorGone(native::WindowAccess& windows, const std::string& editor) {
  size_t slash = editor.find('/');
  // The id must hold exactly one slash; only the part after it is parsed, and the pid before it is
  // neither checked nor used.
  if (slash == std::string::npos || editor.find('/', slash + 1) != std::string::npos) {
    throw CodeError(code::kBadRequest);
  }
  std::string_view number(editor.data() + slash + 1, editor.size() - slash - 1);
  uint32_t window = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), window);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || window == 0) {
    throw CodeError(code::kBadRequest);
  }
  int r = windows.windowGone(window);
  // Only a result of 1 counts as gone; 0 means the window is still there.
  if (r < 0) throw CodeError(code::kUnavailable);
  return r == 1;
}

bool studioMinimized(native::WindowAccess& windows, const std::optional<std::string>& title) {
  auto list = studioWindows(windows, title);
  if (list.empty()) throw CodeError(code::kNotFound);
  for (const auto& w : list) {
    auto ax = windows.axWindow(w.pid, w.title, w.frame.x0, w.frame.y0, w.frame.width(),
                               w.frame.height(), 0);
    // A window whose state cannot be read fails the whole call, even when a later window in the
    // list is minimized.
    if (ax.result <= 0) throw CodeError(code::kUnavailable);
    if (ax.minimized != 0) return true;
  }
  return false;
}

}  // namespace kelvane::vistrel
