#include "selftest.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "duration_text.h"
#include "h264.h"
#include "image.h"
#include "json_line.h"
#include "log.h"
#include "program.h"
#include "protocol.h"
#include "receiver.h"
#include "stills.h"

extern char** environ;

namespace kelvane::vistrel {

namespace {

using Mono = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(size_t(std::max(n, 0)) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize(size_t(std::max(n, 0)));
  return out;
}

// A duration as people read it, to the millisecond.
std::string took(Mono::duration d) { return durationText(std::chrono::round<milliseconds>(d)); }

std::string listText(const std::vector<int>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::to_string(v[i]);
  return out + "]";
}

std::string valueText(const JsonObject::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v)) return boolText(*b);
  return std::get<std::string>(v);
}

std::string member(const JsonObject& o, std::string_view key) {
  const JsonObject::Value* v = o.get(key);
  return v ? valueText(*v) : "<nil>";
}

// The failure reply shown with its fields by name.
std::string failText(const JsonObject& o) {
  return "{ID:" + member(o, "id") + " Error:" + member(o, "error") + "}";
}

// Where a check line says its file went: the path, or why it was not
// written. A file that could not be written fails no check.
std::string placeText(const std::string& path, const std::string& error) {
  return error.empty() ? path : "(not written: " + error + ")";
}

// The file's place for its check line.
std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  return placeText(
      path, writeNewFile(
                path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return std::nullopt;
  return out;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

}  // namespace

NewFile::NewFile(std::string path) : path_(std::move(path)), temporary_(path_ + ".XXXXXX") {
  fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error_ = "create " + path_ + ": " + std::strerror(errno);
    return;
  }
  ::fchmod(fd_, 0600);
}

NewFile::~NewFile() {
  if (fd_ < 0) return;
  if (!placed_) ::unlink(temporary_.c_str());
  ::close(fd_);
}

bool NewFile::write(std::string_view bytes) {
  if (!ok() || !error_.empty()) return false;
  if (writeAll(fd_, bytes)) return true;
  error_ = "write " + path_ + ": " + std::strerror(errno);
  return false;
}

bool NewFile::commit() {
  // A file cut short by a failed write is never put in place.
  if (!ok() || !error_.empty()) return false;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error_ = "write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  placed_ = true;
  return true;
}

std::string writeNewFile(const std::string& path, std::string_view bytes) {
  NewFile file(path);
  return file.write(bytes) && file.commit() ? "" : file.error();
}

void Check::operator()(bool ok, const std::string& text) {
  std::lock_guard lock(mu_);
  if (!ok) ++failures_;
  std::string line = std::string(ok ? "ok  " : "FAIL") + " " + text + "\n";
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += format("\\x%02x", c);
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::vector<uint8_t> unbase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) break;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

void PrefixWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  size_t from = 0;
  for (size_t nl; (nl = buf_.find('\n', from)) != std::string::npos; from = nl + 1) {
    write_(prefix_ + buf_.substr(from, nl - from) + "\n");
  }
  buf_.erase(0, from);
}

// Why the window gave no picture, when the capture knows: to follow a
// failed check line.
std::string captureCause(Capturer* capturer) {
  const std::string failure = capturer != nullptr ? capturer->failure() : "";
  return failure.empty() ? "" : "; capture: " + failure;
}

