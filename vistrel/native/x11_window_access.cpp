#include "x11_window_access.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "xcb_reply.h"

namespace kelvane::vistrel::native {

namespace {

constexpr uint32_t kIconicState = 3;

enum AtomId {
  kNetClientListStacking,
  kNetWmName,
  kUtf8String,
  kNetWmPid,
  kWmState,
  kNetWmState,
  kNetWmStateHidden,
  kNetWmStateShaded,
  kNetWmDesktop,
  kNetCurrentDesktop,
  kNetWmWindowType,
  kNetWmWindowTypeNormal,
  kNetWmWindowTypeDialog,
  kNetSupported,
  kNetSupportingWmCheck,
  kNetCloseWindow,
  kWmProtocols,
  kWmDeleteWindow,
  kAtomCount
};

const char* const kAtomNames[kAtomCount] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_PID",
    "WM_STATE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_SHADED",
    "_NET_WM_DESKTOP",
    "_NET_CURRENT_DESKTOP",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_SUPPORTED",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLOSE_WINDOW",
    "WM_PROTOCOLS",
    "WM_DELETE_WINDOW",
};

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  uint8_t format = 0;
  std::string bytes;

  std::vector<uint32_t> longs() const {
    std::vector<uint32_t> v;
    if (format != 32) return v;
    v.resize(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
  }
};

std::string latin1ToUtf8(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// One listed client window with what the queries need of it.
struct Client {
  xcb_window_t id = 0;
  int pid = 0;
  ZrRect frame;
  bool viewable = false;
  std::string title;
};

}  // namespace

struct X11WindowAccess::Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t atoms[kAtomCount] = {};
  bool xres = false;

  ~Conn() {
    if (c != nullptr) xcb_disconnect(c);
  }

  bool broken() const { return xcb_connection_has_error(c) != 0; }

