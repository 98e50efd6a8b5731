// A stand-in for Studio's MCP server: JSON-RPC 2.0 lines on standard input
// and output, ending with status 0 when its input ends. What it answers comes
// from the state file (re-read for every request); every line it receives is
// appended to the journal. Options: --state PATH --journal PATH, else the
// variables FAKE_STUDIO_STATE and FAKE_STUDIO_JOURNAL.
//
// State members (all optional):
//   banner: text printed as a line before anything else
//   stderrBytes: how many bytes to write to standard error at start
//   lingers: ignore SIGTERM and the end of input; only SIGKILL ends it (read
//     at start)
//   initialize: "answer" (default), "silent", "error" or "stale"
//   stopReading: after the initialized notification, stop reading for good
//   readPauseMs: pause this long before each read of its input: a slow but
//     steady reader
//   calls: "answer" (default) or "silent" for tools/call
//   exitAfterCalls: exit on receiving that many tools/call requests
//   staleLeft: answer this many tools/call with a stale proxy error
//   idForm: "int" (default), "string" or "double" for tools/call answers
//   duplicate: send every tools/call answer twice
//   error: "message", "no_message", "null" or "with_result" for tools/call
//   pingFirst: before each tools/call answer, ask "ping" with the same id
//   floodBytes: answer tools/call with this many bytes and no line feed
//   floodRequests: on tools/call, ask "ping" this many times and never read
//     again
//   holdCalls: keep tools/call answers until this many wait, then send
//     them newest first
//   editors: [{id, mode?, file?, name?, play?, identity?, identityText?}]
//   listText / listError: what list_roblox_studios answers instead
//   listDelayMs: wait this long before answering list_roblox_studios
//   holdList: while set, list_roblox_studios is not answered (the state is
//     read again every 10 ms, for at most 10 s); the answer then reflects
//     the state of the moment it is released
//   editors[].scriptMs: execute_luau in that editor, other than the identity
//     probe, answers this long after the editor's previous script, as Studio
//     runs one script at a time; a probe answers once the scripts before it
//     have; everything else is answered meanwhile

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "core/json.h"
#include "fake_studio_state.h"

using kelvane::core::hexString;
using kelvane::core::JSON;
using kelvane::testing::appendJournal;
using kelvane::testing::readFakeState;

// Under the address sanitizer, no leak check at exit: this stand-in ends by
// its input's end or by a signal, and a signal that lands during the check
// holds its end (and its reaping) back for seconds.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

std::string statePath;
std::string journalPath;
std::int64_t readPauseMs = 0;

class LineReader {
 public:
  std::optional<std::string> next() {
    for (;;) {
      auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      if (readPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(readPauseMs));
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buffer_;
};

std::mutex writing;

void writeOut(const std::string& bytes) {
  std::lock_guard lock(writing);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(0);
    done += static_cast<std::size_t>(n);
  }
}

std::string text(const JSON& state, const char* key, const char* fallback) {
  const JSON* v = state[key];
  return v && v->isString() ? *v->asString() : fallback;
}

std::int64_t number(const JSON& state, const char* key) {
  const JSON* v = state[key];
  return v ? v->asInt().value_or(0) : 0;
}

bool flag(const JSON& state, const char* key) {
  const JSON* v = state[key];
  return v && v->asBool().value_or(false);
}

// An answer line with the id written as the state asks.
std::string answerLine(const JSON& id, JSON body, const std::string& idForm) {
  body.set("jsonrpc", "2.0");
  std::string rest = body.encoded().substr(1);  // without the opening brace
  std::string idText = id.encoded();
  if (idForm == "string") idText = JSON(idText).encoded();
  if (idForm == "double") idText += ".0";
  return "{\"id\":" + idText + "," + rest + "\n";
}

JSON toolText(const std::string& value, bool isError) {
  return JSON{{"content", JSON::array({JSON{{"text", value}, {"type", "text"}}})},
              {"isError", isError}};
}

const JSON* findEditor(const JSON& state, const std::string& id) {
  const JSON* editors = state["editors"];
  if (!editors || !editors->isArray()) return nullptr;
  for (const auto& e : *editors->asArray()) {
    const JSON* eid = e["id"];
    if (eid && eid->isString() && *eid->asString() == id) return &e;
  }
  return nullptr;
}

// What Studio would find at a staged path: the file's bytes and the modes of
// the file and its folder, as octal text.
JSON stagedFile(const std::string& path) {
  struct stat file {
  }, folder{};
  JSON out{{"path", path}};
  if (::lstat(path.c_str(), &file) != 0) return out.set("missing", true), out;
  const std::string parent = path.substr(0, path.rfind('/'));
  ::lstat(parent.c_str(), &folder);
  char modes[2][8];
  std::snprintf(modes[0], sizeof modes[0], "%o", file.st_mode & 07777);
  std::snprintf(modes[1], sizeof modes[1], "%o", folder.st_mode & 07777);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Bytes as hexadecimal text: pictures are not UTF-8.
  out.set("hex", hexString(bytes));
  out.set("fileMode", modes[0]);
  out.set("folderMode", modes[1]);
  return out;
}

// Fetches a loopback link as Studio would: one GET, the whole answer.
JSON fetchLoopback(const std::string& link) {
  JSON out{{"link", link}};
  const std::string prefix = "http://127.0.0.1:";
  if (link.rfind(prefix, 0) != 0) return out.set("error", "not a loopback link"), out;
  const auto slash = link.find('/', prefix.size());
  const int port = std::stoi(link.substr(prefix.size(), slash - prefix.size()));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return out.set("error", "connect failed"), out;
  }
  const std::string request = "GET " + link.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd, request.data(), request.size()) < 0) {
    ::close(fd);
    return out.set("error", "send failed"), out;
  }
  std::string answer;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  out.set("hex", hexString(answer));
  return out;
}

