#pragma once

#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::vistrel {

// A minimal EWMH window manager: it announces itself, publishes a stacking
// list, records the close requests sent to the root window and puts client
// windows in the states a real manager gives them.
class FakeWindowManager {
 public:
  struct Options {
    // Without it the manager only sets states, as a client without a
    // manager would, and no manager is announced.
    bool announce = true;
    // _NET_WM_STATE_HIDDEN is listed in _NET_SUPPORTED.
    bool hidden = true;
    // Client windows are put in frames of the manager's own, which it
    // unmaps to take a window off screen: the window itself stays mapped
    // and is told nothing. When the manager ends, its frames go and the
    // windows go back to the root, mapped, with the states it gave them.
    bool frames = false;
  };

  explicit FakeWindowManager(const std::string& display) : FakeWindowManager(display, Options{}) {}
  FakeWindowManager(const std::string& display, Options options) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    if (!options.announce) {
      xcb_delete_property(c_, root_, atom("_NET_SUPPORTING_WM_CHECK"));
      xcb_delete_property(c_, root_, atom("_NET_SUPPORTED"));
      sync();
      return;
    }
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    frames_ = options.frames;
    announced_ = true;
    check_ = xcb_generate_id(c_);
    xcb_create_window(c_, 0, check_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    for (xcb_window_t w : {root_, check_}) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_SUPPORTING_WM_CHECK"),
                          XCB_ATOM_WINDOW, 32, 1, &check_);
    }
    std::vector<xcb_atom_t> supported = {atom("_NET_CLOSE_WINDOW"),
                                         atom("_NET_CLIENT_LIST_STACKING"), atom("_NET_WM_STATE")};
    if (options.hidden) supported.push_back(atom("_NET_WM_STATE_HIDDEN"));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 32,
                        static_cast<uint32_t>(supported.size()), supported.data());
    sync();
  }
  ~FakeWindowManager() { xcb_disconnect(c_); }
  FakeWindowManager(const FakeWindowManager&) = delete;
  FakeWindowManager& operator=(const FakeWindowManager&) = delete;

  // Bottom to top, as EWMH orders it.
  void stacking(const std::vector<uint32_t>& bottomToTop) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_CLIENT_LIST_STACKING"),
                        XCB_ATOM_WINDOW, 32, static_cast<uint32_t>(bottomToTop.size()),
                        bottomToTop.data());
    sync();
  }

  // Replaces a text property of any window, typed as its owner chose.
  void setText(uint32_t window, const char* property, xcb_atom_t type, const std::string& text) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom(property), type, 8,
                        static_cast<uint32_t>(text.size()), text.data());
    sync();
  }

  // How a client window is shown. Under a manager with frames, a window
  // off screen but not minimized is hidden by its frame alone. A shaded
  // window is shaded in a frame under either kind of manager: the frame
  // stays shown with the title bar alone, the window itself is unmapped,
  // and the marks are those metacity gives (xfwm4 and fvwm leave HIDDEN
  // out until the window is also minimized).
  enum class Shown {
    kNormal,           // mapped, WM_STATE Normal, no _NET_WM_STATE
    kMinimized,        // unmapped, WM_STATE Iconic, _NET_WM_STATE_HIDDEN
    kElsewhere,        // unmapped, WM_STATE Iconic alone: another workspace
    kShaded,           // frame shown, WM_STATE Iconic, _NET_WM_STATE_SHADED and _HIDDEN
    kShadedMinimized,  // shaded, then minimized: its frame unmapped too
    kShadedElsewhere,  // shaded, on another workspace: its frame unmapped, marks as shaded
    kStaleHidden,      // mapped, WM_STATE Normal, a _NET_WM_STATE_HIDDEN left behind
    kStaleIconic,      // mapped, a WM_STATE Iconic left behind
  };

  void show(uint32_t window, Shown how) {
    const bool shaded =
        how == Shown::kShaded || how == Shown::kShadedMinimized || how == Shown::kShadedElsewhere;
    const bool elsewhere = how == Shown::kElsewhere || how == Shown::kShadedElsewhere;
    const bool off = how == Shown::kMinimized || elsewhere || shaded;
    const bool iconic = off || how == Shown::kStaleIconic;
    std::vector<xcb_atom_t> marks;
    if (shaded) marks.push_back(atom("_NET_WM_STATE_SHADED"));
    if (how == Shown::kMinimized || shaded || how == Shown::kStaleHidden) {
      marks.push_back(atom("_NET_WM_STATE_HIDDEN"));
    }
    uint32_t state[] = {iconic ? 3u : 1u, XCB_NONE};
    const xcb_atom_t wmState = atom("WM_STATE");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, wmState, wmState, 32, 2, state);
    if (!marks.empty()) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM,
                          32, static_cast<uint32_t>(marks.size()), marks.data());
    } else {
      xcb_delete_property(c_, window, atom("_NET_WM_STATE"));
    }
    if (announced_) {
      // The window stays on the first workspace; another one is shown to
      // take it off screen.
      uint32_t first = 0, shown = elsewhere ? 1 : 0;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_DESKTOP"),
                          XCB_ATOM_CARDINAL, 32, 1, &first);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_CURRENT_DESKTOP"),
                          XCB_ATOM_CARDINAL, 32, 1, &shown);
    }
    if (!frames_ && !shaded && !framed(window)) {
      off ? xcb_unmap_window(c_, window) : xcb_map_window(c_, window);
      sync();
      return;
    }
    const xcb_window_t frame = frameOf(window);
    // Another workspace leaves the window mapped in its unmapped frame
    // (under a manager that unmaps windows themselves, unmapped in it too);
    // a minimized or shaded window is unmapped itself.
    const bool itself = how == Shown::kMinimized || shaded || (elsewhere && !frames_);
    itself ? xcb_unmap_window(c_, window) : xcb_map_window(c_, window);
    const bool frameOff = off && how != Shown::kShaded;
    frameOff ? xcb_unmap_window(c_, frame) : xcb_map_window(c_, frame);
    sync();
  }

  // The window of the next _NET_CLOSE_WINDOW request with source 2, or 0.
  uint32_t closeRequest() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (ev == nullptr) {
        usleep(5000);
        continue;
      }
      uint32_t found = 0;
      if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (cm->type == atom("_NET_CLOSE_WINDOW") && cm->data.data32[1] == 2) found = cm->window;
      }
      free(ev);
      if (found != 0) return found;
    }
    return 0;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t a = r->atom;
    free(r);
    return a;
  }
  // A round trip: everything asked so far is done.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  bool framed(xcb_window_t window) const {
    for (const auto& entry : framed_) {
      if (entry.first == window) return true;
    }
    return false;
  }

  // The frame of `window`, made where the window lies on its first use;
  // the window is in the save set, so it outlives the manager.
  xcb_window_t frameOf(xcb_window_t window) {
    for (const auto& [client, frame] : framed_) {
      if (client == window) return frame;
    }
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
    const xcb_window_t frame = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, frame, root_, g->x, g->y, g->width, g->height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    free(g);
    xcb_change_save_set(c_, XCB_SET_MODE_INSERT, window);
    xcb_reparent_window(c_, window, frame, 0, 0);
    xcb_map_window(c_, frame);
    framed_.emplace_back(window, frame);
    return frame;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_window_t check_ = 0;
  bool frames_ = false;
  bool announced_ = false;
  std::vector<std::pair<xcb_window_t, xcb_window_t>> framed_;  // client, frame
};

// The two ways managers take a window off screen: by unmapping the window
// itself, or only the frame they put it in.
struct OffScreenWay {
  const char* what;
  FakeWindowManager::Options manager;
};
inline const OffScreenWay kOffScreenWays[] = {
    {"the window unmapped", FakeWindowManager::Options{true, true, false}},
    {"only its frame unmapped", FakeWindowManager::Options{true, true, true}},
};

}  // namespace kelvane::vistrel
