#include "program.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "editor_ops.h"
#include "image.h"
#include "log.h"
#include "native/x11_capture.h"
#include "native/x11_window_access.h"
#include "selftest.h"

namespace kelvane::vistrel {

namespace {

std::string usageText() {
  return "Usage of vistrel:\n"
         "  -out string\n"
         "    \twith -selftest: where to write the test JPEGs, H.264 and MP4 (default $TMPDIR or\n"
         "    \t$XDG_RUNTIME_DIR when it is a private folder of yours, else ~/.cache/vistrel)\n"
         "  -selftest\n"
         "    \tcapture, encode and stream from a Studio window, then exit\n"
         "  -title string\n"
         "    \twith -selftest: the Studio window to target (default \"Baseplate-probe\")\n";
}

std::optional<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

JsonObject okReply() {
  JsonObject o;
  o.set("ok", true);
  return o;
}

JsonObject targetReply(const Target& t) {
  JsonObject o;
  o.set("ok", true);
  o.set("found", t.found);
  o.set("minimized", t.minimized);
  o.set("width", int64_t(t.width));
  o.set("height", int64_t(t.height));
  if (t.found) o.set("window", std::to_string(t.root));
  if (t.viewport != 0) o.set("viewport", std::to_string(t.viewport));
  return o;
}

bool startsPlatform(const std::string& op) {
  return op == "warm" || op == "frame" || op == "offer" || op == "record" || op == "target";
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  const std::string usage = usageText();
  auto stop = [&](int code, const std::string& why) {
    cl.exitCode = code;
    cl.message = why.empty() ? usage : why + "\n" + usage;
    return cl;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-')
      break;  // the first argument that is no option ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return stop(2, "bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "selftest") {
      if (!value) {
        cl.selftest = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) return stop(2, "invalid boolean value \"" + *value + "\" for -selftest");
      cl.selftest = *b;
    } else if (name == "title" || name == "out") {
      if (!value) {
        if (i + 1 >= args.size()) return stop(2, "flag needs an argument: -" + name);
        value = args[++i];
      }
      if (name == "title") {
        cl.title = *value;
      } else {
        cl.out = *value;
      }
    } else if (name == "h" || name == "help") {
      return stop(0, "");
    } else {
      return stop(2, "flag provided but not defined: -" + name);
    }
  }
  return cl;
}

Program::Program(Output& out, ProgramOptions options)
    : out_(out),
      options_(std::move(options)),
      live_([this]() -> Locator& { return locate(); },
            [this] {
              std::lock_guard lock(mu_);
              return platformFailure_;
            },
            [&] {
              LiveOptions o = options_.live;
              if (!o.send) o.send = [&out](const JsonObject& event) { out.send(event); };
              return o;
            }()) {}

Program::~Program() { waitIdle(); }

Locator& Program::locate() {
  std::call_once(locatorOnce_, [this] {
    auto l = std::make_unique<Locator>(*options_.windows, options_.locator);
    l->start();
    locator_ = std::move(l);
  });
  return *locator_;
}

void Program::platformInit() {
  {
    std::lock_guard lock(mu_);
    if (platformStarted_) return;
    platformStarted_ = true;
  }
  auto failure = options_.osInit();
  {
    std::lock_guard lock(mu_);
    platformFailure_ = failure;
  }
  live_.start();
}

JsonObject Program::dispatch(const Request& r) {
  const std::string& op = r.op;
  if (op == "warm") {
    locate();
    live_.warm();
    return okReply();
  }
  if (op == "close") {
    live_.closePeer(r.peer);
    return okReply();
  }
  if (op == "offer") return live_.offer(r);
  if (op == "frame") return live_.frame(r);
  if (op == "record") return live_.record(r);
  if (op == "target") return targetReply(locate().setTitle(r.title));
  if (op == "editor") {
    if (!r.title || r.title->empty()) throw CodeError(code::kBadRequest);
    JsonObject o;
    o.set("editor", nativeEditor(*options_.windows, *r.title, r.editor));
    return o;
  }
  if (op == "minimized") {
    JsonObject o;
    o.set("minimized", studioMinimized(*options_.windows, r.title));
    return o;
  }
  if (op == "editor-gone") {
    JsonObject o;
    o.set("gone", nativeEditorGone(*options_.windows, r.editor));
    return o;
  }
  throw CodeError(code::kBadRequest);
}

JsonObject Program::handle(const Request& r) {
  try {
    JsonObject reply = dispatch(r);
    reply.set("id", r.id);
    return reply;
  } catch (const Failure& f) {
    return failReply(r.id, codeOf(f));
  } catch (const std::exception& e) {
    logLine("op " + r.op + " panicked: " + e.what());
  } catch (...) {
    logLine("op " + r.op + " panicked: unknown fault");
  }
  return failReply(r.id, code::kUnavailable);
}

void Program::dispatchLine(const std::string& text) {
  Request r;
  try {
    r = decodeRequest(text);
  } catch (const std::exception& e) {
    logLine(std::string("unreadable request: ") + e.what());
    return;
  }
  if (startsPlatform(r.op)) platformInit();
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  const int64_t id = r.id;
  try {
    options_.startRequestThread([this, r = std::move(r)] {
      out_.send(handle(r));
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    });
  } catch (const std::exception& e) {
    // Out of threads: this request fails, the program and its viewers go on.
    logLine(std::string("request thread could not start: ") + e.what());
    out_.send(failReply(id, code::kUnavailable));
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
}

void Program::serve(int fd) {
  std::string pending;
  // Bytes of `pending` already searched for a line feed: a long line that
  // arrives in many reads is scanned once, not again with every read.
  size_t scanned = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input or a read failure
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', std::max(from, scanned))) != std::string::npos;
         from = nl + 1) {
      dispatchLine(pending.substr(from, nl + 1 - from));
    }
    pending.erase(0, from);
    scanned = pending.size();
  }
  if (!pending.empty()) dispatchLine(pending);  // a last line without a line feed
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = platformStarted_;
  }
  if (started) live_.shutdown();
}