void encodeTest(Capturer& capturer, bool hardware, const std::string& path, Check& check) {
  const char* wanted = hardware ? "hardware" : "software";
  SnapshotRef snap =
      capturer.await(0, milliseconds(3000), [](const Snapshot& s) { return !s.view.empty(); });
  if (!snap) {
    check(false, format("encode %s: no picture of the 3D view", wanted) + captureCause(&capturer));
    return;
  }
  auto [first, usable] = snap->viewImage();
  auto [w, h] = fitSize(first.w, first.h, 1920, 1080);
  snap.reset();
  std::unique_ptr<Encoder> enc;
  try {
    enc = newEncoder(w, h, 30, 4000000, "high");
  } catch (const std::exception& e) {
    check(false, std::string("encode: ") + e.what());
    return;
  }
  struct CloseEncoder {
    Encoder& e;
    ~CloseEncoder() { e.close(); }
  } closeEnc{*enc};
  if (enc->hardware != hardware) {
    check(true,
          format("encode %s: x264 chose %s", wanted, enc->hardware ? "hardware" : "software"));
    return;
  }
  NewFile file(path);
  if (!file.ok()) {
    check(false, "encode: " + file.error());
    return;
  }

  std::vector<uint8_t> nv12(size_t(w) * size_t(h) * 3 / 2, 0);
  std::vector<uint8_t> scratch;
  const uint64_t frames0 = capturer.frames.load();
  const double cpu0 = cpuTime();
  const auto start = Mono::now();
  int64_t encodingUs = 0;
  int units = 0, keyframes = 0;
  uint64_t bytes = 0;
  std::optional<std::vector<uint8_t>> firstUnit;
  uint64_t last = 0;
  for (int i = 0; i < 90; ++i) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(int64_t(i) * 1000000000 / 30));
    // Asking is what makes the window be read; a still one answers at once.
    SnapshotRef s = capturer.await(
        last, milliseconds(20), [](const Snapshot& x) { return !x.view.empty(); }, true);
    if (s && s->seq != last) {
      toNV12(fitInto(s->viewImage().first, w, h, scratch), nv12.data());
      last = s->seq;
    }
    s.reset();
    const auto t0 = Mono::now();
    const int64_t pts =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t0 - start).count() / 100;
    std::vector<EncodedUnit> out;
    try {
      out = enc->encode(nv12.data(), pts, i == 45);
    } catch (const std::exception& e) {
      check(false, format("encode %s: %s", enc->name.c_str(), e.what()));
      return;
    }
    encodingUs += std::chrono::duration_cast<std::chrono::microseconds>(Mono::now() - t0).count();
    for (auto& u : out) {
      file.write(std::string_view(reinterpret_cast<const char*>(u.au.data()), u.au.size()));
      ++units;
      bytes += u.au.size();
      if (u.keyframe) ++keyframes;
      if (!firstUnit) firstUnit = u.au;
    }
  }
  const double elapsed = std::chrono::duration<double>(Mono::now() - start).count();
  const double cpu = cpuTime() - cpu0;
  const std::string place = placeText(path, file.commit() ? "" : file.error());
  std::vector<int> types = firstUnit ? webrtc::nalTypes(*firstUnit) : std::vector<int>{};
  const bool headersFirst = types.size() >= 3 && types[0] == 7 && types[1] == 8 &&
                            std::find(types.begin(), types.end(), 5) != types.end();
  const bool ok = headersFirst && units >= 72 && keyframes >= 2;
  check(ok,
        format("encode %s %s: %dx%d, %d/%d pictures out, %d keyframes (one forced), first NALs "
               "%s, %.0f kbps, %.1f ms/picture, capture %.1f fps, cpu %.0f%% -> %s",
               wanted, quoteText(enc->name).c_str(), w, h, units, 90, keyframes,
               listText(types).c_str(), double(bytes) * 8 / 1000 / elapsed,
               double(encodingUs) / 1000 / 90, double(capturer.frames.load() - frames0) / elapsed,
               100 * cpu / elapsed, place.c_str()));
}

namespace {

// The second copy of the program, driven over its line protocol.
class Child {
 public:
  ~Child() { cleanup(); }

  bool start(std::string& error) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      error = "cannot find executable path";
      return false;
    }
    self[n] = '\0';
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return failed(error);
    if (::pipe2(out, O_CLOEXEC) != 0) return failed(error);
    if (::pipe2(err, O_CLOEXEC) != 0) return failed(error);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {self, nullptr};
    int rc = posix_spawn(&pid_, self, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    const int outFd = out[0], errFd = err[0];
    if (rc != 0) {
      ::close(outFd);
      ::close(errFd);
      pid_ = -1;
      error = std::string("fork/exec ") + self + ": " + std::strerror(rc);
      return false;
    }
    copier_ = std::thread([errFd] {
      PrefixWriter w("    child: ", [](std::string_view line) { writeAll(STDERR_FILENO, line); });
      char buf[4096];
      for (ssize_t k; (k = ::read(errFd, buf, sizeof buf)) > 0;) w.write({buf, size_t(k)});
      ::close(errFd);
    });
    reader_ = std::thread([this, outFd] { read(outFd); });
    return true;
  }

