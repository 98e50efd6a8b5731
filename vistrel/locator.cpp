/*
 * Finds the target window and the rectangle of its 3D view inside it, and keeps the result in a
 * Target that other threads read through current(). The refresh thread started by start() repeats
 * two steps. tail() follows the newest log files for framebuffer sizes, and each new size bumps a
 * size generation. resolve() lists the windows and picks one. It runs accessibilityPass, which
 * measures the view with chooseView, when the window, scale or known sizes changed or the last
 * pass is old. publish() then swaps the new Target in. mu_ guards the shared state, while window
 * queries and file reads run outside it.
 */
#include "locator.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cwctype>

#include "json_line.h"
#include "log.h"

namespace kelvane::vistrel {

namespace {

// The first read of a log file starts at most this many bytes before its end; for example, a 5 MiB
// log is read from offset 3 MiB.
constexpr int64_t kTailBytes = 2 * 1024 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
// Cap on remembered framebuffer sizes; the least recently seen size is evicted first.
constexpr size_t kMaxSizes = 64;
// Only this many of the newest log files, by modification time, are followed.
constexpr size_t kMaxFiles = 6;
constexpr auto kRescanEvery = std::chrono::seconds(3);
// Upper bound on the accessibility groups axWindow reports for one window.
constexpr int kMaxGroups = 96;
constexpr std::string_view kFramebufferText = "Metal: resizing main framebuffer to ";

// Rounds origin and size separately, so the width is round(w), not round(x+w)-round(x): {0.4, 0,
// 10.4, 5} gives x0 0 and x1 10.
Rect pointsRect(const native::ZrRect& r) {
  int x0 = roundHalfAway(r.x);
  int y0 = roundHalfAway(r.y);
  return Rect{x0, y0, x0 + roundHalfAway(r.w), y0 + roundHalfAway(r.h)};
}

// No decimals; used only in the log line.
std::string formatScale(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", s);
  return buf;
}

}  // namespace

// Takes accessibility groups in points and screen coordinates and returns the view in window
// pixels. Each group is moved into frame-relative coordinates and clipped to the frame, and groups
// covering 95% or more of the frame are skipped. A known framebuffer size that fits inside a group
// with at most 24 px to spare in each dimension is centred there. The largest such fit wins and is
// not marked guessed. Failing that, the largest group covering at least 12% is returned as a
// guess. With neither, ok stays false.
ChosenView chooseView(const std::vector<Rect>& groups, const Rect& frame, double scale,
                      const std::vector<FrameSize>& sizes) {
  const int fw = frame.width();
  const int fh = frame.height();
  const double a = double(fw) * double(fh);
  Rect best;
  Rect guess;
  for (const Rect& g : groups) {
    Rect r = g.shifted(-frame.x0, -frame.y0).intersect(Rect{0, 0, fw, fh});
    if (r.empty()) continue;
    const double ra = double(r.area());
    if (!(ra < 0.95 * a)) continue;
    // Example: frame 1000x800 at scale 2 with group 100,100..900,700 gives px 200,200..1800,1400
    // (1600x1200); a known 1590x1190 leaves dx=dy=10, so best is 205,205..1795,1395.
    Rect px{roundHalfAway(r.x0 * scale), roundHalfAway(r.y0 * scale), roundHalfAway(r.x1 * scale),
            roundHalfAway(r.y1 * scale)};
    for (const auto& [sw, sh] : sizes) {
      int dx = px.width() - sw;
      int dy = px.height() - sh;
      // The group must be at least as large as the size; the spare pixels are split evenly, with
      // an odd one going right or down.
      if (dx >= 0 && dx <= 24 && dy >= 0 && dy <= 24) {
        int x0 = px.x0 + dx / 2;
        int y0 = px.y0 + dy / 2;
        if (best.area() < int64_t(sw) * sh) best = Rect{x0, y0, x0 + sw, y0 + sh};
      }
    }
    if (ra >= 0.12 * a && guess.area() < px.area()) guess = px;
  }
  if (!best.empty()) return {best, false, true};
  if (!guess.empty()) return {guess, true, true};
  return {};
}

std::string lowerText(const std::string& s) {
  // Made once per process; if C.UTF-8 cannot be had it stays null and non-ASCII code points are
  // kept unchanged.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, n] = decodeUtf8(s, i);
    // A lone undecodable byte; a real U+FFFD in the input spans three bytes and takes the branch
    // below.
    if (cp == 0xFFFD && n == 1) {
      out.push_back(s[i]);  // not UTF-8: kept as it is
    } else if (cp < 0x80) {
      out.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a')
                                           : static_cast<char>(cp));
    } else {
      uint32_t lower =
          utf8 != nullptr ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
      appendUtf8(out, lower);
    }
    i += n;
  }
  return out;
}

