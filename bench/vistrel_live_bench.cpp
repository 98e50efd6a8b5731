// The live view end to end at 1080p30 hd against the fake Studio window,
// which draws its frame number and its wall-clock milliseconds as rows of
// blocks into its viewport. Prints:
// - the real program streaming to one and then four receive-only peers: the
//   sustained picture rate each viewer gets, the program's processor use,
//   and draw-to-receive latency (each received picture decoded and the
//   milliseconds read back);
// - draw-to-display latency in headless Chromium with playout delay 0: a
//   page draws each presented video frame to a canvas, reads the
//   milliseconds back and posts its figures to a loopback server;
// - capture-to-send latency per picture: the program's parts run in this
//   process with the capture stream and the encoder timed (each picture
//   known by the frame number it shows) and a receive-only peer timing when
//   each picture's last packet arrived; split into the wait for the
//   encoder, the encode and the sending.
// With --links, instead: headless Chromium viewers of the program, each
// through a relay that caps the rate, delays with jitter (reordering), loses
// packets, stops for a while or goes dark, and what each viewer saw:
// keyframes decoded, keyframe requests and NACKs it sent, time frozen, and
// how often the program sent one packet.
// Needs root: it makes a loopback-only network namespace and a private X11
// socket folder of its own. Build in the release preset for real figures.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "browser.h"
#include "encoder.h"
#include "fake_studio_launcher.h"
#include "http_fixture.h"
#include "image.h"
#include "link_relay.h"
#include "live_bench_support.h"
#include "log.h"
#include "native/h264_encoder.h"
#include "native/x11_capture.h"
#include "native/x11_window_access.h"
#include "program.h"
#include "receiver.h"
#include "subprocess.h"
#include "xvfb_server.h"

using namespace std::chrono_literals;
using kelvane::vistrel::webrtc::Receiver;
using SteadyClock = std::chrono::steady_clock;

