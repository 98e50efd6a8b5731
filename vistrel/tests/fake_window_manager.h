#pragma once

#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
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

  // How a client window is shown.
  enum class Shown {
    kNormal,       // mapped, WM_STATE Normal, no _NET_WM_STATE
    kMinimized,    // unmapped, WM_STATE Iconic, _NET_WM_STATE_HIDDEN
    kElsewhere,    // unmapped, WM_STATE Iconic alone: another workspace, or shaded
    kStaleHidden,  // mapped, WM_STATE Normal, a _NET_WM_STATE_HIDDEN left behind
  };

  void show(uint32_t window, Shown how) {
    const bool iconic = how == Shown::kMinimized || how == Shown::kElsewhere;
    const bool hidden = how == Shown::kMinimized || how == Shown::kStaleHidden;
    uint32_t state[] = {iconic ? 3u : 1u, XCB_NONE};
    const xcb_atom_t wmState = atom("WM_STATE");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, wmState, wmState, 32, 2, state);
    if (hidden) {
      const xcb_atom_t mark = atom("_NET_WM_STATE_HIDDEN");
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM,
                          32, 1, &mark);
    } else {
      xcb_delete_property(c_, window, atom("_NET_WM_STATE"));
    }
    iconic ? xcb_unmap_window(c_, window) : xcb_map_window(c_, window);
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

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_window_t check_ = 0;
};

}  // namespace kelvane::vistrel