std::vector<StudioWindow> studioWindows(native::WindowAccess& windows,
                                        const std::optional<std::string>& filter) {
  std::vector<StudioWindow> out;
  std::string want = filter ? lowerText(*filter) : std::string();
  for (const auto& w : windows.studioWindows(64)) {
    StudioWindow s{w.id, w.pid, pointsRect(w.frame), w.onscreen != 0, w.title};
    // Untitled windows and those under 320x200 points are left out.
    if (s.title.empty() || s.frame.width() < 320 || s.frame.height() < 200) continue;
    // Case-insensitive substring match, with both sides lowered the same way.
    if (filter && lowerText(s.title).find(want) == std::string::npos) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Example: "... resizing main framebuffer to 1920x1080" gives {1920, 1080}. An occurrence not
// followed by digits, x and digits is passed over, and the search resumes one character later. A
// number too large for int ends the search with no size.
std::optional<FrameSize> framebufferSize(std::string_view line) {
  size_t at = 0;
  while ((at = line.find(kFramebufferText, at)) != std::string_view::npos) {
    size_t i = at + kFramebufferText.size();
    auto digits = [&](size_t from) {
      size_t j = from;
      while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
      return j;
    };
    size_t wEnd = digits(i);
    if (wEnd > i && wEnd < line.size() && line[wEnd] == 'x') {
      size_t hEnd = digits(wEnd + 1);
      if (hEnd > wEnd + 1) {
        int w = 0, h = 0;
        auto rw = std::from_chars(line.data() + i, line.data() + wEnd, w);
        auto rh = std::from_chars(line.data() + wEnd + 1, line.data() + hEnd, h);
        if (rw.ec != std::errc() || rh.ec != std::errc()) return std::nullopt;
        return FrameSize{w, h};
      }
    }
    at += 1;
  }
  return std::nullopt;
}

Locator::Locator(native::WindowAccess& windows, LocatorOptions options)
    : windows_(windows), options_(std::move(options)) {
  // Without a home folder the log folder stays empty and tail() finds no files.
  if (!options_.home.empty()) logFolder_ = options_.home + "/Library/Logs/Roblox";
}

Locator::~Locator() {
  {
    // Set under stopMu_, so the refresh thread cannot miss it between testing the predicate and
    // waiting.
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (refresh_.joinable()) refresh_.join();
}

void Locator::start() {
  // One pass on the caller's thread, so a target is known before start() returns.
  tail();
  resolve();
  refresh_ = std::thread([this] {
    std::unique_lock lock(stopMu_);
    while (!stopCv_.wait_for(lock, options_.refreshEvery, [this] { return stopping_; })) {
      // The lock is dropped during a pass, so the destructor sets stopping_ at once and then waits
      // in join for the pass to end.
      lock.unlock();
      tail();
      resolve();
      lock.lock();
    }
  });
}

Target Locator::current() const {
  std::lock_guard lock(mu_);
  return cur_;
}

Target Locator::setTitle(const std::optional<std::string>& title) {
  // An absent title, or one of whitespace only, clears the filter.
  bool blank = !title || std::all_of(title->begin(), title->end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
  {
    std::lock_guard lock(mu_);
    title_ = blank ? std::nullopt : title;
    // Dropping the last pass time makes the next resolve run the accessibility pass even when
    // nothing else changed.
    axAt_.reset();
  }
  tail();
  resolve();
  return current();
}

std::vector<FrameSize> Locator::knownSizes() const {
  std::lock_guard lock(mu_);
  std::vector<FrameSize> out;
  // Sizes come out in the map's key order, not in the order they were seen.
  for (const auto& kv : sizes_) out.push_back(kv.first);
  return out;
}

void Locator::resolve() {
  Target prev;
  std::optional<std::string> title;
  std::optional<SteadyTime> axAt;
  uint64_t axGen = 0;
  uint64_t sizeGen = 0;
  {
    std::lock_guard lock(mu_);
    prev = cur_;
    title = title_;
    axAt = axAt_;
    axGen = axGen_;
    sizeGen = sizeGen_;
  }
  auto list = studioWindows(windows_, title);
  // No window, or a title filter matching more than one, publishes an empty Target, so callers see
  // nothing found.
  if (list.empty() || (title && list.size() > 1)) {
    publish(prev, Target{});
    return;
  }
  const StudioWindow* w = &list.front();
  // The window used last stays chosen while it is listed; otherwise the first listed window is
  // taken.
  for (const auto& s : list) {
    if (prev.root != 0 && s.id == prev.root) {
      w = &s;
      break;
    }
  }
  int cx = w->frame.x0 + w->frame.width() / 2;
  int cy = w->frame.y0 + w->frame.height() / 2;
  Target next;
  next.found = true;
  next.root = w->id;
  next.capture = w->id;
  next.pid = w->pid;
  next.frame = w->frame;
  next.onscreen = w->onscreen;
  next.scale = windows_.scaleAt(cx, cy);
  // axGen == sizeGen means no new framebuffer size was logged since the last accessibility pass.
  bool same = prev.found && prev.root == next.root && prev.frame == next.frame &&
              prev.scale == next.scale && prev.onscreen == next.onscreen && axGen == sizeGen;
  // A missing or minimized view is measured again after 1.5 s, a found one after 5 s.
  auto interval = (prev.viewport == 0 || prev.minimized) ? std::chrono::milliseconds(1500)
                                                         : std::chrono::milliseconds(5000);
  if (same && axAt && options_.now() - *axAt < interval) {
    next.viewport = prev.viewport;
    next.view = prev.view;
    next.width = prev.width;
    next.height = prev.height;
    next.minimized = prev.minimized;
    next.guessed = prev.guessed;
  } else {
    accessibilityPass(next, w->title, sizeGen);
  }
  publish(prev, next);
}

void Locator::publish(const Target& prev, const Target& next) {
  bool differed = false;
  {
    std::lock_guard lock(mu_);
    differed = !(cur_ == next);
    cur_ = next;
  }
  // Logged only when the window, the view or the minimized state changes; a frame that merely
  // moved is stored without a log line.
  if (differed &&
      (next.root != prev.root || !(next.view == prev.view) || next.minimized != prev.minimized)) {
    logLine("target: window " + std::to_string(next.root) + " " + next.frame.text() + "@" +
            formatScale(next.scale) + "x view " + next.view.text() + " " +
            std::to_string(next.width) + "x" + std::to_string(next.height) +
            " minimized=" + boolText(next.minimized) + " guessed=" + boolText(next.guessed));
  }
}

void Locator::accessibilityPass(Target& next, const std::string& title, uint64_t gen) {
  const Rect& f = next.frame;
  native::ZrAxResult ax =
      windows_.axWindow(next.pid, title, f.x0, f.y0, f.width(), f.height(), kMaxGroups);
  std::vector<FrameSize> sizes;
  bool oldWarn = false;
  {
    std::lock_guard lock(mu_);
    // Stamped before the result is checked, so a refused or empty pass also holds the next one off
    // for the interval.
    axAt_ = options_.now();
    // gen was read when resolve began; a size logged during the pass leaves axGen_ behind
    // sizeGen_, so the next resolve measures again.
    axGen_ = gen;
    for (const auto& kv : sizes_) sizes.push_back(kv.first);
    oldWarn = axWarn_;
    // Remembered so the warning below is logged once each time access turns from allowed to
    // refused.
    axWarn_ = ax.result < 0;
  }
  if (ax.result < 0) {
    if (!oldWarn)
      logLine(
          "target: Accessibility is not allowed, so the 3D view cannot be found in Studio's "
          "window");
    return;
  }
  next.minimized = ax.minimized != 0;
  // A minimized window cannot be measured, so the last view found for the same window is reused.
  if (next.minimized) {
    std::lock_guard lock(mu_);
    if (known_.root == next.root) {
      next.viewport = known_.viewport;
      next.view = known_.view;
      next.guessed = known_.guessed;
      next.width = known_.width;
      next.height = known_.height;
    }
    return;
  }
  // Nothing reported: viewport stays 0.
  if (ax.result == 0) return;
  std::vector<Rect> groups;
  for (const auto& g : ax.groups) groups.push_back(pointsRect(g));
  ChosenView v = chooseView(groups, next.frame, next.scale, sizes);
  if (!v.ok) return;
  next.viewport = next.root;
  next.view = v.rect;
  next.guessed = v.guessed;
  next.width = v.rect.width();
  next.height = v.rect.height();
  std::lock_guard lock(mu_);
  // Kept for reuse while the window is minimized.
  known_ = next;
}

void Locator::tail() {
  std::optional<SteadyTime> scanned;
  std::vector<std::string> files;
  {
    std::lock_guard lock(mu_);
    scanned = scanned_;
    files = files_;
  }
  SteadyTime now = options_.now();
  // The folder is listed at most every kRescanEvery; between listings the cached file list is
  // followed.
  if (!scanned || now - *scanned >= kRescanEvery) {
    std::vector<std::pair<timespec, std::string>> found;
    if (!logFolder_.empty()) {
      if (DIR* d = ::opendir(logFolder_.c_str())) {
        while (dirent* e = ::readdir(d)) {
          if (::fnmatch("*_Studio_*.log", e->d_name, 0) != 0) continue;
          std::string path = logFolder_ + "/" + e->d_name;
          struct stat st {};
          if (::stat(path.c_str(), &st) != 0) continue;
          found.emplace_back(st.st_mtim, std::move(path));
        }
        ::closedir(d);
      }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec > b.first.tv_sec;
      return a.first.tv_nsec > b.first.tv_nsec;
    });
    files.clear();
    for (size_t i = 0; i < found.size() && i < kMaxFiles; ++i) files.push_back(found[i].second);
    std::lock_guard lock(mu_);
    files_ = files;
    scanned_ = now;
    // Offsets of files no longer followed are dropped, so a file that returns is read again from
    // its tail.
    std::map<std::string, int64_t> kept;
    for (const auto& f : files) {
      if (auto it = offsets_.find(f); it != offsets_.end()) kept.insert(*it);
    }
    offsets_ = std::move(kept);
  }
  for (const auto& f : files) follow(f);
}

void Locator::follow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  const int64_t size = st.st_size;
  int64_t start = 0;
  {
    std::lock_guard lock(mu_);
    auto it = offsets_.find(path);
    // An offset beyond the current size means the file was truncated or replaced, so reading
    // starts over from the tail.
    if (it != offsets_.end() && it->second <= size) {
      start = it->second;
    } else {
      start = std::max<int64_t>(size - kTailBytes, 0);
    }
  }
  if (start >= size) {
    ::close(fd);
    return;
  }
  // Reads up to the size fstat reported; bytes appended later wait for the next pass.
  std::string chunk(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < chunk.size()) {
    ssize_t n =
        ::pread(fd, chunk.data() + got, chunk.size() - got, start + static_cast<int64_t>(got));
    if (n < 0) {
      ::close(fd);
      return;
    }
    if (n == 0) break;  // the file shrank while being read: keep what came
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  chunk.resize(got);
  size_t lastNewline = chunk.rfind('\n');
  if (lastNewline == std::string::npos) return;  // a partial line is read again once whole
  // The stored offset advances only to this newline.
  chunk.resize(lastNewline + 1);

  std::vector<FrameSize> kept;
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t nl = chunk.find('\n', pos);
    std::string_view line(chunk.data() + pos, nl - pos);
    // The offset below still moves past the whole chunk, so lines after an overlong one are never
    // parsed.
    if (line.size() > kMaxLine) break;
    // Cheap filter before the full parse.
    if (line.find("main framebuffer") != std::string_view::npos) {
      // Sizes under 64 in either dimension are ignored.
      if (auto s = framebufferSize(line); s && s->first >= 64 && s->second >= 64)
        kept.push_back(*s);
    }
    pos = nl + 1;
  }
  SteadyTime now = options_.now();
  std::lock_guard lock(mu_);
  offsets_[path] = start + static_cast<int64_t>(chunk.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    auto [it, inserted] = sizes_.try_emplace(kept[k], SteadyTime{});
    // A size not seen before bumps sizeGen_, which makes the next resolve run the accessibility
    // pass.
    if (inserted) ++sizeGen_;
    // Each size is stamped now plus its index in nanoseconds, so a later line in the same chunk
    // counts as more recent for eviction.
    it->second = now + std::chrono::nanoseconds(k);
  }
  while (sizes_.size() > kMaxSizes) {
    auto oldest = std::min_element(sizes_.begin(), sizes_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    });
    sizes_.erase(oldest);
  }
}

}  // namespace kelvane::vistrel