  Property property(xcb_window_t w, xcb_atom_t atom, xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY,
                    uint32_t longs = 4096) {
    Property p;
    auto r =
        own(xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, type, 0, longs), nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return p;
    p.type = r->type;
    p.format = r->format;
    p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())),
                   static_cast<size_t>(xcb_get_property_value_length(r.get())));
    return p;
  }

  bool hasAtom(xcb_window_t w, AtomId list, AtomId wanted) {
    auto v = property(w, atoms[list], XCB_ATOM_ATOM).longs();
    return std::find(v.begin(), v.end(), atoms[wanted]) != v.end();
  }

  // A window manager that follows EWMH is running (its check window exists
  // and points at itself), so its lists and close message can be trusted.
  bool ewmhManager() {
    auto v = property(root, atoms[kNetSupportingWmCheck], XCB_ATOM_WINDOW).longs();
    if (v.empty()) return false;
    auto self = property(v[0], atoms[kNetSupportingWmCheck], XCB_ATOM_WINDOW).longs();
    return !self.empty() && self[0] == v[0];
  }

  std::vector<xcb_window_t> children(xcb_window_t w) {
    std::vector<xcb_window_t> out;
    auto r = own(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!r) return out;
    xcb_window_t* k = xcb_query_tree_children(r.get());
    out.assign(k, k + xcb_query_tree_children_length(r.get()));
    return out;
  }

  bool hasWmState(xcb_window_t w) {
    return property(w, atoms[kWmState], atoms[kWmState], 2).type != XCB_ATOM_NONE;
  }

  // The ICCCM client of a top-level: the window itself when it carries
  // WM_STATE or nothing below it does, else the first descendant that does.
  xcb_window_t clientOf(xcb_window_t top) {
    if (hasWmState(top)) return top;
    std::vector<xcb_window_t> level = children(top);
    for (int depth = 0; depth < 2 && !level.empty(); ++depth) {
      std::vector<xcb_window_t> next;
      for (xcb_window_t w : level) {
        if (hasWmState(w)) return w;
        auto k = children(w);
        next.insert(next.end(), k.begin(), k.end());
      }
      level = std::move(next);
    }
    return top;
  }

  // Top-level client windows, front to back.
  std::vector<xcb_window_t> clientsFrontToBack() {
    std::vector<xcb_window_t> out;
    if (ewmhManager()) {
      auto list = property(root, atoms[kNetClientListStacking], XCB_ATOM_WINDOW).longs();
      if (!list.empty()) {
        out.assign(list.rbegin(), list.rend());
        return out;
      }
    }
    auto tops = children(root);
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) out.push_back(clientOf(*it));
    return out;
  }

  int ownerPid(xcb_window_t w) {
    if (xres) {
      xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      auto r =
          own(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
      if (r) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem > 0;
             xcb_res_client_id_value_next(&it)) {
          if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
              xcb_res_client_id_value_value_length(it.data) >= 1) {
            return static_cast<int>(*xcb_res_client_id_value_value(it.data));
          }
        }
      }
    }
    auto v = property(w, atoms[kNetWmPid], XCB_ATOM_CARDINAL, 1).longs();
    return v.empty() ? 0 : static_cast<int>(v[0]);
  }

  std::string title(xcb_window_t w) {
    Property p = property(w, atoms[kNetWmName], atoms[kUtf8String]);
    std::string t;
    // A name of another type comes back without its bytes.
    if (p.type == atoms[kUtf8String] && p.format == 8) {
      t = p.bytes;
    } else {
      p = property(w, XCB_ATOM_WM_NAME);
      if (p.format == 8) t = p.type == XCB_ATOM_STRING ? latin1ToUtf8(p.bytes) : p.bytes;
    }
    if (auto nul = t.find('\0'); nul != std::string::npos) t.resize(nul);
    if (t.size() > kTitleMax) t.resize(kTitleMax);
    return t;
  }

  // Geometry in root coordinates; false when the window is gone.
  bool frame(xcb_window_t w, ZrRect& out) {
    auto g = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    auto t = own(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr));
    if (!g || !t) return false;
    out = ZrRect{double(t->dst_x), double(t->dst_y), double(g->width), double(g->height)};
    return true;
  }

  // The window's top-level (the manager's frame, or the window itself) is
  // mapped.
  bool topLevelShown(xcb_window_t w) {
    for (int depth = 0; depth < 32; ++depth) {
      auto t = own(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
      if (!t) return false;
      if (t->parent == XCB_NONE || t->parent == t->root) break;
      w = t->parent;
    }
    auto a = own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    return a && a->map_state != XCB_MAP_STATE_UNMAPPED;
  }

  // The manager puts the window on a workspace other than the one shown
  // (not on all of them).
  bool onOtherWorkspace(xcb_window_t w) {
    auto mine = property(w, atoms[kNetWmDesktop], XCB_ATOM_CARDINAL, 1).longs();
    auto shown = property(root, atoms[kNetCurrentDesktop], XCB_ATOM_CARDINAL, 1).longs();
    return !mine.empty() && !shown.empty() && mine[0] != 0xFFFFFFFF && mine[0] != shown[0];
  }

  // Minimized as the user means it. A manager that marks minimized windows
  // hidden also makes the windows of other workspaces and shaded ones
  // Iconic: those are only off screen. Some mark a shaded window hidden
  // too, so shaded spares it while its frame is shown or it is on another
  // workspace; a shaded window whose frame goes for a minimize is minimized.
  // Without such a manager Iconic is all there is to go by, and only while
  // the window is not viewable: a manager that ends maps its windows back
  // and leaves their states behind.
  bool minimized(xcb_window_t w, bool viewable) {
    const bool manager = ewmhManager();
    if (manager && hasAtom(w, kNetWmState, kNetWmStateShaded) &&
        (topLevelShown(w) || onOtherWorkspace(w))) {
      return false;
    }
    if (manager && hasAtom(root, kNetSupported, kNetWmStateHidden)) {
      return hasAtom(w, kNetWmState, kNetWmStateHidden);
    }
    auto st = property(w, atoms[kWmState], atoms[kWmState], 2).longs();
    return !viewable && !st.empty() && st[0] == kIconicState;
  }

  // Ordinary application windows only: no override-redirect or input-only
  // windows, no docks, menus or tooltips.
  bool ordinary(xcb_window_t w, bool& viewable) {
    auto a = own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    if (!a || a->override_redirect || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return false;
    viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
    auto types = property(w, atoms[kNetWmWindowType], XCB_ATOM_ATOM).longs();
    if (types.empty()) return true;
    return types[0] == atoms[kNetWmWindowTypeNormal] || types[0] == atoms[kNetWmWindowTypeDialog];
  }

  // Listed clients; `keep` decides on an owner pid before the rest is read.
  template <typename Keep>
  std::vector<Client> clients(Keep keep, size_t max) {
    std::vector<Client> out;
    for (xcb_window_t w : clientsFrontToBack()) {
      if (out.size() >= max) break;
      Client cl;
      cl.id = w;
      if (!ordinary(w, cl.viewable)) continue;
      cl.pid = ownerPid(w);
      if (!keep(cl.pid)) continue;
      if (!frame(w, cl.frame)) continue;
      cl.title = title(w);
      out.push_back(std::move(cl));
    }
    return out;
  }

  void collectGroups(xcb_window_t w, int depth, size_t max, std::vector<ZrRect>& out,
                     int& visited) {
    if (depth > 3 || visited > 800) return;
    for (xcb_window_t child : children(w)) {
      if (visited > 800) return;
      ++visited;
      auto a =
          own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, child), nullptr));
      // A mapped child of a window that is off screen (another workspace,
      // shaded) is unviewable, yet still where the layout puts it.
      if (!a || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT ||
          a->map_state == XCB_MAP_STATE_UNMAPPED)
        continue;
      ZrRect f;
      if (frame(child, f) && f.w >= 64 && f.h >= 64 && out.size() < max) out.push_back(f);
      collectGroups(child, depth + 1, max, out, visited);
    }
  }
};

