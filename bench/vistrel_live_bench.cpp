// The live view end to end at 1080p30: the real program streams the fake
// Studio window to one and then four receive-only peers. Prints the sustained
// picture rate each viewer gets, the program's processor use, and the
// draw-to-receive latency (the fake window draws its wall-clock milliseconds
// as blocks; each received picture is decoded and the blocks read back).
// Needs root: it makes a loopback-only network namespace and a private X11
// socket folder of its own. Build in the release preset for real figures.
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_studio_launcher.h"
#include "private_network.h"
#include "receiver.h"
#include "subprocess.h"
#include "xvfb_server.h"

using namespace std::chrono_literals;
using kelvane::vistrel::webrtc::Receiver;

namespace {

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string member(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + key.size() + 4; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
      if (e == 'u') {
        out.back() = static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
        i += 4;
      }
    } else {
      out += line[i];
    }
  }
  return out;
}

double processSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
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

// Reads the wall-clock milliseconds the fake window drew into its viewport.
class StampReader {
 public:
  StampReader() {
    ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_open2(ctx_, nullptr, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~StampReader() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // The stamps of the pictures this unit completed.
  std::vector<uint32_t> read(const std::vector<uint8_t>& unit) {
    std::vector<uint32_t> out;
    packet_->data = const_cast<uint8_t*>(unit.data());
    packet_->size = int(unit.size());
    if (avcodec_send_packet(ctx_, packet_) != 0) return out;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      uint32_t v = 0;
      // Blocks of 12 px from x = 8 at y = 24 in the viewport; the stream
      // shows it from (2, 4) on.
      for (int bit = 0; bit < 32; ++bit) {
        int x = 8 + bit * 12 + 6 - 2, y = 24 + 6 - 4;
        uint8_t luma = frame_->data[0][y * frame_->linesize[0] + x];
        v = (v << 1) | (luma > 128 ? 1u : 0u);
      }
      out.push_back(v);
    }
    return out;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

uint32_t wallMs() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<uint32_t>(ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vistrel_live_bench PATH-OF-VISTREL [SECONDS]\n");
    return 2;
  }
  const int seconds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 10;
  if (!kelvane::testing::enterPrivateNetwork(true)) {
    std::fprintf(stderr, "needs root: namespaces of its own\n");
    return 1;
  }
  setenv("VISTREL_ICE_ADDRESSES", "127.0.0.1", 1);
  namespace fs = std::filesystem;
  const fs::path root =
      fs::temp_directory_path() / ("vistrel-live-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "home");
  {
    kelvane::testing::XvfbServer xvfb;
    // A viewport of exactly 1920x1080 as the program sees it.
    kelvane::testing::FakeStudio studio(root.string(), xvfb.display(), (root / "home").string(),
                                        {"--size", "2180x1304", "--log-size", "1920x1080"});
    kelvane::testing::Subprocess::Options o;
    o.argv = {argv[1]};
    o.env["DISPLAY"] = xvfb.display();
    o.env["HOME"] = (root / "home").string();
    kelvane::testing::Subprocess program(o);
    int64_t id = 0;
    auto ask = [&](const std::string& body) {
      program.write("{\"id\":" + std::to_string(++id) + "," + body + "}\n");
      const std::string tag = "\"id\":" + std::to_string(id);
      for (int i = 0; i < 100; ++i) {
        auto line = program.readLine(200ms);
        program.stderrText();
        if (line && line->find(tag + ",") != std::string::npos) return *line;
        if (line && line->find(tag + "}") != std::string::npos) return *line;
      }
      return std::string();
    };
    std::printf("live view at 1080p30 hd, %d s per run\n", seconds);
    for (int viewers : {1, 4}) {
      std::vector<std::unique_ptr<Receiver>> rx;
      std::vector<std::string> peers;
      for (int i = 0; i < viewers; ++i) {
        std::string error;
        auto r = Receiver::create({}, error);
        std::string reply = ask("\"op\":\"offer\",\"sdp\":" + jsonText(r->offer()) +
                                ",\"fps\":30,\"quality\":\"hd\",\"playout\":\"immediate\"");
        if (!r->accept(member(reply, "answer"), error)) {
          std::fprintf(stderr, "no answer: %s %s\n", reply.c_str(), error.c_str());
          return 1;
        }
        peers.push_back(member(reply, "peer"));
        rx.push_back(std::move(r));
      }
      for (auto& r : rx) r->waitFor([&] { return r->stats().frames > 30; }, 10s);
      StampReader stamps;
      std::vector<double> latency;
      rx[0]->takeAccessUnits();
      // The decoder starts from a keyframe.
      rx[0]->sendPictureLoss();
      std::vector<uint64_t> from;
      for (auto& r : rx) from.push_back(r->stats().frames);
      const double cpu0 = processSeconds(program.pid());
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(2ms);
        for (auto& unit : rx[0]->takeAccessUnits()) {
          const uint32_t now = wallMs();
          for (uint32_t drawn : stamps.read(unit.data)) {
            const uint32_t d = now - drawn;
            if (d < 10000) latency.push_back(d);
          }
        }
      }
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double cpu = processSeconds(program.pid()) - cpu0;
      double rate = 1e9;
      for (size_t i = 0; i < rx.size(); ++i)
        rate = std::min(rate, double(rx[i]->stats().frames - from[i]) / wall);
      std::sort(latency.begin(), latency.end());
      auto pct = [&](double p) {
        return latency.empty() ? 0.0 : latency[size_t(p * double(latency.size() - 1))];
      };
      std::printf(
          "%d viewer(s): %.1f pictures/s each (lowest), program cpu %.0f%% of one core; "
          "draw-to-receive p50 %.0f ms p95 %.0f ms over %zu pictures\n",
          viewers, rate, 100 * cpu / wall, pct(0.5), pct(0.95), latency.size());
      std::fflush(stdout);
      for (const auto& p : peers) ask("\"op\":\"close\",\"peer\":" + jsonText(p));
      for (auto& r : rx) r->close();
    }
    program.closeStdin();
    program.wait(10s);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
