// A fake Studio for tests: top-level X11 windows with Studio-like titles,
// panel child windows and a 3D-viewport child drawing a moving scene with its
// frame counter and a timestamp as rows of black and white blocks. It logs
// the viewport's framebuffer size where Studio does and takes commands on
// standard input ("minimize N", "restore N", "resize N WxH" of the viewport,
// "still" and "move" to stop and restart drawing, "quit"), answering each
// with a line; it prints "ready <window ids...>" once its windows are up and
// "closed <id>" when a window is closed.
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
  std::vector<std::string> titles;
  int w = 1600;
  int h = 1000;
  int logW = -1;  // default: the viewport less (4, 8)
  int logH = -1;
  bool log = true;
  std::string home;
  int fps = 30;
  bool minimized = false;
  bool ignoreClose = false;
  bool closeProtocol = true;  // WM_PROTOCOLS lists WM_DELETE_WINDOW
};

struct Window {
  xcb_window_t top = 0;
  xcb_window_t viewport = 0;
  xcb_window_t central = 0;
  int vw = 0;
  int vh = 0;
  bool open = true;
};

xcb_connection_t* conn;
xcb_screen_t* screen;
const xcb_visualtype_t* visual;  // the screen's default visual, which every window here has
xcb_atom_t atomWmProtocols, atomWmDelete, atomWmState, atomNetWmState, atomHidden, atomNetWmName,
    atomUtf8, atomNetWmPid, atomWmChangeState, atomCheck;

xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

[[noreturn]] void usage() {
  std::cerr << "usage: fake_studio_window [--title T]... [--size WxH] [--log-size WxH] [--no-log] "
               "[--home DIR]\n"
               "                          [--fps N] [--minimized] [--ignore-close] "
               "[--no-close-protocol]\n";
  std::exit(2);
}

bool parseSize(const char* s, int& w, int& h) {
  return std::sscanf(s, "%dx%d", &w, &h) == 2 && w > 0 && h > 0;
}

// The pixel value of the colour 0xRRGGBB on the default visual, whatever
// its depth: each 8-bit channel scaled to its mask's bits. Indexed visuals
// take the value as it is.
uint32_t pixel(uint32_t colour) {
  if (visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) return colour;
  auto put = [](uint32_t mask, uint32_t v8) {
    if (mask == 0) return 0u;
    const uint64_t full = uint64_t(mask >> __builtin_ctz(mask));
    return uint32_t((v8 * full + 127) / 255) << __builtin_ctz(mask);
  };
  return put(visual->red_mask, (colour >> 16) & 0xff) |
         put(visual->green_mask, (colour >> 8) & 0xff) | put(visual->blue_mask, colour & 0xff);
}

xcb_window_t child(xcb_window_t parent, int x, int y, int w, int h, uint32_t colour) {
  xcb_window_t id = xcb_generate_id(conn);
  uint32_t values[] = {pixel(colour)};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, id, parent, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
  xcb_map_window(conn, id);
  return id;
}

void setState(const Window& w, bool iconic) {
  uint32_t state[] = {iconic ? 3u : 1u, XCB_NONE};
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w.top, atomWmState, atomWmState, 32, 2, state);
  if (iconic) {
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w.top, atomNetWmState, XCB_ATOM_ATOM, 32, 1,
                        &atomHidden);
  } else {
    xcb_delete_property(conn, w.top, atomNetWmState);
  }
}

bool windowManagerRunning() {
  auto* r = xcb_get_property_reply(
      conn, xcb_get_property(conn, 0, screen->root, atomCheck, XCB_ATOM_WINDOW, 0, 1), nullptr);
  bool yes = r != nullptr && xcb_get_property_value_length(r) == 4;
  std::free(r);
  return yes;
}

void minimize(Window& w) {
  if (windowManagerRunning()) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w.top;
    ev.type = atomWmChangeState;
    ev.data.data32[0] = 3;  // IconicState
    xcb_send_event(conn, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  } else {
    // Without a window manager the client keeps the states itself.
    xcb_unmap_window(conn, w.top);
    setState(w, true);
  }
}

void restore(Window& w) {
  if (!windowManagerRunning()) setState(w, false);
  xcb_map_window(conn, w.top);
}

