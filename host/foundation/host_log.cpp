/*
 * Formats each accepted entry as a plain line and as a JSON object, then sends it to up to three
 * sinks: the system log, an appended file and an echo descriptor. log drops entries below the
 * minimum level. It takes one timestamp so every sink shows the same moment, then writes each sink
 * in turn. The constructor opens the file sink, and append reopens it after rotating the file to a
 * single older generation; if opening fails, the logger simply has no file. The mutex guards only
 * the file state, which append and close share.
 */
#include "host/foundation/host_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/iso_time.h"
#include "host/foundation/private_file.h"

namespace kelvane::host::foundation {
namespace {

constexpr std::string_view kSubsystem = "app.kelvane.mac";

SystemLogType systemType(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return SystemLogType::debug;
    case LogLevel::info:
      return SystemLogType::info;
    case LogLevel::warn:
    case LogLevel::error:
      return SystemLogType::error;
  }
  return SystemLogType::error;
}

// Writes everything, going on after short writes; stops at the first error.
std::size_t writeFully(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The count returned is what actually reached the descriptor, so append's byte total follows
    // the file even after a failed write.
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// "studio-host.log" -> "studio-host.1.log".
std::string olderGeneration(const std::string& path) {
  constexpr std::string_view suffix = ".log";
  // Only a trailing ".log" is replaced; any other name gets the suffix appended, so "host.txt"
  // becomes "host.txt.1.log".
  if (path.ends_with(suffix)) return path.substr(0, path.size() - suffix.size()) + ".1.log";
  return path + ".1.log";
}

}  // namespace

std::string_view rawValue(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warn:
      return "warn";
    case LogLevel::error:
      return "error";
  }
  return "error";
}

std::optional<LogLevel> logLevel(std::string_view raw) {
  for (LogLevel level : allLogLevels) {
    if (rawValue(level) == raw) return level;
  }
  return std::nullopt;
}

LogFields::LogFields(std::initializer_list<std::pair<std::string, LogValue>> literal) {
  for (const auto& [name, value] : literal) {
    // A LogValue without JSON came from an absent optional or nullopt, and the whole pair is
    // skipped; nullptr gives a JSON null, which is kept.
    if (value.value()) pairs.emplace_back(name, *value.value());
  }
}

HostLog::HostLog(std::optional<std::string> directory, bool echo, LogLevel level)
    : HostLog(std::move(directory), echo, level, Options()) {}

HostLog::HostLog(std::optional<std::string> directory, bool echo, LogLevel level, Options options)
    : minimum_(level),
      echo_(echo),
      system_(options.system ? std::move(options.system)
                             : makeSystemLog(std::string(kSubsystem), "host")),
      now_(options.now ? std::move(options.now) : Clock(&std::chrono::system_clock::now)),
      echoFd_(options.echoFd) {
  if (directory) {
    std::string path = *directory;
    // A slash is added only when missing, so "logs" and "logs/" both give "logs/studio-host.log".
    if (!path.empty() && path.back() != '/') path += '/';
    file_ = open(path + std::string(fileName));
  }
}

HostLog::~HostLog() { close(); }

const std::shared_ptr<HostLog>& HostLog::quiet() {
  // Never destroyed: threads that still log while the process exits must not
  // find it gone.
  static const auto* logger =
      new std::shared_ptr<HostLog>(std::make_shared<HostLog>(std::nullopt, false, LogLevel::error));
  return *logger;
}

std::optional<HostLog::File> HostLog::open(const std::string& path) {
  try {
    // If the folders cannot be made, the logger is left without a file instead of throwing from
    // the constructor.
    createPrivateFolders(parentFolder(path));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // A new file is made owner-only; an existing one keeps its mode and content.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The mode passed to open is narrowed by the umask; fchmod sets exactly 0600 on the newly
  // created file.
  if (fd >= 0) {
    ::fchmod(fd, 0600);
  } else if (errno == EEXIST) {
    // O_EXCL makes the first open fail with EEXIST on an existing file, which is then opened
    // without O_CREAT so its mode stays as it was.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The current size seeds the rotation count, so a large existing file can rotate on its very
  // first entry.
  return File{fd, static_cast<std::int64_t>(info.st_size), path};
}

void HostLog::close() {
  std::lock_guard lock(mutex_);
  if (file_) {
    ::close(file_->fd);
    file_.reset();
  }
}

std::string HostLog::plainLine(std::chrono::system_clock::time_point at, LogLevel level,
                               std::string_view message, const LogFields& fields) {
  std::string line = core::clockText(at);
  line += ' ';
  const std::string_view word = rawValue(level);
  line += word;
  // Pads the word to five characters: "info" and "warn" get one extra space, "debug" and "error"
  // none.
  line.append(word.size() < 5 ? 5 - word.size() : 0, ' ');
  line += ' ';
  line += message;
  for (std::size_t i = 0; i < fields.pairs.size(); ++i) {
    const auto& [name, value] = fields.pairs[i];
    line += i == 0 ? "  " : " ";
    line += name;
    line += '=';
    // Strings go in bare, without JSON quotes or escapes; other values use their JSON text, such
    // as true or [1,"x/y"].
    if (const std::string* text = value.asString()) {
      line += *text;
    } else {
      line += value.text();
    }
  }
  return line;
}

std::string HostLog::jsonLine(std::chrono::system_clock::time_point at, LogLevel level,
                              std::string_view message, const LogFields& fields) {
  // Written member by member so the fixed members lead and fields keep their order.
  std::string line = "{";
  auto member = [&line](std::string_view name, const core::JSON& value) {
    if (line.size() > 1) line += ',';
    line += core::JSON(name).text();
    line += ':';
    line += value.text();
  };
  member("t", core::JSON(core::ISOTime::string(at)));
  member("level", core::JSON(rawValue(level)));
  member("msg", core::JSON(message));
  for (const auto& [name, value] : fields.pairs) member(name, value);
  line += '}';
  return line;
}

void HostLog::log(LogLevel level, std::string_view message, const LogFields& fields) {
  if (level < minimum_) return;
  const auto at = now_();
  const std::string plain = plainLine(at, level, message, fields);

  const SystemLogType type = systemType(level);
  if (system_->enabled(type)) system_->write(type, plain);

  std::string json = jsonLine(at, level, message, fields);
  json += '\n';
  // JSON escapes newlines, so each entry stays one line in the file even when the plain text spans
  // several.
  append(json);

  if (echo_) {
    std::string echoed = plain;
    echoed += '\n';
    writeFully(echoFd_, echoed);
  }
}

void HostLog::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  const auto n = static_cast<std::int64_t>(bytes.size());
  // Rotation comes before a line that would pass the limit: a line ending exactly at rotationBytes
  // stays in the file, and the next one rotates.
  if (file_->bytes + n > rotationBytes) {
    ::close(file_->fd);
    const std::string path = file_->path;
    const std::string older = olderGeneration(path);
    ::unlink(older.c_str());
    ::rename(path.c_str(), older.c_str());
    // If reopening fails, file_ stays empty and later entries reach only the other sinks.
    file_ = open(path);
    if (!file_) return;
    // The count restarts even when the move failed and the old file came back.
    file_->bytes = 0;
  }
  file_->bytes += static_cast<std::int64_t>(writeFully(file_->fd, bytes));
}

}  // namespace kelvane::host::foundation