X11WindowAccess::X11WindowAccess(StudioProcessRule isStudio) : isStudio_(std::move(isStudio)) {}
X11WindowAccess::~X11WindowAccess() = default;

std::shared_ptr<X11WindowAccess::Conn> X11WindowAccess::conn() {
  std::lock_guard lock(mu_);
  if (conn_ && !conn_->broken()) return conn_;
  conn_.reset();
  int screen = 0;
  auto fresh = std::make_shared<Conn>();
  fresh->c = xcb_connect(nullptr, &screen);
  if (fresh->broken()) return nullptr;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(fresh->c));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return nullptr;
  fresh->root = it.data->root;
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int i = 0; i < kAtomCount; ++i) {
    cookies[i] = xcb_intern_atom(fresh->c, 0, static_cast<uint16_t>(std::strlen(kAtomNames[i])),
                                 kAtomNames[i]);
  }
  for (int i = 0; i < kAtomCount; ++i) {
    auto r = own(xcb_intern_atom_reply(fresh->c, cookies[i], nullptr));
    fresh->atoms[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  }
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(fresh->c, &xcb_res_id);
  fresh->xres = res != nullptr && res->present;
  conn_ = fresh;
  return conn_;
}

X11Probe X11WindowAccess::probe() {
  X11Probe p;
  auto k = conn();
  if (!k) return p;
  p.opened = true;
  p.xres = k->xres;
  auto has = [&](const char* name) {
    auto r = own(xcb_query_extension_reply(
        k->c, xcb_query_extension(k->c, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r && r->present;
  };
  p.composite = has("Composite");
  p.shm = has("MIT-SHM");
  p.damage = has("DAMAGE");
  return p;
}

// X11 has no backing scale: one pixel per point.
double X11WindowAccess::scaleAt(double, double) { return 1.0; }

std::vector<ZrWindow> X11WindowAccess::studioWindows(int max) {
  std::vector<ZrWindow> out;
  auto k = conn();
  if (!k || max <= 0) return out;
  std::map<int, bool> studio;  // decided once per owner within this call
  auto keep = [&](int pid) {
    auto it = studio.find(pid);
    if (it == studio.end()) it = studio.emplace(pid, isStudio_(pid)).first;
    return it->second;
  };
  for (auto& cl : k->clients(keep, static_cast<size_t>(max))) {
    out.push_back(ZrWindow{cl.id, cl.pid, cl.frame, cl.viewable ? 1 : 0, std::move(cl.title)});
  }
  return out;
}

ZrAxResult X11WindowAccess::axWindow(int pid, const std::string& title, double x, double y,
                                     double w, double h, int max) {
  ZrAxResult res;
  auto k = conn();
  if (!k) return res;
  auto mine = k->clients([pid](int p) { return p == pid; }, SIZE_MAX);
  const Client* chosen = nullptr;
  for (const auto& cl : mine) {
    bool byFrame = std::fabs(cl.frame.x - x) <= 2 && std::fabs(cl.frame.y - y) <= 2 &&
                   std::fabs(cl.frame.w - w) <= 2 && std::fabs(cl.frame.h - h) <= 2;
    bool byTitle = cl.title == title;
    if (byFrame && byTitle) {
      chosen = &cl;  // a later window matching both ways wins
    } else if ((byFrame || byTitle) && chosen == nullptr) {
      chosen = &cl;
    }
  }
  if (chosen == nullptr) return res;
  // Absent state properties mean a normal window, so the state is always readable.
  res.minimized = k->minimized(chosen->id, chosen->viewable) ? 1 : 0;
  if (max >= 1 && res.minimized == 0) {
    int visited = 0;
    k->collectGroups(chosen->id, 1, static_cast<size_t>(max), res.groups, visited);
  }
  res.result = 1;
  return res;
}

int X11WindowAccess::windowGone(uint32_t window) {
  auto k = conn();
  if (!k) return -1;
  xcb_generic_error_t* err = nullptr;
  auto r =
      own(xcb_get_window_attributes_reply(k->c, xcb_get_window_attributes(k->c, window), &err));
  auto e = own(err);
  if (r) return 0;
  if (e && e->error_code == XCB_WINDOW) return 1;
  return k->broken() ? -1 : 0;
}

int X11WindowAccess::closeEditor(int pid, const std::string& title) {
  if (!isStudio_(pid)) return 0;
  auto k = conn();
  if (!k) return 0;
  const Client* match = nullptr;
  auto mine = k->clients([pid](int p) { return p == pid; }, SIZE_MAX);
  for (const auto& cl : mine) {
    if (cl.title != title) continue;
    if (match != nullptr) return 0;  // never close an ambiguous title
    match = &cl;
  }
  if (match == nullptr) return 0;
  // A close request, never a kill: Studio may ask to save the place first.
  // A window manager kills a window that cannot take the request, so a
  // window without it is left alone.
  if (!k->hasAtom(match->id, kWmProtocols, kWmDeleteWindow)) return 0;
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = match->id;
  xcb_void_cookie_t cookie;
  if (k->ewmhManager() && k->hasAtom(k->root, kNetSupported, kNetCloseWindow)) {
    ev.type = k->atoms[kNetCloseWindow];
    ev.data.data32[0] = XCB_CURRENT_TIME;
    ev.data.data32[1] = 2;  // source: a pager or tool acting for the user
    cookie = xcb_send_event_checked(
        k->c, 0, k->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&ev));
  } else {
    ev.type = k->atoms[kWmProtocols];
    ev.data.data32[0] = k->atoms[kWmDeleteWindow];
    ev.data.data32[1] = XCB_CURRENT_TIME;
    cookie = xcb_send_event_checked(k->c, 0, match->id, XCB_EVENT_MASK_NO_EVENT,
                                    reinterpret_cast<const char*>(&ev));
  }
  auto err = own(xcb_request_check(k->c, cookie));
  return err ? 0 : 1;
}

}  // namespace kelvane::vistrel::native