void drawBlocks(xcb_gcontext_t on, xcb_gcontext_t off, xcb_window_t win, int y, uint32_t value) {
  for (int bit = 0; bit < 32; ++bit) {
    xcb_rectangle_t r{static_cast<int16_t>(8 + bit * 12), static_cast<int16_t>(y), 12, 12};
    xcb_poly_fill_rectangle(conn, win, (value >> (31 - bit)) & 1 ? on : off, 1, &r);
  }
}

xcb_gcontext_t gc(uint32_t colour) {
  xcb_gcontext_t g = xcb_generate_id(conn);
  uint32_t values[] = {pixel(colour), 0};
  xcb_create_gc(conn, g, screen->root, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
  return g;
}

void writeLog(const Options& o, int w, int h) {
  std::string dir = o.home + "/Library/Logs/Roblox";
  std::string path;
  for (const char* part : {"/Library", "/Logs", "/Roblox"}) {
    path += part;
    ::mkdir((o.home + path).c_str(), 0700);
  }
  std::ofstream f(
      dir + "/0.600.0.6000000_20250101T000000Z_Studio_" + std::to_string(getpid()) + "_last.log",
      std::ios::app);
  f << "2025-01-01T00:00:00.000Z,0.000000,1,6 [FLog::Graphics] Metal: resizing main framebuffer to "
    << w << "x" << h << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const char* h = std::getenv("HOME")) o.home = h;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--title") {
      o.titles.push_back(next());
    } else if (a == "--size") {
      if (!parseSize(next(), o.w, o.h)) usage();
    } else if (a == "--log-size") {
      if (!parseSize(next(), o.logW, o.logH)) usage();
    } else if (a == "--no-log") {
      o.log = false;
    } else if (a == "--home") {
      o.home = next();
    } else if (a == "--fps") {
      o.fps = std::atoi(next());
      if (o.fps <= 0) usage();
    } else if (a == "--minimized") {
      o.minimized = true;
    } else if (a == "--ignore-close") {
      o.ignoreClose = true;
    } else if (a == "--no-close-protocol") {
      o.closeProtocol = false;
    } else {
      usage();
    }
  }
  if (o.titles.empty()) o.titles.push_back("Place1 - Roblox Studio");
  if (o.w < 400 || o.h < 300) usage();

  int screenNum = 0;
  conn = xcb_connect(nullptr, &screenNum);
  if (xcb_connection_has_error(conn)) {
    std::cerr << "fake_studio_window: cannot open the display\n";
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screenNum; ++i) xcb_screen_next(&it);
  screen = it.data;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) visual = v.data;
    }
  }
  atomWmProtocols = atom("WM_PROTOCOLS");
  atomWmDelete = atom("WM_DELETE_WINDOW");
  atomWmState = atom("WM_STATE");
  atomNetWmState = atom("_NET_WM_STATE");
  atomHidden = atom("_NET_WM_STATE_HIDDEN");
  atomNetWmName = atom("_NET_WM_NAME");
  atomUtf8 = atom("UTF8_STRING");
  atomNetWmPid = atom("_NET_WM_PID");
  atomWmChangeState = atom("WM_CHANGE_STATE");
  atomCheck = atom("_NET_SUPPORTING_WM_CHECK");

  // Layout: toolbar on top, explorer on the right, output at the bottom and
  // a central container holding the viewport with an 8-pixel margin.
  const int cw = o.w - 240, chh = o.h - 200;
  std::vector<Window> windows;
  for (size_t k = 0; k < o.titles.size(); ++k) {
    Window w;
    w.top = xcb_generate_id(conn);
    uint32_t values[] = {pixel(0x303030), XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    int off = static_cast<int>(k) * 40;
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, w.top, screen->root,
                      static_cast<int16_t>(20 + off), static_cast<int16_t>(20 + off),
                      static_cast<uint16_t>(o.w), static_cast<uint16_t>(o.h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const std::string& t = o.titles[k];
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w.top, atomNetWmName, atomUtf8, 8,
                        static_cast<uint32_t>(t.size()), t.data());
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w.top, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(t.size()), t.data());
    const char cls[] = "RobloxStudio\0RobloxStudio";
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w.top, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof cls, cls);
    uint32_t pid = static_cast<uint32_t>(getpid());
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w.top, atomNetWmPid, XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    if (o.closeProtocol) {
      xcb_change_property(conn, XCB_PROP_MODE_REPLACE, w.top, atomWmProtocols, XCB_ATOM_ATOM, 32, 1,
                          &atomWmDelete);
    }
    child(w.top, 0, 0, o.w, 60, 0x505050);          // toolbar
    child(w.top, cw, 60, 240, o.h - 60, 0x3a3a3a);  // explorer
    child(w.top, 0, o.h - 140, cw, 140, 0x202020);  // output
    xcb_window_t central = child(w.top, 0, 60, cw, chh, 0x181818);
    w.vw = cw - 16;
    w.vh = chh - 16;
    w.viewport = child(central, 8, 8, w.vw, w.vh, 0x203050);
    w.central = central;
    if (o.minimized && k == 0) {
      setState(w, true);
    } else {
      xcb_map_window(conn, w.top);
    }
    windows.push_back(w);
  }
  if (o.log && !o.home.empty()) {
    writeLog(o, o.logW > 0 ? o.logW : windows[0].vw - 4, o.logH > 0 ? o.logH : windows[0].vh - 8);
  }
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn),
                                 nullptr));  // round trip: all is set up
  std::cout << "ready";
  for (const auto& w : windows) std::cout << " " << w.top;
  std::cout << std::endl;

  xcb_gcontext_t scene = gc(0x203050), bar = gc(0xe0a020), white = gc(0xffffff),
                 black = gc(0x000000);
  uint32_t frame = 0;
  bool still = false;
  std::string input;
  const int period = 1000 / o.fps;
  for (;;) {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    ::poll(fds, 2, period);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
        if (cm->type == atomWmProtocols && cm->data.data32[0] == atomWmDelete && !o.ignoreClose) {
          bool anyOpen = false;
          for (auto& w : windows) {
            if (w.top == cm->window && w.open) {
              xcb_destroy_window(conn, w.top);
              free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn),
                                             nullptr));  // gone before we say so
              w.open = false;
              std::cout << "closed " << w.top << std::endl;
            }
            anyOpen = anyOpen || w.open;
          }
          if (!anyOpen) {
            xcb_disconnect(conn);
            return 0;
          }
        }
      }
      std::free(ev);
    }
    if (xcb_connection_has_error(conn)) return 1;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        xcb_disconnect(conn);
        return 0;
      }
      input.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
        std::istringstream cmd(input.substr(0, nl));
        input.erase(0, nl + 1);
        std::string verb;
        size_t index = 0;
        cmd >> verb >> index;
        if (verb == "quit") {
          xcb_disconnect(conn);
          return 0;
        }
        if (verb == "still" || verb == "move") {
          still = verb == "still";
          std::cout << "ok" << std::endl;
          continue;
        }
        if (verb == "resize" && index < windows.size()) {
          std::string size;
          cmd >> size;
          int w = 0, h = 0;
          Window& win = windows[index];
          if (!parseSize(size.c_str(), w, h) || w > o.w - 256 || h > o.h - 216) {
            std::cout << "error bad size" << std::endl;
            continue;
          }
          uint32_t values[] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
          xcb_configure_window(conn, win.viewport,
                               XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
          // The container keeps its margin around the viewport.
          uint32_t outer[] = {values[0] + 16, values[1] + 16};
          xcb_configure_window(conn, win.central,
                               XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, outer);
          win.vw = w;
          win.vh = h;
          free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
          // Studio logs its new framebuffer size as the viewport changes.
          if (o.log && !o.home.empty()) writeLog(o, w - 4, h - 8);
          std::cout << "ok" << std::endl;
          continue;
        }
        if ((verb == "minimize" || verb == "restore") && index < windows.size()) {
          verb == "minimize" ? minimize(windows[index]) : restore(windows[index]);
          free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
          std::cout << "ok" << std::endl;
        } else {
          std::cout << "error unknown command" << std::endl;
        }
      }
    }
    if (still) continue;
    ++frame;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    auto ms = static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
    for (const auto& w : windows) {
      if (!w.open) continue;
      xcb_rectangle_t all{0, 0, static_cast<uint16_t>(w.vw), static_cast<uint16_t>(w.vh)};
      xcb_poly_fill_rectangle(conn, w.viewport, scene, 1, &all);
      xcb_rectangle_t b{static_cast<int16_t>((frame * 8) % static_cast<uint32_t>(w.vw)), 40, 40,
                        static_cast<uint16_t>(w.vh - 40)};
      xcb_poly_fill_rectangle(conn, w.viewport, bar, 1, &b);
      drawBlocks(white, black, w.viewport, 8, frame);
      drawBlocks(white, black, w.viewport, 24, ms);
    }
    xcb_flush(conn);
  }
}
