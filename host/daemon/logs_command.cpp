#include "host/daemon/logs_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include "core/iso_time.h"
#include "core/json.h"
#include "core/utf8.h"
#include "host/daemon/signals.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/host_log.h"

namespace kelvane::host::daemon {

namespace asio = boost::asio;

namespace {

std::vector<std::string> splitLines(std::string_view bytes) {
  const std::string text = core::sanitizedUtf8(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A descriptor closed when it goes out of scope.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

int openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Everything from the descriptor's position to its end; stops at a read error.
std::string readToEnd(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Well-formed UTF-8 with every control character but tab (U+0000 to U+001F,
// U+007F, U+0080 to U+009F) written as a visible \u escape, so that outside
// text in a log line cannot drive the terminal it is shown on.
std::string visibleControls(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned code) {
    out += "\\u00";
    out.push_back(hex[code >> 4]);
    out.push_back(hex[code & 0xF]);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: C2 followed by the code point's own byte.
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string readableEntry(std::string_view line) {
  const auto json = core::JSON::tryParse(line);
  if (!json || !json->isObject()) return std::string(line);
  const core::JSON* t = (*json)["t"];
  const core::JSON* level = (*json)["level"];
  const core::JSON* msg = (*json)["msg"];
  if (t == nullptr || !t->isString()) return std::string(line);
  const auto at = core::ISOTime::date(*t->asString());
  if (!at) return std::string(line);
  if (level == nullptr || !level->isString()) return std::string(line);
  const auto parsedLevel = foundation::logLevel(*level->asString());
  if (!parsedLevel) return std::string(line);
  if (msg == nullptr || !msg->isString()) return std::string(line);

  // Objects keep their members sorted by key, which is the order shown.
  foundation::LogFields fields;
  for (const auto& [key, value] : *json->asObject()) {
    if (key == "t" || key == "level" || key == "msg") continue;
    fields.pairs.emplace_back(key, value);
  }
  return foundation::HostLog::plainLine(std::chrono::system_clock::time_point(*at), *parsedLevel,
                                        *msg->asString(), fields);
}

}  // namespace

std::string prettyLogLine(std::string_view line) {
  return visibleControls(readableEntry(core::sanitizedUtf8(line)));
}

std::vector<std::string> lastLines(std::string_view bytes, std::size_t count) {
  auto lines = splitLines(bytes);
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

std::vector<std::string> LineCollector::add(std::string_view bytes) {
  pending_.append(bytes);
  const std::size_t last = pending_.rfind('\n');
  if (last == std::string::npos) return {};
  // A line feed is never part of a longer UTF-8 sequence, so everything up to
  // it decodes on its own.
  auto lines = splitLines(std::string_view(pending_).substr(0, last + 1));
  pending_.erase(0, last + 1);
  return lines;
}

asio::awaitable<int> logsCommand(const CommandContext& context, const core::HostPaths& paths,
                                 bool json, bool follow, LogsOptions options) {
  const std::string path = core::joinPath(paths.logs, foundation::HostLog::fileName);
  const Console& console = context.console;
  FileHandle file(openForReading(path));
  if (!file.valid()) {
    console.printOut("No log yet (" + path + ").");
    co_return 0;
  }
  // Whether every line went out: a reader that went away ends following.
  auto show = [&](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      if (!console.printOut(json ? line : prettyLogLine(line))) return false;
    }
    return true;
  };
  if (!show(lastLines(readToEnd(file.get()), LogsOptions::tail)) || !follow) co_return 0;

  const off_t position = ::lseek(file.get(), 0, SEEK_CUR);
  off_t offset = position < 0 ? 0 : position;
  LineCollector collector;

  std::shared_ptr<foundation::OnceFlag> stop = options.stop;
  std::optional<SignalHandlers> handlers;
  if (!stop) {
    stop = std::make_shared<foundation::OnceFlag>();
    handlers.emplace(context.executor, std::initializer_list<int>{SIGINT},
                     [stop] { stop->markClaimed(); });
  }

  // `logs -f | head -1`: once the reader is gone nobody will see another
  // line, so following ends, also while the log stays quiet.
  while (!stop->isClaimed() && !console.outGone()) {
    try {
      co_await foundation::sleepFor(options.period);
    } catch (...) {
      // An interrupted sleep counts as done.
    }
    struct stat info {};
    const off_t size = ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
    if (size == offset) continue;
    FileHandle poll(openForReading(path));
    if (!poll.valid()) continue;
    // A smaller file was rotated or truncated: it is read from its start.
    (void)::lseek(poll.get(), size < offset ? 0 : offset, SEEK_SET);
    const std::string added = readToEnd(poll.get());
    const off_t after = ::lseek(poll.get(), 0, SEEK_CUR);
    offset = after < 0 ? size : after;
    if (!show(collector.add(added))) break;
  }
  co_return 0;
}

}  // namespace kelvane::host::daemon