  // Sends a request; its reply, or none after 10 s or when the output ended.
  std::optional<JsonValue> ask(int64_t id, const std::string& members) {
    std::string line = "{\"id\":" + std::to_string(id) + "," + members + "}\n";
    writeAll(in_, line);
    auto until = Mono::now() + milliseconds(10000);
    std::unique_lock lock(mu_);
    for (;;) {
      if (!cv_.wait_until(lock, until, [&] { return !queue_.empty() || closed_; })) {
        return std::nullopt;
      }
      if (queue_.empty()) return std::nullopt;
      JsonValue v = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      for (const auto& m : v.members) {
        if (m.key == "id" && m.value.kind == JsonValue::Kind::Number &&
            m.value.text == std::to_string(id)) {
          return v;
        }
      }
    }
  }

  void cleanup() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      auto until = Mono::now() + milliseconds(5000);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Mono::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (copier_.joinable()) copier_.join();
  }

 private:
  bool failed(std::string& error) {
    error = std::strerror(errno);
    return false;
  }

  void read(int fd) {
    std::string pending;
    char buf[65536];
    constexpr size_t kLongest = 16 << 20;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      size_t from = 0;
      bool tooLong = false;
      for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
        try {
          JsonValue v = parseJson(std::string_view(pending).substr(from, nl - from));
          if (v.kind != JsonValue::Kind::Object) continue;
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return queue_.size() < 8; });
          queue_.push_back(std::move(v));
          cv_.notify_all();
        } catch (const std::exception&) {
        }
      }
      pending.erase(0, from);
      if (pending.size() > kLongest) tooLong = true;
      if (tooLong) break;
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::thread copier_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<JsonValue> queue_;
  bool closed_ = false;
};

const JsonValue* find(const std::optional<JsonValue>& v, std::string_view key) {
  if (!v) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& m : v->members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::string plain(const JsonValue* v) {
  if (!v || v->kind == JsonValue::Kind::Null) return "<nil>";
  switch (v->kind) {
    case JsonValue::Kind::Bool:
      return boolText(v->boolean);
    case JsonValue::Kind::Number:
    case JsonValue::Kind::String:
      return v->text;
    default:
      return "[...]";
  }
}

// A reply as "map[key:value ...]", keys in ascending order.
std::string mapText(const std::optional<JsonValue>& v) {
  std::map<std::string, std::string> m;
  if (v) {
    for (const auto& mem : v->members) m[mem.key] = plain(&mem.value);
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, val] : m) {
    out += (first ? "" : " ") + k + ":" + val;
    first = false;
  }
  return out + "]";
}

// The fmtp parameters the answer gives its one payload type.
std::string answerFmtp(const std::string& answer, int payloadType) {
  std::istringstream in(answer);
  const std::string tag = "a=fmtp:" + std::to_string(payloadType) + " ";
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(tag, 0) == 0) return line.substr(tag.size());
  }
  return "";
}

}  // namespace