namespace {

using kelvane::bench::ProgramLink;

namespace native = kelvane::vistrel::native;

// The fake window's viewport lies at (8, 68) in its window and draws its
// blocks 12 px wide from x = 8, the frame number at y = 8 and the
// milliseconds at y = 24. A 1920x1080 stream shows the viewport from (2, 4) on.
constexpr int kViewportX = 8, kViewportY = 68;
// Stream pixels sit this far up and left of the same viewport pixels, so stream readers pass
// (-kStreamX, -kStreamY) to readBlocks; window readers pass the viewport's position (+8, +68)
// instead.
constexpr int kStreamX = 2, kStreamY = 4;
// Each block is sampled 6 px right of and below its corner, the middle of a 12 px wide block, so a
// slightly blurred or shifted edge does not flip a bit.
constexpr int kCounterRow = 8, kStampRow = 24;

// Reads one row of 32 blocks from a picture; `bright(x, y)` tells a white block.
template <class Bright>
uint32_t readBlocks(int dx, int dy, int row, Bright bright) {
  // Bits go in most significant first: block 0 becomes bit 31 and block 31 bit 0. If only the last
  // two blocks are white, the result is 3.
  uint32_t v = 0;
  for (int bit = 0; bit < 32; ++bit) {
    // Block `bit` is sampled at x = 8 + 12·bit + 6 + dx. For a stream (dx = -2, dy = -4), the
    // counter row's first sample is at (12, 10).
    v = (v << 1) | (bright(8 + bit * 12 + 6 + dx, row + 6 + dy) ? 1u : 0u);
  }
  return v;
}

// Gives a quoted, escaped JSON string, so SDP text with quotes or newlines can be spliced into the
// hand-built request bodies below.
std::string jsonText(const std::string& s) { return nlohmann::json(s).dump(); }

// Returns "" when the key is missing, is not a string, or the line is not an object, so callers
// never see an exception.
std::string member(const std::string& line, const std::string& key) {
  // With exceptions turned off, malformed input parses to a discarded value. That value is not an
  // object, so it falls into the "" case below.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// Gives a process's user plus system processor seconds so far, summed over all of its threads; it
// returns 0 if the stat file cannot be read.
double processSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  // close + 2 skips ") " so that fields[0] is the state (field 3 of the line). A field is pushed
  // only at a following space, which is enough here because fields 14 and 15 are followed by more
  // fields.
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / double(sysconf(_SC_CLK_TCK));
}

// Takes `v` by value, so sorting leaves the caller's vector untouched. An empty vector gives 0,
// which is why the "at most" checks below also test for emptiness.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds the rank down rather than interpolating. For 5 values and p = 0.95 the index is
  // size_t(3.8) = 3, the second largest; for 4 values and p = 0.5 it is index 1, the lower median.
  return v[size_t(p * double(v.size() - 1))];
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// Decodes received access units and reads the fake window's rows back.
class StampReader {
 public:
  // The two 32-bit rows read from one decoded picture: the fake window's frame number and the
  // wall-clock milliseconds it drew.
  struct Picture {
    uint32_t counter = 0;
    uint32_t stamp = 0;
  };
  StampReader() {
    // Sets the level for all of libav in this process, not just this decoder, so warnings from
    // corrupt or keyframe-less units do not flood stderr.
    av_log_set_level(AV_LOG_QUIET);
    // One decoder per stream: it keeps reference pictures between calls, so every unit of one
    // receiver must go through the same reader, in order.
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_open2(ctx_, nullptr, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~StampReader() {
    // Freed in the reverse order of allocation; the context goes last.
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // Copying is removed because the class owns raw libav pointers, and two owners would free them
  // twice.
  StampReader(const StampReader&) = delete;
  StampReader& operator=(const StampReader&) = delete;

  // The pictures this unit completed.
  std::vector<Picture> read(const std::vector<uint8_t>& unit) {
    // A unit can complete no picture (for example, while the decoder waits for a keyframe) or more
    // than one, hence the vector.
    std::vector<Picture> out;
    // The packet borrows the unit's bytes only for this call; the const_cast is needed only
    // because AVPacket's data field is non-const.
    packet_->data = const_cast<uint8_t*>(unit.data());
    packet_->size = int(unit.size());
    // A unit the decoder rejects yields no pictures instead of an error.
    if (avcodec_send_packet(ctx_, packet_) != 0) return out;
    // Drains every frame the decoder has ready, not just one, so none is left behind to come out
    // with a later unit.
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      auto bright = [&](int x, int y) {
        // Reads only the luma plane: a block counts as white when its Y value is above 128,
        // whatever the colour format's chroma.
        return frame_->data[0][y * frame_->linesize[0] + x] > 128;
      };
      out.push_back({readBlocks(-kStreamX, -kStreamY, kCounterRow, bright),
                     readBlocks(-kStreamX, -kStreamY, kStampRow, bright)});
    }
    return out;
  }

 private:
  // Created in the constructor and freed in the destructor; each reader has its own.
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// Wall-clock milliseconds truncated to 32 bits, the same form the fake window draws. Unsigned
// subtraction still gives the right difference across the wrap: a stamp of 4294967290 and now = 4
// give 10.
uint32_t wallMs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<uint32_t>(ms);
}

// The window capture of the program, noting when each frame the fake window
// drew (by its frame number) was first read from the window.
class TimedCapture : public native::CaptureSource {
 public:
  // Wraps the real X11 stream. If the inner start fails, this returns null and leaves the inner
  // call's message in `err`.
  std::unique_ptr<native::CaptureStream> start(uint32_t window, int width, int height, int fps,
                                               std::string& err) override {
    auto inner = x11_.start(window, width, height, fps, err);
    if (!inner) return nullptr;
    return std::make_unique<Stream>(std::move(inner), *this);
  }
  // Gives the time the frame with this number was first read, or nullopt if no read ever showed
  // that number.
  std::optional<SteadyClock::time_point> takenAt(uint32_t counter) {
    std::lock_guard lock(mu_);
    auto it = taken_.find(counter);
    if (it == taken_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Forwards every call to the real stream and only adds a look at each taken frame; resize, wait
  // and stop are left untouched.
  struct Stream : native::CaptureStream {
    Stream(std::unique_ptr<native::CaptureStream> s, TimedCapture& o)
        : inner(std::move(s)), owner(o) {}
    int resize(int w, int h) override { return inner->resize(w, h); }
    int64_t wait(int64_t after, int ms) override { return inner->wait(after, ms); }
    void stop() override { inner->stop(); }
    int take(native::ZrFrame& f) override {
      // Only a result of 1 means a frame was filled in; other results pass straight through
      // without reading `f`.
      const int r = inner->take(f);
      if (r != 1) return r;
      const auto at = f.at;
      // Reads the frame number from the second byte of each 4-byte pixel, at the viewport's
      // position in the window. The bounds test returns dark outside the frame instead of reading
      // past it.
      const uint32_t counter = readBlocks(kViewportX, kViewportY, kCounterRow, [&](int x, int y) {
        return x < f.width && y < f.height && f.base[y * f.stride + x * 4 + 1] > 128;
      });
      std::lock_guard lock(owner.mu_);
      // emplace keeps the first time for a number, so later reads of an unchanged window do not
      // move it. The 100000 cap bounds memory: at 30 frames/s it is about 55 minutes of distinct
      // frames.
      if (owner.taken_.size() < 100000) owner.taken_.emplace(counter, at);
      return r;
    }
    std::unique_ptr<native::CaptureStream> inner;
    TimedCapture& owner;
  };

  // The real capture source that does the work; it lives as long as this wrapper.
  native::X11CaptureSource x11_;
  // Guards taken_, which the capture thread fills through take while the caller reads it through
  // takenAt.
  std::mutex mu_;
  // Frame number to first read time; only the first read of each number is kept.
  std::map<uint32_t, SteadyClock::time_point> taken_;
};

// The program's encoder, noting when each picture (by the frame number it
// shows) went in and came out.
class TimedEncoder : public native::ZrEncoder {
 public:
  // When one picture entered the encoder and when the encode call returned.
  struct Times {
    SteadyClock::time_point in, out;
  };
  // `width` is used as the row length of the NV12 luma plane, whose rows are assumed to be exactly
  // `width` bytes.
  TimedEncoder(std::unique_ptr<native::ZrEncoder> inner, int width)
      : inner_(std::move(inner)), width_(width) {}
  void bitrate(int bps) override { inner_->bitrate(bps); }
  // Times the inner encode and records it under the frame number read from the input picture. The
  // result and output unit are passed back unchanged.
  int encode(const uint8_t* nv12, int64_t pts, bool force, native::ZrUnit& out,
             std::string& err) override {
    const auto in = SteadyClock::now();
    const int r = inner_->encode(nv12, pts, force, out, err);
    const auto done = SteadyClock::now();
    // Same negative offsets as the stream reader, because the encoder's input has the stream's
    // geometry. Bytes above 128 in the Y plane count as white.
    const uint32_t counter = readBlocks(-kStreamX, -kStreamY, kCounterRow, [&](int x, int y) {
      return nv12[size_t(y) * size_t(width_) + size_t(x)] > 128;
    });
    std::lock_guard lock(mu);
    // As with capture, only the first encode of a number is kept, and the map stops growing at
    // 100000 entries.
    if (pictures.size() < 100000) pictures.emplace(counter, Times{in, done});
    return r;
  }
  // Static, so code that never holds the encoder (the program owns it once openEncoder returns)
  // can still read the times; all instances share one map.
  static inline std::mutex mu;
  static inline std::map<uint32_t, Times> pictures;

 private:
  std::unique_ptr<native::ZrEncoder> inner_;
  int width_;
};

// Takes a receiver's access units as they complete, with the time.
class ArrivalLog {
 public:
  // The thread starts in the constructor. thread_ is declared last, so rx_, stop_ and units_ are
  // built before run() first uses them; members are initialised in declaration order.
  explicit ArrivalLog(Receiver& rx) : rx_(rx), thread_([this] { run(); }) {}
  // Stopping in the destructor joins the thread even if stop() was never called. A later call
  // finds the thread no longer joinable and skips the join.
  ~ArrivalLog() { stop(); }
  ArrivalLog(const ArrivalLog&) = delete;
  ArrivalLog& operator=(const ArrivalLog&) = delete;

  struct Unit {
    SteadyClock::time_point at;
    std::vector<uint8_t> data;
  };
  // Joins first, so units_ is touched only by this thread when it is moved out; no lock is needed
  // for that.
  std::vector<Unit> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::move(units_);
  }

 private:
  // Runs on thread_ until stop() sets stop_.
  void run() {
    // Polled finely enough that the time is that of the last packet within
    // half a millisecond; decoding waits until the run is over.
    while (!stop_) {
      // Every unit taken in one poll gets the same time, at most one 500 µs sleep plus one poll
      // after its last packet arrived.
      auto taken = rx_.takeAccessUnits();
      const auto now = SteadyClock::now();
      // Only the bytes and time are kept; decoding happens later, so it cannot delay the polling.
      for (auto& u : taken) units_.push_back({now, std::move(u.data)});
      std::this_thread::sleep_for(500us);
    }
  }
  Receiver& rx_;
  std::atomic<bool> stop_{false};
  std::vector<Unit> units_;
  std::thread thread_;
};

// The page reads the same two rows from the top-left 400x40 of the video. A block is white when
// R+G+B exceeds 384, an average above 128. `since` folds differences mod 2^32 to match wallMs,
// values of 10 s or more are dropped as misreads, and `repeats` counts presented frames that show
// the same frame number as the one before.
const std::string kPage = std::string(R"(<!doctype html><meta charset="utf-8"><title>latency</title>
<video id="v" muted autoplay playsinline></video><canvas id="c" width="400" height="40"></canvas>
<script>)") + kelvane::testing::kReceiveOnlyPeerScript +
                          R"(
const post = (path, body) => fetch(path, {method: 'POST', body});
const sleep = ms => new Promise(r => setTimeout(r, ms));
const seconds = Number(new URLSearchParams(location.search).get('seconds') || 10);
// Blocks of 12 px from x = 8; the stream shows the viewport from (2, 4) on.
const row = (data, y) => {
  let v = 0;
  for (let bit = 0; bit < 32; ++bit) {
    const i = ((y + 6 - 4) * 400 + 8 + bit * 12 + 6 - 2) * 4;
    v = v * 2 + (data[i] + data[i + 1] + data[i + 2] > 384 ? 1 : 0);
  }
  return v;
};
const since = (t, stamp) => (((Math.floor(t) - stamp) % 2 ** 32) + 2 ** 32) % 2 ** 32;
(async () => {
  try {
    const video = document.getElementById('v');
    const pc = await receiveOnlyPeer(e => {
      video.srcObject = new MediaStream([e.track]);
      video.play();
    });
    const ctx = document.getElementById('c').getContext('2d', {willReadFrequently: true});
    const display = [], receive = [];
    let counting = false, last = -1, frames = 0, repeats = 0;
    const onFrame = (now, meta) => {
      ctx.drawImage(video, 0, 0, 400, 40, 0, 0, 400, 40);
      const data = ctx.getImageData(0, 0, 400, 40).data;
      const counter = row(data, 8), drawn = row(data, 24);
      if (counting) {
        frames++;
        if (counter === last) repeats++;
        const d = since(performance.timeOrigin + meta.expectedDisplayTime, drawn);
        if (d < 10000) display.push(d);
        if (meta.receiveTime) {
          const r = since(performance.timeOrigin + meta.receiveTime, drawn);
          if (r < 10000) receive.push(r);
        }
      }
      last = counter;
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
    await sleep(2000);  // connected and past the first keyframe
    counting = true;
    await sleep(seconds * 1000);
    counting = false;
    let width = 0, decoded = 0;
    (await pc.getStats()).forEach(s => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        width = s.frameWidth; decoded = s.framesDecoded;
      }
    });
    await post('/result', JSON.stringify({display, receive, frames, repeats, width, decoded}));
    pc.close();
  } catch (e) {
    await post('/result', JSON.stringify({error: String(e)}));
  }
})();
</script>)";

// Gives bare JSON members, without braces, in the same form as the close requests sent through
// link.ask. fps is fixed at 30, and quality defaults to "hd".
std::string offerBody(const std::string& sdp, const std::string& quality = "hd") {
  return "\"op\":\"offer\",\"sdp\":" + jsonText(sdp) +
         ",\"fps\":30,\"quality\":" + jsonText(quality) +
         ",\"playout\":\"immediate\",\"ice_servers\":[]";
}

// The program streaming to one and then four of our own receivers.
bool viewersRun(ProgramLink& link, pid_t pid, int seconds) {
  // Two rounds. Each makes fresh receivers and closes them at the end, so the four-viewer round
  // starts with no peers left over from the first.
  for (int viewers : {1, 4}) {
    std::vector<std::unique_ptr<Receiver>> rx;
    std::vector<std::string> peers;
    for (int i = 0; i < viewers; ++i) {
      std::string error;
      // Any failure to create, offer or accept aborts the whole run with false, which main turns
      // into exit status 1.
      auto r = Receiver::create({}, error);
      if (!r) {
        std::fprintf(stderr, "no receiver: %s\n", error.c_str());
        return false;
      }
      // Our receiver makes the offer, the program answers, and the answer's "peer" is kept so the
      // viewer can be closed by name later.
      std::string reply = link.ask(offerBody(r->offer()));
      if (!r->accept(member(reply, "answer"), error)) {
        std::fprintf(stderr, "no answer: %s %s\n", reply.c_str(), error.c_str());
        return false;
      }
      peers.push_back(member(reply, "peer"));
      rx.push_back(std::move(r));
    }
    // Gives each viewer up to 10 s to pass 30 received pictures before any measuring starts.
    for (auto& r : rx) r->waitFor([&] { return r->stats().frames > 30; }, 10s);
    // Every viewer's pictures are decoded and timed.
    std::vector<std::unique_ptr<StampReader>> stamps;
    // Draw-to-receive milliseconds, kept per viewer so each can be printed on its own in the
    // four-viewer round.
    std::vector<std::vector<double>> latency(rx.size());
    for (auto& r : rx) {
      stamps.push_back(std::make_unique<StampReader>());
      // Drops the units buffered so far; they were sent before this viewer's decoder existed.
      r->takeAccessUnits();
      // The decoder starts from a keyframe.
      r->sendPictureLoss();
    }
    std::vector<uint64_t> from;
    // Frame counts at the start, so the rate covers only the measured seconds and not the warm-up.
    for (auto& r : rx) from.push_back(r->stats().frames);
    // Processor time of the program's process alone, not of this bench.
    const double cpu0 = processSeconds(pid);
    const auto start = SteadyClock::now();
    while (SteadyClock::now() - start < std::chrono::seconds(seconds)) {
      std::this_thread::sleep_for(2ms);
      for (size_t i = 0; i < rx.size(); ++i) {
        for (auto& unit : rx[i]->takeAccessUnits()) {
          // Taken once per unit before decoding, so the time spent decoding is not counted as
          // latency.
          const uint32_t now = wallMs();
          for (auto picture : stamps[i]->read(unit.data)) {
            // Unsigned difference: a stamp read as later than now wraps to a huge value and is
            // dropped by the 10 s limit, like any misread row.
            const uint32_t d = now - picture.stamp;
            if (d < 10000) latency[i].push_back(d);
          }
        }
      }
    }
    // The measured seconds, which can run a little past `seconds` because of the final 2 ms sleep
    // and the work done after it.
    const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const double cpu = processSeconds(pid) - cpu0;
    // Starts high so the first viewer sets it. Viewers getting 900 and 870 pictures in 30 s give
    // 30.0 and 29.0, so the line reports 29.0.
    double rate = 1e9;
    for (size_t i = 0; i < rx.size(); ++i)
      rate = std::min(rate, double(rx[i]->stats().frames - from[i]) / wall);
    std::vector<double> all;
    // Pools every viewer's samples for the combined percentiles.
    for (const auto& l : latency) all.insert(all.end(), l.begin(), l.end());
    // cpu / wall counts cores in use: 12 processor seconds over 30 s is 40 %, and several busy
    // threads can push it past 100 %.
    std::printf(
        "%d viewer(s): encode rate %.1f pictures/s (lowest a viewer got), program cpu %.0f%% of "
        "one core; draw-to-receive p50 %.0f ms p95 %.0f ms over %zu pictures of all viewers\n",
        viewers, rate, 100 * cpu / wall, percentile(all, 0.5), percentile(all, 0.95), all.size());
    // Per-viewer lines only when there is more than one viewer; with one, they would repeat the
    // line above.
    for (size_t i = 0; viewers > 1 && i < rx.size(); ++i) {
      std::printf("  viewer %zu: %.1f pictures/s, draw-to-receive p50 %.0f ms p95 %.0f ms\n", i + 1,
                  double(rx[i]->stats().frames - from[i]) / wall, percentile(latency[i], 0.5),
                  percentile(latency[i], 0.95));
    }
    if (viewers == 1) {
      // The check holds only for a stream that ran at its full rate.
      const bool fullRate = rate >= 29;
      std::printf("  aim: one 1080p30 hd viewer at 30 pictures/s under one core: %s\n",
                  fullRate ? verdict(cpu / wall < 1.0) : "not judged, the stream ran below 29/s");
    }
    std::fflush(stdout);
    // Closes each peer in the program first and then our side, before the next round opens new
    // ones.
    for (const auto& p : peers) link.ask("\"op\":\"close\",\"peer\":" + jsonText(p));
    for (auto& r : rx) r->close();
  }
  return true;
}

// Headless Chromium watching the program with playout delay 0.
void browserRun(ProgramLink& link, int seconds) {
  namespace rtc = kelvane::vistrel::webrtc::testing;
  // Without an executable Chromium, this part prints a skip line and leaves the other runs to go
  // on.
  if (access(kelvane::testing::kChromium, X_OK) != 0) {
    std::printf("draw-to-display in Chromium: skipped, %s is not installed\n",
                kelvane::testing::kChromium);
    return;
  }
  // mu guards `result` and `peer`, which the HTTP handler writes from its own thread while this
  // function waits and reads.
  std::mutex mu;
  std::condition_variable cv;
  std::string result, peer;
  // Any GET serves the page. POST /offer forwards the browser's SDP to the program and returns the
  // bare answer SDP; any other request is taken as the page's result.
  rtc::HttpFixture http([&](const std::string& method, const std::string& path,
                            const std::string& body) -> rtc::HttpFixture::Response {
    if (method == "GET") return {"text/html", kPage};
    if (path == "/offer") {
      const std::string reply = link.ask(offerBody(body));
      std::lock_guard lock(mu);
      peer = member(reply, "peer");
      return {"application/sdp", member(reply, "answer")};
    }
    std::lock_guard lock(mu);
    // An empty body would leave `result` empty and the wait below would not end early; the page
    // always posts JSON.
    result = body;
    cv.notify_all();
    return {"text/plain", "ok"};
  });
  std::string log;
  {
    // The browser is scoped so it shuts down before the peer is closed and the result parsed. Its
    // log tail is taken while it still exists.
    kelvane::testing::Browser browser("http://127.0.0.1:" + std::to_string(http.port()) +
                                      "/?seconds=" + std::to_string(seconds));
    std::unique_lock lock(mu);
    // The page needs 2 s to settle and then `seconds` to count; the extra 40 s covers browser
    // start and connection, and a timeout leaves `result` empty.
    cv.wait_for(lock, std::chrono::seconds(seconds + 40), [&] { return !result.empty(); });
    log = browser.logTail();
  }
  std::lock_guard lock(mu);
  // The peer is known only if the page's offer got through; otherwise there is nothing to close.
  if (!peer.empty()) link.ask("\"op\":\"close\",\"peer\":" + jsonText(peer));
  // Parsing without exceptions: an empty or broken result is not an object and ends in the "no
  // figures" line together with the browser's log.
  auto r = nlohmann::json::parse(result, nullptr, false);
  if (!r.is_object() || r.contains("error") || !r.contains("display")) {
    std::printf("draw-to-display in Chromium: no figures (%s)\n%s\n", result.c_str(), log.c_str());
    return;
  }
  const auto display = r["display"].get<std::vector<double>>();
  const auto receive = r["receive"].get<std::vector<double>>();
  std::printf(
      "Chromium, playout delay 0: draw-to-display p50 %.0f ms p95 %.0f ms over %zu frames "
      "presented (draw-to-receive p50 %.0f ms; %d repeated; %d decoded in all; %d px wide)\n",
      percentile(display, 0.5), percentile(display, 0.95), display.size(), percentile(receive, 0.5),
      r.value("repeats", 0), r.value("decoded", 0), r.value("width", 0));
  // An empty list would give a p50 of 0, so having frames is part of meeting the aim.
  std::printf("  aim: draw-to-display p50 at most 60 ms over all presented frames: %s\n",
              verdict(!display.empty() && percentile(display, 0.5) <= 60));
  std::fflush(stdout);
}

// The program's own parts in this process: capture time to last packet.
void captureToSendRun(const std::string& home, int seconds) {
  namespace v = kelvane::vistrel;
  // Discards the in-process program's log lines so they do not mix with the figures printed here.
  v::setLogSink([](const std::string&) {});
  v::setWorkerCount(v::defaultWorkerCount());
  // Static, so both stay alive until the process exits, past the point where `program` is
  // destroyed at the end of this function.
  static native::X11WindowAccess windows;
  static TimedCapture capture;
  v::ProgramOptions options;
  // Options point the program at the real window access but at the timed capture, so each frame's
  // read time is recorded.
  options.windows = &windows;
  options.locator.home = home;
  options.live.capture = &capture;
  options.live.viewers = v::webrtcViewers();
  // A captureless lambda that opens x264 with as many threads as workerCount and wraps it in
  // TimedEncoder; it throws if the encoder cannot be opened.
  options.live.openEncoder = [](int w, int h, int fps, int bitrate, const std::string& profile) {
    native::ZrEncoderConfig c{w, h, fps, bitrate, v::profileCode(profile), v::workerCount()};
    bool hardware = false;
    std::string err;
    auto inner = native::X264Encoder::open(c, hardware, err);
    if (!inner) throw std::runtime_error(err);
    // `w` is given as the NV12 row length the timed encoder reads the frame number with.
    auto e = std::make_unique<v::Encoder>(std::make_unique<TimedEncoder>(std::move(inner), w));
    e->name = "x264";
    e->w = w;
    e->h = h;
    e->fps = fps;
    return e;
  };
  // The program's own output goes to /dev/null; the replies this run needs come back as return
  // values of handle.
  v::Output out(open("/dev/null", O_WRONLY | O_CLOEXEC));
  v::Program program(out, options);
  // Called before any request is handled.
  program.platformInit();

  std::string error;
  auto rx = Receiver::create({}, error);
  if (!rx) {
    std::printf("capture-to-send: no receiver (%s)\n", error.c_str());
    return;
  }
  // The same offer that offerBody spells out in JSON, built as a Request and handed straight to
  // the in-process program.
  v::Request offer;
  offer.id = 1;
  offer.op = "offer";
  offer.sdp = rx->offer();
  offer.fps = 30;
  offer.quality = "hd";
  offer.playout = "immediate";
  v::JsonObject reply = program.handle(offer);
  const auto* answer = reply.get("answer");
  // If there is no answer or it is not accepted, the reply and the error are printed and the run
  // ends.
  if (answer == nullptr || !rx->accept(std::get<std::string>(*answer), error)) {
    std::printf("capture-to-send: no answer (%s %s)\n", reply.serialize().c_str(), error.c_str());
    return;
  }
  // Timed from the first unit on, so the decoder starts at the stream's
  // first keyframe; the first second is left out of the figures.
  std::vector<ArrivalLog::Unit> units;
  {
    // Logging starts right after the answer, so the first unit logged is the stream's first
    // keyframe and the decoder can follow every unit after it.
    ArrivalLog arrivals(*rx);
    // One extra second, because the first second of units is decoded but left out below, leaving
    // `seconds` measured.
    std::this_thread::sleep_for(std::chrono::seconds(seconds + 1));
    units = arrivals.stop();
  }
  v::Request close;
  close.id = 2;
  close.op = "close";
  // Assumes the reply that carried an answer also carried a "peer".
  close.peer = std::get<std::string>(*reply.get("peer"));
  program.handle(close);
  rx->close();

  // A fresh decoder used for this run's units only, in arrival order.
  StampReader stamps;
  // Per picture: taken to into the encoder, the encode, out of the encoder
  // to its last packet's arrival, and the whole.
  std::vector<double> waited, encoding, sending, latency;
  size_t unmatched = 0;
  auto ms = [](SteadyClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  // Copied under the lock so matching below does not hold it while the encoder may still be
  // recording.
  std::map<uint32_t, TimedEncoder::Times> coded;
  {
    std::lock_guard lock(TimedEncoder::mu);
    coded = TimedEncoder::pictures;
  }
  for (const auto& u : units) {
    // Early units still go through the decoder because later units refer to them; only their
    // figures are skipped.
    if (u.at - units.front().at < 1s) {
      stamps.read(u.data);
      continue;
    }
    for (auto picture : stamps.read(u.data)) {
      // One drawn frame may be decoded several times; both maps keep its first read and first
      // encode, so each copy is measured from the first capture.
      auto taken = capture.takenAt(picture.counter);
      auto code = coded.find(picture.counter);
      // A picture counts as unmatched when capture never saw its number, the capture time lies
      // after its arrival, or the encoder never recorded it.
      if (!taken || *taken > u.at || code == coded.end()) {
        ++unmatched;
        continue;
      }
      // The three parts add up to the whole: read at 0 ms, into the encoder at 3, out at 9 and
      // last packet at 11 give 3 + 6 + 2 = 11.
      latency.push_back(ms(u.at - *taken));
      waited.push_back(ms(code->second.in - *taken));
      encoding.push_back(ms(code->second.out - code->second.in));
      sending.push_back(ms(u.at - code->second.out));
    }
  }
  const double p50 = percentile(latency, 0.5), p95 = percentile(latency, 0.95);
  std::printf(
      "capture-to-send (window read to its picture's last packet at a "
      "loopback receiver): p50 %.1f ms p95 %.1f ms over %zu pictures (%zu unmatched)\n",
      p50, p95, latency.size(), unmatched);
  std::printf(
      "  read to encoder p50 %.1f ms p95 %.1f ms; x264 encode p50 %.1f ms p95 %.1f ms "
      "(%d threads); encoded to last packet p50 %.1f ms p95 %.1f ms\n",
      percentile(waited, 0.5), percentile(waited, 0.95), percentile(encoding, 0.5),
      percentile(encoding, 0.95), v::workerCount(), percentile(sending, 0.5),
      percentile(sending, 0.95));
  // Checks that pictures were matched at all, since empty lists give percentiles of 0.
  std::printf("  aim: p50 at most 15 ms and p95 at most 30 ms: %s\n",
              verdict(!latency.empty() && p50 <= 15 && p95 <= 30));
  std::fflush(stdout);
  // Shuts the live view down explicitly before `program` and `out` are destroyed at return.
  program.live().shutdown();
}

// Viewers in Chromium, each through a relay of its own; the page samples
// each viewer's statistics every 20 ms once all of them decode, for the
// given seconds, and posts them back.
const std::string kLinkPage =
    std::string(R"(<!doctype html><meta charset="utf-8"><title>links</title><body><script>)") +
    kelvane::testing::kReceiveOnlyPeerScript + R"(
const q = new URLSearchParams(location.search);
const viewers = Number(q.get('viewers')), seconds = Number(q.get('seconds'));
const post = (path, body) => fetch(path, {method: 'POST', body});
const sleep = ms => new Promise(r => setTimeout(r, ms));
const inbound = async pc => {
  let found = null;
  (await pc.getStats()).forEach(s => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') found = s;
  });
  return found;
};
(async () => {
  try {
    const pcs = [];
    for (let i = 0; i < viewers; ++i) {
      const video = document.createElement('video');
      video.muted = true;
      video.autoplay = true;
      document.body.appendChild(video);
      pcs.push(await receiveOnlyPeer(e => {
        video.srcObject = new MediaStream([e.track]);
        video.play();
      }, '/offer?viewer=' + i));
    }
    for (const until = performance.now() + 20000; performance.now() < until; await sleep(50)) {
      const all = await Promise.all(pcs.map(inbound));
      if (all.every(s => s && s.framesDecoded > 0)) break;
    }
    await post('/started', '');
    const start = performance.now();
    const samples = pcs.map(() => []);
    while (performance.now() - start < seconds * 1000) {
      const all = await Promise.all(pcs.map(inbound));
      const t = performance.now() - start;
      all.forEach((s, i) => samples[i].push(s ? [t, s.framesDecoded || 0,
          s.keyFramesDecoded || 0, s.pliCount || 0, s.nackCount || 0,
          s.totalFreezesDuration || 0] : [t, 0, 0, 0, 0, 0]));
      await sleep(20);
    }
    await post('/result', JSON.stringify({samples}));
    pcs.forEach(pc => pc.close());
  } catch (e) {
    await post('/result', JSON.stringify({error: String(e)}));
  }
})();
</script>)";

using kelvane::vistrel::webrtc::testing::LinkRelay;

// A link scenario: one relay setting per viewer from the start, the measured seconds, and changes
// to one relay at given times.
struct LinkCase {
  std::string name;
  std::vector<LinkRelay::Conditions> viewers;  // from the start
  int seconds = 20;
  struct Change {
    size_t viewer;
    // Counted from the page's /started post, sent once all viewers decode or after its 20 s wait.
    std::chrono::milliseconds at;  // after all viewers decode
    LinkRelay::Conditions to;
  };
  // Applied in list order, so they must be sorted by time; one due earlier than the one before it
  // takes effect right after that one.
  std::vector<Change> changes;
};

// What one viewer saw over the measured seconds.
struct ViewerFigures {
  // All counts are differences between the first and last sample, so warm-up before measuring is
  // left out.
  int keyframes = 0;  // decoded in the measured time
  int pictureLossRequests = 0;
  int nacks = 0;
  double frozenSeconds = 0;        // Chromium's own count of freezes
  double longestStillSeconds = 0;  // without a newly decoded picture
  // Stays -1 unless a non-zero liveFrom is given and a new picture is decoded at or after it.
  double liveAfterSeconds = -1;    // from a given moment to the next new picture
  int maxCopies = 0;               // of one packet, as the program sent them
  double resentPercent = 0;
  // Averaged over the time from just before the browser opened to the end, so setup time dilutes
  // it.
  double sentKbps = 0;  // all the program sent the viewer, from the offer on
};

// One run of `c`: a page with its viewers, each through its own relay.
std::optional<std::vector<ViewerFigures>> linkRun(ProgramLink& link, const LinkCase& c,
                                                  std::chrono::milliseconds liveFrom) {
  namespace rtc = kelvane::vistrel::webrtc::testing;
  // Viewer i's relay gets i + 1 as its second argument; relays[i] serves the page's viewer i.
  std::vector<std::unique_ptr<LinkRelay>> relays;
  for (size_t i = 0; i < c.viewers.size(); ++i)
    relays.push_back(std::make_unique<LinkRelay>(c.viewers[i], unsigned(i + 1)));
  std::mutex mu;
  std::condition_variable cv;
  std::string result;
  std::vector<std::string> peers;
  std::optional<SteadyClock::time_point> started;
  // The start of the window that sentKbps is averaged over.
  const auto offeredAt = SteadyClock::now();
  rtc::HttpFixture http([&](const std::string& method, const std::string& path,
                            const std::string& body) -> rtc::HttpFixture::Response {
    if (method == "GET") return {"text/html", kLinkPage};
    // Offers come as /offer?viewer=i; 14 is the length of "/offer?viewer=", so the rest is the
    // viewer's index.
    if (path.rfind("/offer?viewer=", 0) == 0) {
      const size_t i = std::stoul(path.substr(14));
      if (i >= relays.size()) return {"text/plain", "no such viewer"};
      LinkRelay& relay = *relays[i];
      std::string offer = body;
      // Points the browser's candidates at the relay and keeps the browser's real port. The
      // program's answer is rewritten the other way below, so media in both directions crosses the
      // relay.
      const uint16_t browserPort = rtc::redirectCandidates(offer, relay.senderFacingPort());
      // Link runs ask for "standard" quality instead of the default "hd".
      const std::string reply = link.ask(offerBody(offer, "standard"));
      std::string answer = member(reply, "answer");
      const uint16_t programPort = rtc::redirectCandidates(answer, relay.receiverFacingPort());
      // The relay learns both real ends only after both SDPs are rewritten, which is before the
      // browser receives its answer.
      relay.setEnds(programPort, browserPort);
      std::lock_guard lock(mu);
      peers.push_back(member(reply, "peer"));
      return {"application/sdp", answer};
    }
    std::lock_guard lock(mu);
    // /started marks the origin for changes; any other post is the result.
    if (path == "/started")
      started = SteadyClock::now();
    else
      result = body;
    cv.notify_all();
    return {"text/plain", "ok"};
  });
  std::string log;
  {
    kelvane::testing::Browser browser("http://127.0.0.1:" + std::to_string(http.port()) +
                                      "/?viewers=" + std::to_string(c.viewers.size()) +
                                      "&seconds=" + std::to_string(c.seconds));
    std::unique_lock lock(mu);
    // If neither signal comes within 60 s, changes are timed from now instead of from the page's
    // start.
    cv.wait_for(lock, 60s, [&] { return started || !result.empty(); });
    const auto from = started.value_or(SteadyClock::now());
    for (const auto& change : c.changes) {
      // Waits until each change's time. Once the result has arrived, the remaining waits return at
      // once, but the changes are still applied.
      cv.wait_until(lock, from + change.at, [&] { return !result.empty(); });
      relays[change.viewer]->set(change.to);
    }
    // The page runs `seconds` after /started; the extra 30 s covers posting and slow starts.
    cv.wait_for(lock, std::chrono::seconds(c.seconds + 30), [&] { return !result.empty(); });
    log = browser.logTail();
  }
  for (const auto& p : peers) link.ask("\"op\":\"close\",\"peer\":" + jsonText(p));
  auto r = nlohmann::json::parse(result, nullptr, false);
  // A missing or broken result, or an error posted by the page, prints the browser's log and gives
  // no figures for this case.
  if (!r.is_object() || !r.contains("samples")) {
    std::printf("%s: no figures (%s)\n%s\n", c.name.c_str(), result.c_str(), log.c_str());
    return std::nullopt;
  }
  std::vector<ViewerFigures> out;
  for (size_t i = 0; i < c.viewers.size(); ++i) {
    // Each sample is [t ms since /started, framesDecoded, keyFramesDecoded, pliCount, nackCount,
    // totalFreezesDuration]; a missing report is all zeros after t.
    const auto samples = r["samples"][i].get<std::vector<std::vector<double>>>();
    ViewerFigures f;
    // With fewer than two samples there is no interval, and the figures stay at zero.
    if (samples.size() >= 2) {
      const auto& first = samples.front();
      const auto& last = samples.back();
      f.keyframes = int(last[2] - first[2]);
      f.pictureLossRequests = int(last[3] - first[3]);
      f.nacks = int(last[4] - first[4]);
      f.frozenSeconds = last[5] - first[5];
      // Time of the last sample where the decoded count rose; each gap between rises is a stretch
      // with no new picture.
      double changedAt = first[0];
      for (size_t k = 1; k < samples.size(); ++k) {
        const double t = samples[k][0];
        if (samples[k][1] > samples[k - 1][1]) {
          // Rises at 100 ms and 2500 ms give a still stretch of 2.4 s.
          f.longestStillSeconds = std::max(f.longestStillSeconds, (t - changedAt) / 1000);
          // liveFrom uses the same origin as t. In the outage case liveFrom is 11000, and a first
          // rise at t = 11180 gives 0.18 s.
          if (f.liveAfterSeconds < 0 && t >= double(liveFrom.count()) && liveFrom.count() > 0)
            f.liveAfterSeconds = (t - double(liveFrom.count())) / 1000;
          changedAt = t;
        }
      }
      // Also counts the stretch from the last rise to the end, so a viewer that stopped for good
      // shows its whole stall.
      f.longestStillSeconds = std::max(f.longestStillSeconds, (last[0] - changedAt) / 1000);
    }
    const auto relayed = relays[i]->stats();
    f.maxCopies = relayed.maxCopies;
    // 50 copies over 2000 RTP packets give 2.5 %; a relay that saw no RTP packets gives 0.
    f.resentPercent =
        relayed.rtpPackets ? 100.0 * double(relayed.copies) / double(relayed.rtpPackets) : 0;
    // Bytes are turned into kilobits per second of the whole run: 3,750,000 bytes over 30 s is
    // 1000 kbit/s.
    f.sentKbps = double(relayed.sentBytes) * 8 / 1000 /
                 std::chrono::duration<double>(SteadyClock::now() - offeredAt).count();
    out.push_back(f);
  }
  return out;
}

// Prints one viewer's figures on one line; the "live" part appears only when that figure was
// measured.
void printViewer(const char* label, const ViewerFigures& f) {
  std::printf(
      "  %s: %d keyframes decoded, %d PLI, %d NACK; frozen %.1f s, longest without a new picture "
      "%.1f s; a packet sent at most %d times, %.1f %% resent; %.0f kbit/s sent",
      label, f.keyframes, f.pictureLossRequests, f.nacks, f.frozenSeconds, f.longestStillSeconds,
      f.maxCopies, f.resentPercent, f.sentKbps);
  if (f.liveAfterSeconds >= 0)
    std::printf("; live %.2f s after the path returned", f.liveAfterSeconds);
  std::printf("\n");
}

// The viewers' links: each case prints what every viewer saw.
void linksRun(ProgramLink& link, const std::string& only) {
  // `only` must be part of a case's key. An empty `only` matches every case, and "loss" matches "2
  // % loss" and "10 % loss" but neither "250 kbit/s" nor "jitter".
  auto wanted = [&](const std::string& name) { return name.find(only) != std::string::npos; };
  if (access(kelvane::testing::kChromium, X_OK) != 0) {
    std::printf("links: skipped, %s is not installed\n", kelvane::testing::kChromium);
    return;
  }
  using C = LinkRelay::Conditions;
  // Fields left out of each initializer keep LinkRelay::Conditions' defaults.
  const C good{.delayUs = 20'000};
  const C jitter{.delayUs = 100'000, .jitterUs = 30'000};
  const C bad{
      .rateBps = 250'000, .queueUs = 300'000, .delayUs = 100'000, .jitterUs = 30'000, .loss = 0.10};
  // The same path as `good`, but dark.
  C down = good;
  down.down = true;
  const C capped{.rateBps = 200'000, .queueUs = 300'000, .delayUs = 20'000};
  // Both start from the jitter path and differ only in loss.
  C lossy2 = jitter, lossy10 = jitter;
  lossy2.loss = 0.02;
  lossy10.loss = 0.10;
  std::printf("\nviewers in Chromium through links of their own (1280x720 at 30 fps)\n");
  std::fflush(stdout);
  if (wanted("jitter")) {
    LinkCase c{"100 +/- 30 ms jitter, no loss", {jitter}, 22, {}};
    // A liveFrom of {} (0 ms) turns off the "live after" figure.
    if (auto v = linkRun(link, c, {})) {
      std::printf("%s, %d s:\n", c.name.c_str(), c.seconds);
      printViewer("viewer", (*v)[0]);
    }
  }
  if (wanted("four viewers")) {
    // Viewer 3, the fourth, goes dark 2 s after all decode. Only the first three are printed,
    // since the dark one's figures say nothing new.
    LinkCase c{"four viewers", {good, good, bad, good}, 30, {{3, 2s, down}}};
    if (auto v = linkRun(link, c, {})) {
      std::printf(
          "four viewers, %d s: two on a good path, one on 250 kbit/s with 10 %% loss and "
          "jitter, one gone dark after 2 s:\n",
          c.seconds);
      printViewer("good viewer 1", (*v)[0]);
      printViewer("good viewer 2", (*v)[1]);
      printViewer("bad viewer", (*v)[2]);
    }
  }
  // Three runs of one capped link; the median frozen time against its aim.
  auto threeRuns = [&](const char* name, const C& path, const char* title, double aimSeconds) {
    std::vector<double> frozen;
    int copies = 0;
    for (int run = 0; run < 3; ++run) {
      LinkCase c{name, {path}, 14, {}};
      auto v = linkRun(link, c, {});
      if (!v) continue;
      std::printf("%s, %d s, run %d:\n", title, c.seconds, run + 1);
      printViewer("viewer", (*v)[0]);
      frozen.push_back((*v)[0].frozenSeconds);
      copies = std::max(copies, (*v)[0].maxCopies);
    }
    // If every run failed, the median printed is 0.
    std::printf(
        "  median frozen %.1f s of 14 s (aim: at most %.1f s); a packet sent at most %d times "
        "(aim: at most 4)\n",
        percentile(frozen, 0.5), aimSeconds, copies);
  };
  if (wanted("200 kbit/s"))
    threeRuns("200 kbit/s", capped, "200 kbit/s with 300 ms queued at most", 5);
  if (wanted("250 kbit/s")) {
    // The capped path with a higher rate and 5 % loss.
    C lossy = capped;
    lossy.rateBps = 250'000;
    lossy.loss = 0.05;
    threeRuns("250 kbit/s, 5 % loss", lossy, "250 kbit/s with 5 % loss", 4.5);
  }
  // The good viewer is always index 0 and the poor ones follow, so the good viewer's figures are
  // at (*v)[0].
  for (int poor : {1, 3}) {
    const std::string name = poor == 1 ? "beside one poor viewer" : "beside three poor viewers";
    if (!wanted(name)) continue;
    LinkCase c{name, {good}, 30, {}};
    for (int i = 0; i < poor; ++i) c.viewers.push_back(bad);
    if (auto v = linkRun(link, c, {})) {
      std::printf("a good viewer %s (250 kbit/s with 10 %% loss and jitter), %d s:\n", name.c_str(),
                  c.seconds);
      printViewer("good viewer", (*v)[0]);
      for (int i = 1; i <= poor; ++i) printViewer("poor viewer", (*v)[size_t(i)]);
      std::printf("  aim: the good viewer decodes at most %d keyframes\n", poor == 1 ? 12 : 16);
    }
  }
  // `up` is `good` again, so the path comes back as it was before the outage.
  if (wanted("outage")) {
    C up = good;
    // Dark from 6 s to 11 s, and "live" is measured from 11 s, the moment the path returns.
    LinkCase c{"5 s outage", {good}, 20, {{0, 6s, down}, {0, 11s, up}}};
    if (auto v = linkRun(link, c, 11s)) {
      std::printf("a 5 s outage from 6 s on, %d s:\n", c.seconds);
      printViewer("viewer", (*v)[0]);
      std::printf("  aim: frozen at most 6.5 s in all, live at once after the path returns\n");
    }
  }
  // Both cases use jitter; only the loss rate differs.
  for (const auto& [name, conditions] :
       std::vector<std::pair<std::string, C>>{{"2 % loss", lossy2}, {"10 % loss", lossy10}}) {
    if (!wanted(name)) continue;
    LinkCase c{name, {conditions}, 20, {}};
    if (auto v = linkRun(link, c, {})) {
      std::printf("%s, 100 +/- 30 ms jitter, %d s:\n", name.c_str(), c.seconds);
      printViewer("viewer", (*v)[0]);
    }
  }
  std::fflush(stdout);
}
}  // namespace

// argv[1] is the program to run, argv[2] the optional seconds per run, then optionally --links and
// the part of a case name to match.
int main(int argc, char** argv) {
  // --links, optionally followed by a part of the names of the cases to run.
  bool links = false;
  std::string only;
  // Scanning starts at argv[2], since argv[1] is the program path.
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) != "--links") continue;
    links = true;
    if (i + 1 < argc) only = argv[i + 1];
    // Truncates argc at --links so the positional parsing below never sees it or its case text.
    // For "bench PATH 20 --links loss", argc becomes 3, with seconds 20 and only "loss".
    argc = i;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: vistrel_live_bench PATH-OF-VISTREL [SECONDS] [--links [CASE]]\n");
    return 2;
  }
  // Runs last at least 3 s; a non-numeric value reads as 0 and becomes 3.
  const int seconds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 10;
  const auto madeRoot = kelvane::bench::liveBenchRoot("vistrel-live-bench");
  // If the private root cannot be made, the bench exits with status 1.
  if (!madeRoot) return 1;
  namespace fs = std::filesystem;
  const fs::path root = *madeRoot;
  int status = 0;
  {
    // A private X server, so the fake window and the capture do not touch any real display.
    kelvane::testing::XvfbServer xvfb;
    // A viewport of exactly 1920x1080 as the program sees it.
    kelvane::testing::FakeStudio studio(root.string(), xvfb.display(), (root / "home").string(),
                                        {"--size", "2180x1304", "--log-size", "1920x1080"});
    if (!links) std::printf("live view at 1080p30 hd, %d s per run\n", seconds);
    {
      kelvane::testing::Subprocess::Options o;
      // The program runs with only DISPLAY and HOME set by the bench, both pointing into the
      // private root.
      o.argv = {argv[1]};
      o.env["DISPLAY"] = xvfb.display();
      o.env["HOME"] = (root / "home").string();
      kelvane::testing::Subprocess program(o);
      // Requests and replies go through this link to the program's stdin and stdout.
      ProgramLink link(program);
      if (links) {
        linksRun(link, only);
      } else {
        // A failed viewers run sets the exit status, but the Chromium run still goes ahead.
        if (!viewersRun(link, program.pid(), seconds)) status = 1;
        browserRun(link, seconds);
      }
      // Closing stdin ends the conversation; the bench then waits up to 10 s for the process to
      // end.
      program.closeStdin();
      program.wait(10s);
    }
    // The in-process run connects to the same X server through DISPLAY. It starts only after the
    // child program is gone, so it measures capture alone.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    if (!links) captureToSendRun((root / "home").string(), seconds);
  }
  // Removal errors go into `ec` instead of throwing, so a failed cleanup does not change the exit
  // status.
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