void Program::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

int runMain(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed output is ignored, not fatal
  // Every viewer, request and encoder brings threads of its own, and each
  // thread would get a malloc arena that keeps the picture-sized blocks it
  // freed: a few shared arenas keep the program near its idle size however
  // many viewers came and went.
  ::mallopt(M_ARENA_MAX, 2);
  setWorkerCount(defaultWorkerCount());
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine cl = parseCommandLine(args);
  if (cl.exitCode) {
    std::fputs(cl.message.c_str(), stderr);
    std::fflush(stderr);
    return *cl.exitCode;
  }
  static native::X11WindowAccess windows;
  static native::X11CaptureSource capture;
  ProgramOptions options;
  options.windows = &windows;
  options.live.capture = &capture;
  options.live.viewers = webrtcViewers();
  options.locator.home = homeFolder();
  options.osInit = [] {
    auto p = windows.probe();
    // X11 has no capture or window-access permissions; what can be missing
    // is the display and the extensions capture needs.
    logLine(std::string("x11: display opened=") + boolText(p.opened) +
            " composite=" + boolText(p.composite) + " shm=" + boolText(p.shm) +
            " damage=" + boolText(p.damage) + " xres=" + boolText(p.xres));
    return std::optional<std::string>();
  };
  static Output out(STDOUT_FILENO);
  // Lives until the process ends: request threads may still use it.
  auto* program = new Program(out, std::move(options));
  if (cl.selftest) {
    // Pictures of the user's window: by default only where no one else can
    // read them.
    const std::string folder = cl.out ? *cl.out : privateTempFolder();
    if (folder.empty()) {
      std::fputs("vistrel: no private folder for the test files; name one with -out\n", stderr);
      return 1;
    }
    program->platformInit();
    return runSelftest(*program, cl.title, folder);
  }
  program->serve(STDIN_FILENO);
  logLine("stdin closed; exiting");
  return 0;
}

}  // namespace kelvane::vistrel
