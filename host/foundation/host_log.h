#pragma once

// The host's logger: JSON lines in "studio-host.log" (rotated at 5 MiB to one
// older generation), the system log, and in the foreground standard error.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "host/foundation/system_log.h"

namespace kelvane::host::foundation {

enum class LogLevel { debug, info, warn, error };

inline constexpr std::array<LogLevel, 4> allLogLevels = {LogLevel::debug, LogLevel::info,
                                                         LogLevel::warn, LogLevel::error};

std::string_view rawValue(LogLevel level);
// Exactly one of the four lower-case words; anything else gives absent.
std::optional<LogLevel> logLevel(std::string_view raw);

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One value of a field literal: an absent optional drops the whole field.
class LogValue {
 public:
  template <typename T>
  requires(!detail::IsOptional<std::remove_cvref_t<T>>::value &&
           std::is_constructible_v<core::JSON, T&&>) LogValue(T&& value)
      : value_(core::JSON(std::forward<T>(value))) {}  // NOLINT
  template <typename T>
  requires std::is_constructible_v<core::JSON, const T&> LogValue(
      const std::optional<T>& value) {  // NOLINT
    if (value) value_ = core::JSON(*value);
  }
  LogValue(std::nullopt_t) {}  // NOLINT

  const std::optional<core::JSON>& value() const { return value_; }

 private:
  std::optional<core::JSON> value_;
};

// Named values of one entry, in order; duplicate names stay.
struct LogFields {
  using Pair = std::pair<std::string, core::JSON>;
  std::vector<Pair> pairs;

  LogFields() = default;
  explicit LogFields(std::vector<Pair> list) : pairs(std::move(list)) {}
  // A literal such as {{"reason", reason}, {"attempt", 3}}; absent optionals are left out.
  LogFields(std::initializer_list<std::pair<std::string, LogValue>> literal);
};

class HostLog {
 public:
  static constexpr std::string_view fileName = "studio-host.log";
  static constexpr std::int64_t rotationBytes = 5 * 1024 * 1024;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    // Defaults to the system log of subsystem "app.kelvane.mac", category "host".
    std::shared_ptr<SystemLog> system;
    // Defaults to the system clock.
    Clock now;
    // Where the echo goes.
    int echoFd = STDERR_FILENO;
  };

  // Never fails: a log file that cannot be opened leaves the logger without one.
  HostLog(std::optional<std::string> directory, bool echo, LogLevel level);
  HostLog(std::optional<std::string> directory, bool echo, LogLevel level, Options options);
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // Errors only, to the system log only.
  static const std::shared_ptr<HostLog>& quiet();

  void debug(std::string_view message, const LogFields& fields) {
    log(LogLevel::debug, message, fields);
  }
  void info(std::string_view message, const LogFields& fields) {
    log(LogLevel::info, message, fields);
  }
  void warn(std::string_view message, const LogFields& fields) {
    log(LogLevel::warn, message, fields);
  }
  void error(std::string_view message, const LogFields& fields) {
    log(LogLevel::error, message, fields);
  }

  // "HH:MM:SS level message  name=value ...", in local time.
  static std::string plainLine(std::chrono::system_clock::time_point at, LogLevel level,
                               std::string_view message, const LogFields& fields);
  // The entry as it stands in the file, without the line feed.
  static std::string jsonLine(std::chrono::system_clock::time_point at, LogLevel level,
                              std::string_view message, const LogFields& fields);

  // Stops writing the file; the other sinks go on.
  void close();

  LogLevel minimum() const { return minimum_; }
  bool echo() const { return echo_; }

 private:
  struct File {
    int fd = -1;
    std::int64_t bytes = 0;
    std::string path;
  };

  void log(LogLevel level, std::string_view message, const LogFields& fields);
  void append(std::string_view bytes);
  static std::optional<File> open(const std::string& path);

  std::mutex mutex_;
  std::optional<File> file_;
  const LogLevel minimum_;
  const bool echo_;
  const std::shared_ptr<SystemLog> system_;
  const Clock now_;
  const int echoFd_;
};

}  // namespace kelvane::host::foundation
