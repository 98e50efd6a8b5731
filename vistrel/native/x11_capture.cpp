#include "x11_capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "pixel_format.h"
#include "xcb_reply.h"

namespace kelvane::vistrel::native {

namespace {

using Steady = std::chrono::steady_clock;

// Memory a picture is read into: a shared-memory segment the server writes
// into, or memory of our own that a picture is copied or converted into.
// Frames point into it directly; it is reused only once nobody holds it.
struct Segment {
  int shmid = -1;
  uint8_t* addr = nullptr;
  size_t size = 0;
  xcb_shm_seg_t xid = 0;  // set while the server has the segment attached
  std::vector<uint8_t> heap;

  ~Segment() {
    if (addr != nullptr) ::shmdt(addr);
  }
};

const char* visualClassName(uint8_t c) {
  switch (c) {
    case XCB_VISUAL_CLASS_STATIC_GRAY:
      return "StaticGray";
    case XCB_VISUAL_CLASS_GRAY_SCALE:
      return "GrayScale";
    case XCB_VISUAL_CLASS_STATIC_COLOR:
      return "StaticColor";
    case XCB_VISUAL_CLASS_PSEUDO_COLOR:
      return "PseudoColor";
    case XCB_VISUAL_CLASS_DIRECT_COLOR:
      return "DirectColor";
    default:
      return "TrueColor";
  }
}

// How the server hands over pictures of a window of `visual` and `depth`
// (into `layout`), and their converter; none with `err` naming the depth
// when the window's colours cannot be read from its pixels alone.
std::optional<PixelConverter> converterFor(xcb_connection_t* c, xcb_visualid_t visual,
                                           uint8_t depth, PixelLayout& layout, std::string& err) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_visualtype_t* type = nullptr;
  for (auto s = xcb_setup_roots_iterator(setup); s.rem > 0 && type == nullptr;
       xcb_screen_next(&s)) {
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem > 0 && type == nullptr;
         xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == visual) {
          type = v.data;
          break;
        }
      }
    }
  }
  bool formatted = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth != depth) continue;
    layout.bitsPerPixel = f.data->bits_per_pixel;
    layout.scanlinePad = f.data->scanline_pad;
    formatted = true;
  }
  const std::string what = "window depth " + std::to_string(depth);
  if (type == nullptr || !formatted) {
    err = what + " cannot be captured: the X server lists no format for it";
    return std::nullopt;
  }
  // Other classes map pixel values to colours through a colour map: the
  // pixels alone do not say which colour they are.
  if (type->_class != XCB_VISUAL_CLASS_TRUE_COLOR) {
    err = what + " cannot be captured: its colours are indexed (" + visualClassName(type->_class) +
          ")";
    return std::nullopt;
  }
  layout.msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  layout.red = type->red_mask;
  layout.green = type->green_mask;
  layout.blue = type->blue_mask;
  auto converter = PixelConverter::make(layout);
  if (!converter) {
    err = what + " cannot be captured: its pixels of " + std::to_string(layout.bitsPerPixel) +
          " bits are not read";
  }
  return converter;
}

class X11Stream : public CaptureStream {
 public:
  explicit X11Stream(X11CaptureSource::Stats* stats) : stats_(stats) {}
  ~X11Stream() override {
    stop();
    if (wake_ >= 0) ::close(wake_);
  }