void e2eTest(const std::string& title, Check& check) {
  Child child;
  std::string error;
  if (!child.start(error)) {
    check(false, "e2e: " + error);
    return;
  }
  std::string titleJson;
  appendJsonString(titleJson, title);
  auto target = child.ask(1, "\"op\":\"target\",\"title\":" + titleJson);
  const JsonValue* found = find(target, "found");
  if (!found || found->kind != JsonValue::Kind::Bool || !found->boolean) {
    check(false, "e2e target: " + mapText(target));
    return;
  }
  auto rx = webrtc::Receiver::create({}, error);
  if (!rx) {
    check(false, "e2e: " + error);
    return;
  }
  struct CloseReceiver {
    webrtc::Receiver& r;
    ~CloseReceiver() { r.close(); }
  } closeRx{*rx};
  const std::string offer = rx->offer();
  const auto offerAt = Mono::now();
  std::string sdpJson;
  appendJsonString(sdpJson, offer);
  auto answered = child.ask(2, "\"op\":\"offer\",\"sdp\":" + sdpJson +
                                   ",\"fps\":30,\"quality\":\"hd\",\"playout\":\"immediate\","
                                   "\"ice_servers\":[]");
  const JsonValue* answer = find(answered, "answer");
  if (!answer || answer->kind == JsonValue::Kind::Null) {
    check(false, "e2e offer: " + mapText(answered));
    return;
  }
  const auto answeredIn = Mono::now() - offerAt;
  if (!rx->accept(answer->text, error)) {
    check(false, "e2e answer: " + error);
    return;
  }
  rx->waitFor([&] { return rx->state() == webrtc::ConnectionState::Connected; },
              milliseconds(10000) - std::chrono::duration_cast<milliseconds>(answeredIn));
  const auto deadline = offerAt + answeredIn + milliseconds(10000);
  std::optional<Mono::time_point> firstAt;
  while (Mono::now() < deadline) {
    if (rx->stats().packets > 0) {
      firstAt = Mono::now();
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  const auto firstDelay = firstAt ? *firstAt - offerAt : Mono::duration::zero();
  auto s0 = rx->stats();
  std::this_thread::sleep_for(milliseconds(3000));
  auto s1 = rx->stats();
  auto still = child.ask(3, "\"op\":\"frame\",\"quality\":\"standard\"");
  std::string peerJson;
  const JsonValue* peer = find(answered, "peer");
  if (peer && peer->kind == JsonValue::Kind::String) {
    appendJsonString(peerJson, peer->text);
  } else {
    peerJson = peer && peer->kind == JsonValue::Kind::Number ? peer->text : "null";
  }
  auto closed = child.ask(4, "\"op\":\"close\",\"peer\":" + peerJson);
  const std::string codec =
      s1.payloadType >= 0 ? "video/H264 " + answerFmtp(answer->text, s1.payloadType) : "";
  const JsonValue* jpeg = find(still, "jpeg");
  const bool stillOk = jpeg && jpeg->kind != JsonValue::Kind::Null;
  const JsonValue* ok = find(closed, "ok");
  const bool closeOk = ok && ok->kind == JsonValue::Kind::Bool && ok->boolean;
  const uint64_t packets = s1.packets - s0.packets, frames = s1.frames - s0.frames;
  check(
      packets > 0 && s1.keyframes > 0 && stillOk && closeOk,
      format("e2e: peer %s %s (%s, %s fps, %s-%s kbps), answered in %s, first packet %s after "
             "offer; over 3 s %llu packets, %llu frames (%.1f fps), %llu keyframes in all; "
             "still during stream ok=%s; close ok=%s",
             plain(peer).c_str(), codec.c_str(), plain(find(answered, "profile")).c_str(),
             plain(find(answered, "fps")).c_str(), plain(find(answered, "min_kbps")).c_str(),
             plain(find(answered, "max_kbps")).c_str(), took(answeredIn).c_str(),
             took(firstDelay).c_str(), static_cast<unsigned long long>(packets),
             static_cast<unsigned long long>(frames), double(frames) / 3,
             static_cast<unsigned long long>(s1.keyframes), boolText(stillOk), boolText(closeOk)));
}

int runSelftest(Program& program, const std::string& title, const std::string& out) {
  Check check;
  const double cpu0 = cpuTime();
  const auto start = Mono::now();
  std::error_code ignored;
  std::filesystem::create_directories(out, ignored);

  Target t = program.locate().setTitle(title);
  while ((!t.found || t.viewport == 0) && Mono::now() - start < milliseconds(3000)) {
    std::this_thread::sleep_for(milliseconds(200));
    t = program.locate().current();
  }
  check(t.found, format("target %s: window %u viewport %u in %u, %dx%d minimized=%s guessed=%s",
                        quoteText(title).c_str(), t.root, t.viewport, t.capture, t.width, t.height,
                        boolText(t.minimized), boolText(t.guessed)));
  if (!t.found) return 1;

  struct StillRow {
    const char* area;
    const char* quality;
    const char* file;
  };
  for (const StillRow& row :
       {StillRow{"view", "hd", "view-test.jpg"}, StillRow{"window", "hd", "view-window-test.jpg"},
        StillRow{"view", "standard", "view-test-standard.jpg"}}) {
    const auto t0 = Mono::now();
    Request r;
    r.id = 1;
    r.op = "frame";
    r.area = row.area;
    r.quality = row.quality;
    JsonObject reply = program.handle(r);
    if (reply.get("error") != nullptr) {
      check(false, format("frame %s %s: %s", row.area, row.quality, failText(reply).c_str()) +
                       captureCause(program.live().capturerNow().get()));
      continue;
    }
    const std::vector<uint8_t> jpeg = unbase64(member(reply, "jpeg"));
    const std::string place = writeFile(joinPath(out, row.file), jpeg);
    check(!jpeg.empty() && jpeg.size() < 4194304,
          format("frame %s %s: %sx%s, %zu KB in %s -> %s", row.area, row.quality,
                 member(reply, "width").c_str(), member(reply, "height").c_str(),
                 jpeg.size() / 1024, took(Mono::now() - t0).c_str(), place.c_str()));
  }

  {
    std::shared_ptr<Capturer> cap = program.live().begin();
    // Each pass runs on a thread of its own while this one waits.
    for (bool hardware : {true, false}) {
      const std::string path =
          joinPath(out, hardware ? "view-test.h264" : "view-test-software.h264");
      std::thread([&] { encodeTest(*cap, hardware, path, check); }).join();
    }
    program.live().end();
  }

  struct RecordRow {
    const char* area;
    const char* quality;
    int seconds;
    const char* file;
  };
  for (const RecordRow& row : {RecordRow{"view", "hd", 3, "view-test.mp4"},
                               RecordRow{"window", "standard", 2, "view-window-test.mp4"}}) {
    const auto t0 = Mono::now();
    Request r;
    r.id = 2;
    r.op = "record";
    r.area = row.area;
    r.quality = row.quality;
    r.seconds = row.seconds;
    JsonObject reply = program.handle(r);
    if (reply.get("error") != nullptr) {
      check(false, format("record %s %s %ds: %s", row.area, row.quality, row.seconds,
                          failText(reply).c_str()) +
                       captureCause(program.live().capturerNow().get()));
      continue;
    }
    const std::string from = member(reply, "path");
    auto bytes = readFile(from);
    ::unlink(from.c_str());
    std::vector<uint8_t> data = bytes.value_or(std::vector<uint8_t>{});
    const std::string place = writeFile(joinPath(out, row.file), data);
    const double kbps = double(data.size()) * 8 / 1000 / row.seconds;
    const bool ok = bytes && data.size() > 12 && std::memcmp(data.data() + 4, "ftyp", 4) == 0;
    check(ok, format("record %s %s %ds: %sx%s, %zu KB (%.0f kbps; 30 s would be %.1f MB) in %s "
                     "-> %s",
                     row.area, row.quality, row.seconds, member(reply, "width").c_str(),
                     member(reply, "height").c_str(), data.size() / 1024, kbps,
                     30 * kbps / 8 / 1000, took(Mono::now() - t0).c_str(), place.c_str()));
  }

  e2eTest(title, check);

  const double cpu = cpuTime() - cpu0;
  const double wall = std::chrono::duration<double>(Mono::now() - start).count();
  std::printf("cpu: %.1f s over %.1f s (%.0f%% of one core, %u cores)\n", cpu, wall,
              100 * cpu / wall, std::thread::hardware_concurrency());
  program.live().shutdown();
  if (check.failures() > 0) {
    std::printf("%d checks failed\n", check.failures());
    std::fflush(stdout);
    return 1;
  }
  std::printf("all checks passed\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace kelvane::vistrel
