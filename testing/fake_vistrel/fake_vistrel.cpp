// A stand-in for the capture program for tests of the host's driver: it
// speaks the line protocol with canned answers and can be scripted to
// misbehave. Every received line is appended to $FAKE_VISTREL_JOURNAL.
//
// $FAKE_VISTREL_SCRIPT names a JSON file read at start:
//   "exitAtStart": true        end at once, before reading anything
//   "exitOnRequest": N         end (without answering) when request N arrives
//   "stopReading": true        never read standard input; wait to be ended
//   "noise": true              write a non-JSON line and an event line before
//                              every answer
//   "ops": {"<op>": {
//     "delayMs": N             answer after this long (answers run concurrently)
//     "error": <any JSON>      answer {"error": that, "id": ...}
//     "reply": {...}           answer these members (and "id") instead
//     "extra": {...}           add these members to the usual answer
//     "id": "double"|"string"  write the id as N.0 or "N"
//     "silent": true           never answer
//     "hugeLine": N            write N bytes without a line feed and wait
//     "path": "..."            (record) answer this path, write no file
//   }}
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.h"

namespace {

using kelvane::core::JSON;

std::mutex outputLock;
JSON script = JSON::object();

void writeOut(const std::string& text) {
  std::lock_guard lock(outputLock);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Waits, without reading, until the host ends us or goes away (our standard
// input loses its writer), so no test leaves one of us behind.
[[noreturn]] void waitToBeEnded() {
  for (;;) {
    pollfd input{0, 0, 0};
    if (::poll(&input, 1, -1) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
      std::_Exit(0);
  }
}

std::string randomName() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::random_device random;
  std::string out;
  for (int i = 0; i < 16; ++i) out += alphabet[random() % 64];
  return out;
}

const JSON* opScript(const std::string& op) {
  const JSON* ops = script["ops"];
  return ops ? (*ops)[op] : nullptr;
}

// The usual answer for each op, without its id.
JSON usualAnswer(const std::string& op, const JSON& request, const JSON* how) {
  if (op == "target")
    return JSON{{"found", true}, {"height", 720}, {"minimized", false},
                {"ok", true},    {"width", 1280}, {"window", "17"}};
  if (op == "offer") {
    const JSON* fps = request["fps"];
    return JSON{{"answer", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"},
                {"fps", fps ? *fps : JSON(30)},
                {"max_kbps", 4000},
                {"min_kbps", 300},
                {"peer", randomName()},
                {"profile", "baseline"}};
  }
  if (op == "frame")
    return JSON{{"height", 1}, {"jpeg", "/9j/4AAQSkZJRgABAQAAAQABAAD/2Q=="}, {"width", 1}};
  if (op == "record") {
    std::string path;
    if (const JSON* given = how ? (*how)["path"] : nullptr; given && given->isString()) {
      path = *given->asString();
    } else {
      const char* folder = std::getenv("TMPDIR");
      path = std::string(folder && *folder ? folder : "/tmp") + "/vistrel-" + randomName() + ".mp4";
      std::ofstream(path, std::ios::binary) << "recording of request " << request["id"]->encoded();
    }
    const JSON* seconds = request["seconds"];
    return JSON{{"bytes", 32},
                {"height", 720},
                {"path", path},
                {"seconds", seconds ? *seconds : JSON(1)},
                {"width", 1280}};
  }
  if (op == "editor") return JSON{{"editor", "1234/56"}};
  if (op == "editor-gone") return JSON{{"gone", true}};
  if (op == "minimized") return JSON{{"minimized", false}};
  if (op == "close" || op == "warm") return JSON{{"ok", true}};
  return JSON{{"error", "viewport_bad_request"}};
}

void answer(JSON request) {
  const JSON* idValue = request["id"];
  const JSON* opValue = request["op"];
  if (!idValue || !opValue || !opValue->isString()) {
    writeOut(JSON{{"error", "viewport_bad_request"}}.encoded() + "\n");
    return;
  }
  const std::string op = *opValue->asString();
  const JSON* how = opScript(op);
  auto knob = [&](const char* key) { return how ? (*how)[key] : nullptr; };
  if (const JSON* delay = knob("delayMs"))
    std::this_thread::sleep_for(std::chrono::milliseconds(delay->asInt().value_or(0)));
  if (const JSON* silent = knob("silent"); silent && silent->asBool().value_or(false)) return;
  if (const JSON* huge = knob("hugeLine")) {
    std::string chunk(1 << 20, 'x');
    for (std::int64_t left = huge->asInt().value_or(0); left > 0;) {
      std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size()));
      writeOut(chunk.substr(0, static_cast<std::size_t>(n)));
      left -= n;
    }
    waitToBeEnded();
  }
  JSON reply;
  if (const JSON* error = knob("error")) {
    reply = JSON{{"error", *error}};
  } else if (const JSON* given = knob("reply")) {
    reply = *given;
  } else {
    reply = usualAnswer(op, request, how);
    if (const JSON* extra = knob("extra"); extra && extra->asObject())
      for (const auto& [k, v] : *extra->asObject()) reply.set(k, v);
  }
  const std::int64_t id = idValue->asInt().value_or(0);
  reply.set("id", id);
  std::string line = reply.encoded();
  if (const JSON* idForm = knob("id"); idForm && idForm->isString()) {
    const std::string plain = "\"id\":" + std::to_string(id);
    const std::string written =
        *idForm->asString() == "double" ? plain + ".0" : "\"id\":\"" + std::to_string(id) + "\"";
    if (auto at = line.find(plain); at != std::string::npos)
      line.replace(at, plain.size(), written);
  }
  if (const JSON* noise = script["noise"]; noise && noise->asBool().value_or(false)) {
    writeOut("fake vistrel says hello\n");
    writeOut(R"({"event":"peer_closed","peer":"p","reason":"gone"})"
             "\n");
  }
  writeOut(line + "\n");
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  if (const char* path = std::getenv("FAKE_VISTREL_SCRIPT"); path && *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    script = JSON::parse(text.str());
  }
  auto flag = [](const char* key) {
    const JSON* v = script[key];
    return v && v->asBool().value_or(false);
  };
  if (flag("exitAtStart")) return 0;
  if (flag("stopReading")) waitToBeEnded();
  const JSON* exitOn = script["exitOnRequest"];
  const std::int64_t exitOnRequest = exitOn ? exitOn->asInt().value_or(0) : 0;
  const char* journalPath = std::getenv("FAKE_VISTREL_JOURNAL");
  std::int64_t received = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (journalPath && *journalPath) std::ofstream(journalPath, std::ios::app) << line << "\n";
    if (++received == exitOnRequest) std::_Exit(0);
    auto request = JSON::tryParse(line);
    if (!request || !request->isObject()) continue;
    std::thread(answer, std::move(*request)).detach();
  }
  // Standard input ended: give answers still being written a moment, as the
  // real program lets its requests finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