// The body of a tools/call answer: {"result": ...} or {"error": ...}.
// How long an execute_luau waits for its editor's scripts (its own included)
// in an editor with "scriptMs"; 0 elsewhere.
std::int64_t scriptWaitMs(const JSON& state, const std::string& name, const JSON& arguments) {
  static std::map<std::string, std::chrono::steady_clock::time_point> busyUntil;
  const JSON* sid = arguments["studio_id"];
  if (name != "execute_luau" || !sid || !sid->isString()) return 0;
  const JSON* editor = findEditor(state, *sid->asString());
  const std::int64_t scriptMs = editor ? number(*editor, "scriptMs") : 0;
  if (scriptMs <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  auto& until = busyUntil[*sid->asString()];
  const JSON* code = arguments["code"];
  const bool probe = code && code->isString() &&
                     code->asString()->find("GetService(\"StudioService\")") != std::string::npos;
  if (!probe) until = std::max(until, now) + std::chrono::milliseconds(scriptMs);
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
}

JSON callTool(const JSON& state, const std::string& name, const JSON& arguments) {
  if (name == "list_roblox_studios") {
    if (const JSON* raw = state["listText"]; raw && raw->isString())
      return JSON{{"result", toolText(*raw->asString(), flag(state, "listError"))}};
    JSON studios = JSON::array();
    if (const JSON* editors = state["editors"]; editors && editors->isArray()) {
      for (const auto& e : *editors->asArray()) {
        JSON listed = JSON::object();
        for (const char* key : {"id", "mode", "file", "name"})
          if (const JSON* v = e[key]) listed.set(key, *v);
        studios.push(listed);
      }
    }
    return JSON{
        {"result", toolText(JSON{{"studios", studios}}.encoded(), flag(state, "listError"))}};
  }
  if (name == "execute_luau") {
    const JSON* sid = arguments["studio_id"];
    const JSON* editor = sid && sid->isString() ? findEditor(state, *sid->asString()) : nullptr;
    if (!editor) return JSON{{"error", JSON{{"code", -32602}, {"message", "unknown studio"}}}};
    const JSON* model = arguments["datamodel_type"];
    if (flag(*editor, "play") && model && model->isString() && *model->asString() == "Edit")
      return JSON{{"result", toolText("Edit data model is not available in Play mode", true)}};
    if (const JSON* raw = (*editor)["identityText"]; raw && raw->isString())
      return JSON{{"result", toolText(*raw->asString(), false)}};
    const JSON* identity = (*editor)["identity"];
    if (!identity || identity->isNull())
      return JSON{{"result", toolText("no identity here", true)}};
    return JSON{{"result", toolText(identity->encoded(), false)}};
  }
  // The file tools report what Studio would have read, with the arguments,
  // and name every link they were given so its rewriting can be seen.
  if (name == "store_image") {
    const JSON* path = arguments["filePath"];
    JSON report{{"arguments", arguments},
                {"file", stagedFile(path && path->isString() ? *path->asString() : "")}};
    return JSON{{"result", toolText(report.encoded(), false)}};
  }
  if (name == "upload_image") {
    JSON fetched = JSON::array();
    std::string said;
    if (const JSON* links = arguments["imagePaths"]; links && links->isArray()) {
      for (const auto& link : *links->asArray()) {
        if (!link.isString()) continue;
        fetched.push(fetchLoopback(*link.asString()));
        said += "Uploaded " + *link.asString() + ". ";
      }
    }
    JSON report{{"arguments", arguments}, {"fetched", fetched}};
    return JSON{{"result", JSON{{"content",
                                 JSON::array({JSON{{"text", said}, {"type", "text"}},
                                              JSON{{"text", report.encoded()}, {"type", "text"}}})},
                                {"isError", false}}}};
  }
  if (name == "open_cloud_invoke") {
    JSON files = JSON::array();
    if (const JSON* given = arguments["files"]; given && given->isArray()) {
      for (const auto& file : *given->asArray()) {
        const JSON* path = file["path"];
        files.push(stagedFile(path && path->isString() ? *path->asString() : ""));
      }
    }
    JSON report{{"arguments", arguments}, {"files", files}};
    return JSON{{"result", toolText(report.encoded(), false)}};
  }
  // Any other tool echoes its name and arguments.
  return JSON{
      {"result", toolText(JSON{{"arguments", arguments}, {"name", name}}.encoded(), false)}};
}

JSON errorBody(const JSON& state) {
  std::string form = text(state, "error", "message");
  if (form == "no_message") return JSON{{"error", JSON{{"code", -32000}}}};
  if (form == "null") return JSON{{"error", JSON()}};
  if (form == "with_result")
    return JSON{{"error", JSON{{"code", -32000}, {"message", "both"}}},
                {"result", toolText("also a result", false)}};
  return JSON{{"error", JSON{{"code", -32000}, {"message", "tool failed"}}}};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--state") statePath = argv[i + 1];
    if (option == "--journal") journalPath = argv[i + 1];
  }
  if (statePath.empty() && std::getenv("FAKE_STUDIO_STATE"))
    statePath = std::getenv("FAKE_STUDIO_STATE");
  if (journalPath.empty() && std::getenv("FAKE_STUDIO_JOURNAL"))
    journalPath = std::getenv("FAKE_STUDIO_JOURNAL");

  appendJournal(journalPath, "#pid " + std::to_string(::getpid()));
  JSON state = readFakeState(statePath);
  readPauseMs = number(state, "readPauseMs");
  const bool lingers = flag(state, "lingers");
  if (lingers) ::signal(SIGTERM, SIG_IGN);
  if (const JSON* banner = state["banner"]; banner && banner->isString())
    writeOut(*banner->asString() + "\n");
  if (auto bytes = number(state, "stderrBytes"); bytes > 0) {
    std::string flood(65536, 'e');
    for (std::int64_t left = bytes; left > 0; left -= static_cast<std::int64_t>(flood.size()))
      if (::write(STDERR_FILENO, flood.data(), flood.size()) < 0) break;
  }

  LineReader in;
  std::int64_t calls = 0;
  std::vector<std::string> held;
  while (auto line = in.next()) {
    appendJournal(journalPath, *line);
    auto message = JSON::tryParse(*line);
    if (!message || !message->isObject()) continue;
    state = readFakeState(statePath);
    readPauseMs = number(state, "readPauseMs");
    const JSON* methodValue = (*message)["method"];
    std::string method = methodValue && methodValue->isString() ? *methodValue->asString() : "";
    const JSON* idValue = (*message)["id"];
    JSON id = idValue ? *idValue : JSON();

    if (method == "initialize") {
      std::string mode = text(state, "initialize", "answer");
      if (mode == "silent") continue;
      if (mode == "error" || mode == "stale") {
        std::string msg = mode == "stale" ? "Proxy is out of date" : "initialize refused";
        writeOut(answerLine(id, JSON{{"error", JSON{{"code", -32000}, {"message", msg}}}}, "int"));
        continue;
      }
      writeOut(answerLine(id,
                          JSON{{"result", JSON{{"capabilities", JSON{{"tools", JSON::object()}}},
                                               {"protocolVersion", "2025-06-18"},
                                               {"serverInfo", JSON{{"name", "fake-studio-mcp"},
                                                                   {"version", "1"}}}}}},
                          "int"));
    } else if (method == "notifications/initialized") {
      if (flag(state, "stopReading"))
        for (;;) ::pause();
    } else if (method == "tools/list") {
      JSON tools = JSON::array();
      for (const char* name :
           {"list_roblox_studios", "execute_luau", "screen_capture", "video_capture", "save_place",
            "store_image", "upload_image", "open_cloud_invoke", "http_get", "set_active_studio",
            "subagent", "create_skill", "edit_skill", "submit_feedback"})
        tools.push(JSON{{"name", name}});
      writeOut(answerLine(id, JSON{{"result", JSON{{"tools", tools}}}}, "int"));
    } else if (method == "tools/call") {
      ++calls;
      if (auto limit = number(state, "exitAfterCalls"); limit > 0 && calls >= limit) return 0;
      std::string idForm = text(state, "idForm", "int");
      if (number(state, "staleLeft") > 0) {
        kelvane::testing::editFakeState(statePath, [](JSON& s) {
          s.set("staleLeft", s["staleLeft"]->asInt().value_or(1) - 1);
        });
        writeOut(answerLine(
            id, JSON{{"error", JSON{{"code", -32000}, {"message", "Proxy is out of date"}}}},
            idForm));
        continue;
      }
      if (flag(state, "pingFirst")) {
        // Our own request, numbered in the same id space as the client's.
        writeOut(answerLine(id, JSON{{"method", "ping"}}, "int"));
        if (auto reply = in.next()) appendJournal(journalPath, *reply);
      }
      if (auto asks = number(state, "floodRequests"); asks > 0) {
        for (std::int64_t i = 1; i <= asks; ++i)
          writeOut(answerLine(JSON("flood-" + std::to_string(i)), JSON{{"method", "ping"}}, "int"));
        for (;;) ::pause();
      }
      if (auto flood = number(state, "floodBytes"); flood > 0) {
        writeOut(std::string(static_cast<std::size_t>(flood), 'x'));
        for (;;) ::pause();
      }
      if (text(state, "calls", "answer") == "silent") continue;
      const JSON* params = (*message)["params"];
      const JSON* name = params ? (*params)["name"] : nullptr;
      const JSON* arguments = params ? (*params)["arguments"] : nullptr;
      if (name && name->isString() && *name->asString() == "list_roblox_studios") {
        if (auto delay = number(state, "listDelayMs"); delay > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        for (int turns = 0; flag(state, "holdList") && turns < 1000; ++turns) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          state = readFakeState(statePath);
        }
      }
      JSON body = state.contains("error")
                      ? errorBody(state)
                      : callTool(state, name && name->isString() ? *name->asString() : "",
                                 arguments ? *arguments : JSON::object());
      if (auto wait = scriptWaitMs(state, name && name->isString() ? *name->asString() : "",
                                   arguments ? *arguments : JSON::object());
          wait > 0) {
        std::thread([line = answerLine(id, body, idForm), wait] {
          std::this_thread::sleep_for(std::chrono::milliseconds(wait));
          writeOut(line);
        }).detach();
        continue;
      }
      if (auto hold = number(state, "holdCalls"); hold > 0) {
        held.push_back(answerLine(id, body, idForm));
        if (static_cast<std::int64_t>(held.size()) < hold) continue;
        for (auto it = held.rbegin(); it != held.rend(); ++it) writeOut(*it);
        held.clear();
        continue;
      }
      writeOut(answerLine(id, body, idForm));
      if (flag(state, "duplicate"))
        writeOut(answerLine(id, JSON{{"result", toolText("duplicate", false)}}, idForm));
    } else if (idValue) {
      writeOut(answerLine(
          id, JSON{{"error", JSON{{"code", -32601}, {"message", "Method not found"}}}}, "int"));
    }
  }
  if (lingers)
    for (;;) ::pause();
  return 0;
}