  // Everything up to the first frame request; false with `err` set.
  bool open(uint32_t window, std::string& err) {
    window_ = window;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      err = "cannot make an event descriptor";
      return false;
    }
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_) != 0) {
      err = "cannot open the X display";
      return false;
    }
    // A window that is gone or not on screen cannot be captured.
    auto a =
        own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
    if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE ||
        a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      err = "window not shareable";
      return false;
    }
    auto g = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
    if (!g) {
      err = "window not shareable";
      return false;
    }
    // Asked first: a server whose screen has indexed colours offers no
    // Composite either, and the window's depth is the cause to name.
    converter_ = converterFor(c_, a->visual, g->depth, layout_, err);
    if (!converter_) return false;
    auto* comp = xcb_get_extension_data(c_, &xcb_composite_id);
    auto* dmg = xcb_get_extension_data(c_, &xcb_damage_id);
    auto* shm = xcb_get_extension_data(c_, &xcb_shm_id);
    if (comp == nullptr || !comp->present || dmg == nullptr || !dmg->present) {
      err = "the X server lacks the Composite or DAMAGE extension";
      return false;
    }
    damageEvent_ = dmg->first_event + XCB_DAMAGE_NOTIFY;
    own(xcb_composite_query_version_reply(c_, xcb_composite_query_version(c_, 0, 4), nullptr));
    own(xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
    if (shm != nullptr && shm->present) {
      auto v = own(xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
      useShm_ = v != nullptr;
    }
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
    if (!followAncestors()) {
      err = "window not shareable";
      return false;
    }
    auto redirect = own(xcb_request_check(
        c_, xcb_composite_redirect_window_checked(c_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    if (redirect) {
      err = "window not shareable";
      return false;
    }
    redirected_ = true;
    if (!name()) {
      err = "window not shareable";
      return false;
    }
    damage_ = xcb_generate_id(c_);
    xcb_damage_create(c_, damage_, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    xcb_flush(c_);
    grabber_ = std::thread([this] { grabLoop(); });
    return true;
  }

  int resize(int, int) override { return 1; }  // the window's own size is followed

  // A caller waiting for a frame newer than the newest is what makes the
  // grabber read the window: what is drawn meanwhile is read at once.
  int64_t wait(int64_t after, int timeoutMs) override {
    std::unique_lock lock(mu_);
    if (timeoutMs > 0 && !stopped_ && seq_ <= after) {
      auto want = wants_.insert(after);
      wakeGrabber();
      cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                   [&] { return stopped_ || seq_ > after; });
      wants_.erase(want);
    }
    if (stopped_) return -1;
    return seq_ > after ? seq_ : 0;
  }

  bool unchangedSince(int64_t seq) override {
    std::lock_guard lock(mu_);
    return !stopped_ && viewable_ && !marks_.changed() && seq_ == seq;
  }

  int take(ZrFrame& f) override {
    std::lock_guard lock(mu_);
    if (!latest_) return 0;
    f.buffer = latest_;
    f.base = latestBase_;
    f.width = latestW_;
    f.height = latestH_;
    f.stride = latestStride_;
    f.content = ZrRect{0, 0, double(latestW_), double(latestH_)};
    f.seq = seq_;
    f.at = latestAt_;
    return 1;
  }

  void stop() override {
    if (c_ == nullptr) return;
    quit_ = true;
    if (grabber_.joinable()) grabber_.join();
    if (xcb_connection_has_error(c_) == 0) {
      if (damage_ != 0) xcb_damage_destroy(c_, damage_);
      if (pixmap_ != 0) xcb_free_pixmap(c_, pixmap_);
      if (redirected_) {
        xcb_composite_unredirect_window(c_, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      }
      for (auto& s : segments_) {
        if (s->xid != 0) xcb_shm_detach(c_, s->xid);
      }
      if (scratch_ && scratch_->xid != 0) xcb_shm_detach(c_, scratch_->xid);
      own(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    segments_.clear();  // frames still held keep their own segment mapped
    scratch_.reset();
    xcb_disconnect(c_);
    c_ = nullptr;
  }

 private:
  // Names the window's current off-screen pixmap and learns its size.
  bool name() {
    if (pixmap_ != 0) xcb_free_pixmap(c_, pixmap_);
    pixmap_ = xcb_generate_id(c_);
    auto e =
        own(xcb_request_check(c_, xcb_composite_name_window_pixmap_checked(c_, window_, pixmap_)));
    if (e) {
      pixmap_ = 0;
      return false;
    }
    auto g = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, pixmap_), nullptr));
    if (!g) return false;
    width_ = g->width;
    height_ = g->height;
    return true;
  }

  // The window is viewable only while it and every window above it are
  // mapped. Some managers hide a window by unmapping only the frame they
  // put it in, which tells the window nothing: the frames' own map and
  // parent changes are followed too. Watches every window between the
  // window and the root, forgets the ones no longer above it, and notes
  // whether the window is viewable now; false when the window is gone.
  bool followAncestors() {
    std::vector<xcb_window_t> chain;
    // A frame may change between the walk and the watching: walked again
    // until two walks agree.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::vector<xcb_window_t> walked;
      xcb_window_t w = window_;
      for (int depth = 0; depth < 32; ++depth) {
        auto t = own(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
        if (!t) return false;
        if (t->parent == XCB_NONE || t->parent == t->root) break;
        w = t->parent;
        walked.push_back(w);
      }
      if (walked == chain) break;
      chain = std::move(walked);
      const uint32_t watch = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      const uint32_t none = 0;
      for (xcb_window_t a : ancestors_) {
        if (std::find(chain.begin(), chain.end(), a) == chain.end()) {
          xcb_change_window_attributes(c_, a, XCB_CW_EVENT_MASK, &none);
        }
      }
      // Errors for a frame destroyed meanwhile come as events, and are passed over.
      for (xcb_window_t a : chain) xcb_change_window_attributes(c_, a, XCB_CW_EVENT_MASK, &watch);
      ancestors_ = chain;
    }
    // Asked after the watching starts, so no later change goes unseen.
    auto a =
        own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window_), nullptr));
    if (!a) return false;
    std::lock_guard lock(mu_);
    viewable_ = a->map_state == XCB_MAP_STATE_VIEWABLE;
    return true;
  }

  // Some caller waits for a frame newer than the newest (under mu_); one
  // whose frame came but who has not run yet asks for nothing more.
  bool wanted() const { return !wants_.empty() && *wants_.rbegin() >= seq_; }

  void wakeGrabber() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Makes `seg` a segment of shared memory the server has attached. A server
  // that cannot attach it (one run by another account cannot reach a
  // segment only this account may use) is read without shared memory from
  // then on: the segment is never opened to others, and never asked again.
  bool share(Segment& seg) {
    seg.shmid = ::shmget(IPC_PRIVATE, seg.size, IPC_CREAT | 0600);
    if (seg.shmid >= 0) {
      void* p = ::shmat(seg.shmid, nullptr, 0);
      if (p != reinterpret_cast<void*>(-1)) seg.addr = static_cast<uint8_t*>(p);
    }
    if (seg.addr != nullptr) {
      seg.xid = xcb_generate_id(c_);
      if (stats_ != nullptr) stats_->attaches += 1;
      auto e = own(xcb_request_check(c_, xcb_shm_attach_checked(c_, seg.xid, seg.shmid, 0)));
      if (e) seg.xid = 0;
    }
    // Marked for removal now: it disappears once both sides let go of it.
    if (seg.shmid >= 0) ::shmctl(seg.shmid, IPC_RMID, nullptr);
    if (seg.xid != 0) return true;
    if (seg.addr != nullptr) ::shmdt(seg.addr);
    seg.addr = nullptr;
    useShm_ = false;
    return false;
  }

  // A segment of at least `size` bytes that no frame holds: shared memory
  // when `shared` and the server takes it, else memory of our own.
  std::shared_ptr<Segment> freeSegment(size_t size, bool shared) {
    auto fits = [&](const Segment& s) { return s.size >= size && (s.xid != 0) == shared; };
    for (auto& s : segments_) {
      if (s.use_count() == 1 && fits(*s)) return s;
    }
    // Grown pictures, or another kind of memory, retire the segments that
    // no longer fit.
    std::erase_if(segments_, [&](const std::shared_ptr<Segment>& s) {
      if (s.use_count() != 1 || fits(*s)) return false;
      if (s->xid != 0) xcb_shm_detach(c_, s->xid);
      return true;
    });
    if (segments_.size() >= kSegments) return nullptr;  // every frame is still held
    auto seg = std::make_shared<Segment>();
    seg->size = size;
    if (!shared || !share(*seg)) seg->heap.resize(size);
    segments_.push_back(seg);
    return seg;
  }

  // The shared segment a picture to be converted is read into; null when
  // the server takes none.
  Segment* scratch(size_t size) {
    if (scratch_ && scratch_->size >= size) return scratch_.get();
    if (scratch_ && scratch_->xid != 0) xcb_shm_detach(c_, scratch_->xid);
    scratch_ = std::make_unique<Segment>();
    scratch_->size = size;
    if (!share(*scratch_)) scratch_.reset();
    return scratch_.get();
  }

  enum class Grab { kDone, kAgain, kGone };

  // Reads the pixmap into a free segment. Pictures already in BGRA are read
  // straight into the frame's memory (shared, where the server writes
  // them); others are read into one scratch segment and converted into the
  // frame's memory.
  Grab grab() {
    if (width_ <= 0 || height_ <= 0) return Grab::kDone;
    const size_t srcStride = layout_.stride(width_);
    const size_t srcSize = srcStride * size_t(height_);
    const bool inPlace = converter_->inPlace();
    auto seg =
        freeSegment(inPlace ? srcSize : size_t(width_) * size_t(height_) * 4, inPlace && useShm_);
    if (!seg) return Grab::kAgain;  // every segment is held: try again shortly
    Segment* shared =
        inPlace ? (seg->xid != 0 ? seg.get() : nullptr) : (useShm_ ? scratch(srcSize) : nullptr);
    // Drawing from here on is news: it shows as damage after this read.
    const uint32_t subtracted = xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE).sequence;
    {
      std::lock_guard lock(mu_);
      marks_.readStarts();
    }
    const auto began = Steady::now();
    xcb_generic_error_t* err = nullptr;
    const uint8_t* src = nullptr;
    Reply<xcb_get_image_reply_t> plain = own<xcb_get_image_reply_t>(nullptr);
    if (shared != nullptr) {
      auto r = own(xcb_shm_get_image_reply(
          c_,
          xcb_shm_get_image(c_, pixmap_, 0, 0, uint16_t(width_), uint16_t(height_), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, shared->xid, 0),
          &err));
      if (r) src = shared->addr;
    } else {
      plain = own(xcb_get_image_reply(c_,
                                      xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, 0, 0,
                                                    uint16_t(width_), uint16_t(height_), ~0u),
                                      &err));
      if (plain && size_t(xcb_get_image_data_length(plain.get())) >= srcSize) {
        src = xcb_get_image_data(plain.get());
      }
    }
    const uint8_t* base = nullptr;
    size_t stride = srcStride;
    if (src != nullptr) {
      if (!inPlace) {
        const auto converting = Steady::now();
        stride = size_t(width_) * 4;
        converter_->convert(src, srcStride, seg->heap.data(), stride, width_, height_);
        base = seg->heap.data();
        if (stats_ != nullptr) {
          stats_->convertNs +=
              uint64_t(std::chrono::nanoseconds(Steady::now() - converting).count());
        }
      } else if (src == seg->addr) {
        base = src;
      } else {
        std::memcpy(seg->heap.data(), src, srcSize);
        base = seg->heap.data();
      }
    }
    plain.reset();
    if (err != nullptr || base == nullptr) {
      {
        std::lock_guard lock(mu_);
        marks_.readEnds(false);
      }
      if (err == nullptr) return Grab::kAgain;
      std::free(err);
      // The pixmap went stale (the window was resized or remapped): name it again.
      rename_ = true;
      return gone() ? Grab::kGone : Grab::kAgain;
    }
    // The server sends events in order with replies, each marked with the
    // last request it had done: damage reported before the subtraction is
    // drawing this picture holds. Damage after it must count, even when the
    // picture holds that drawing too: no more damage is reported until the
    // next subtraction.
    if (!readEvents(true, subtracted)) {
      std::lock_guard lock(mu_);
      marks_.readEnds(false);
      return Grab::kGone;
    }
    if (stats_ != nullptr) {
      auto ns = uint64_t(std::chrono::nanoseconds(Steady::now() - began).count());
      stats_->grabs += 1;
      stats_->grabNs += ns;
      uint64_t max = stats_->maxGrabNs.load();
      while (ns > max && !stats_->maxGrabNs.compare_exchange_weak(max, ns)) {
      }
    }
    std::lock_guard lock(mu_);
    latest_ = seg;
    latestBase_ = base;
    latestW_ = width_;
    latestH_ = height_;
    latestStride_ = int(stride);
    latestAt_ = began;
    ++seq_;
    marks_.readEnds(true);
    cv_.notify_all();
    return Grab::kDone;
  }

  bool gone() {
    xcb_generic_error_t* err = nullptr;
    auto a = own(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window_), &err));
    std::free(err);
    return !a;
  }

  void markStopped() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  // Takes the events that came (with `queuedOnly`, those already read off
  // the connection); damage the server reported before request number
  // `staleBefore` (0: none) is left out. False once the window is destroyed.
  bool readEvents(bool queuedOnly, uint32_t staleBefore) {
    bool drawn = false;
    bool restructured = false;
    bool destroyed = false;
    while (xcb_generic_event_t* ev =
               queuedOnly ? xcb_poll_for_queued_event(c_) : xcb_poll_for_event(c_)) {
      uint8_t type = ev->response_type & 0x7f;
      if (type == damageEvent_) {
        drawn = drawn || staleBefore == 0 || int32_t(ev->full_sequence - staleBefore) >= 0;
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        auto* ce = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
        if (ce->window == window_ && (ce->width != width_ || ce->height != height_)) {
          rename_ = true;
          drawn = true;
        }
      } else if (type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY ||
                 type == XCB_REPARENT_NOTIFY) {
        // The window or a frame above it: whether the window is viewable is asked below.
        restructured = true;
      } else if (type == XCB_DESTROY_NOTIFY) {
        // Only the window's own end: a frame above it goes when its manager lets it go.
        destroyed =
            destroyed || reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == window_;
      }
      std::free(ev);
    }
    if (restructured && !destroyed) {
      if (!followAncestors()) destroyed = true;
      std::lock_guard lock(mu_);
      // Each time the window becomes viewable it gets a new pixmap, and
      // the old one keeps the picture from before: named again.
      if (viewable_) {
        rename_ = true;
        drawn = true;
      }
    }
    std::lock_guard lock(mu_);
    if (drawn) marks_.drawn();
    return !destroyed && xcb_connection_has_error(c_) == 0;
  }

  // Follows the window's events and reads it only when it was drawn and
  // someone waits for a newer frame: the readers' demand sets the pace.
  void grabLoop() {
    bool retry = false;  // the last read found every segment held
    while (!quit_) {
      int timeout = 100;
      {
        std::lock_guard lock(mu_);
        if (marks_.drawnSinceRead() && viewable_ && wanted()) timeout = retry ? 5 : 0;
      }
      pollfd pfd[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(pfd, 2, timeout);
      if ((pfd[1].revents & POLLIN) != 0) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
      }
      if (!readEvents(false, 0)) {
        markStopped();
        return;
      }
      if (xcb_connection_has_error(c_) != 0) {
        markStopped();
        return;
      }
      bool go;
      {
        std::lock_guard lock(mu_);
        go = marks_.drawnSinceRead() && viewable_ && wanted();
      }
      if (!go) continue;
      if (rename_) {
        rename_ = false;
        if (!name()) {
          if (gone()) {
            markStopped();
            return;
          }
          rename_ = true;  // again after a pause, not in a tight loop
          retry = true;
          continue;
        }
      }
      Grab g = grab();
      if (g == Grab::kGone) {
        markStopped();
        return;
      }
      retry = g == Grab::kAgain;
    }
  }

  X11CaptureSource::Stats* stats_;
  xcb_connection_t* c_ = nullptr;
  static constexpr size_t kSegments = 6;
  uint32_t window_ = 0;
  int wake_ = -1;  // eventfd that wakes the grabber when a reader starts waiting
  uint8_t damageEvent_ = 0;
  bool useShm_ = false;
  bool redirected_ = false;
  xcb_pixmap_t pixmap_ = 0;
  xcb_damage_damage_t damage_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool rename_ = false;
  std::vector<xcb_window_t> ancestors_;  // watched: the windows between the window and the root
  std::vector<std::shared_ptr<Segment>> segments_;
  std::unique_ptr<Segment> scratch_;  // where pictures to be converted are read, when shared
  PixelLayout layout_;
  std::optional<PixelConverter> converter_;
  std::thread grabber_;
  std::atomic<bool> quit_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Segment> latest_;
  const uint8_t* latestBase_ = nullptr;
  int latestW_ = 0;
  int latestH_ = 0;
  int latestStride_ = 0;
  Steady::time_point latestAt_;
  int64_t seq_ = 0;
  bool stopped_ = false;
  std::multiset<int64_t> wants_;  // the frame numbers callers of wait wait to pass
  WindowMarks marks_;
  bool viewable_ = false;  // the window and every window above it are mapped
};

}  // namespace

std::unique_ptr<CaptureStream> X11CaptureSource::start(uint32_t window, int, int, int,
                                                       std::string& err) {
  auto s = std::make_unique<X11Stream>(stats_);
  if (!s->open(window, err)) return nullptr;
  return s;
}

}  // namespace kelvane::vistrel::native
