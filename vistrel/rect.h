#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace kelvane::vistrel {

// Integer rectangle: minimum corner inclusive, maximum corner exclusive.
struct Rect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;

  // Builds a rectangle from two corners in any order.
  static Rect corners(int ax, int ay, int bx, int by) {
    return Rect{std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
  }
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  // Area in 64 bits: frames of several displays can overflow an int product.
  int64_t area() const { return empty() ? 0 : int64_t(width()) * height(); }
  Rect shifted(int dx, int dy) const { return Rect{x0 + dx, y0 + dy, x1 + dx, y1 + dy}; }
  Rect intersect(const Rect& o) const {
    Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    return r.empty() ? Rect{} : r;
  }
  bool operator==(const Rect&) const = default;

  // "(x0,y0)-(x1,y1)", the form log lines use.
  std::string text() const {
    return "(" + std::to_string(x0) + "," + std::to_string(y0) + ")-(" + std::to_string(x1) + "," +
           std::to_string(y1) + ")";
  }
};

// Rounds to the nearest integer, halves away from zero.
inline int roundHalfAway(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace kelvane::vistrel
