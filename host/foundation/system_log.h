#pragma once

// The system-wide log the host mirrors its entries to, behind one small
// interface so tests can capture what would reach it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host::foundation {

// The entry types of the system log, from least to most severe.
enum class SystemLogType { debug, info, error };

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // Whether entries of this type are kept at all; callers skip building text otherwise.
  virtual bool enabled(SystemLogType type) const = 0;
  // Writes one whole entry, unredacted.
  virtual void write(SystemLogType type, std::string_view text) = 0;
};

// The journal's logger for one subsystem and category (for example
// "app.kelvane.mac" and "host"). Entries carry both as fields.
std::shared_ptr<SystemLog> makeSystemLog(std::string subsystem, std::string category);

// Keeps every entry in memory; for tests.
class CapturingSystemLog final : public SystemLog {
 public:
  struct Entry {
    SystemLogType type;
    std::string text;
    bool operator==(const Entry&) const = default;
  };

  bool enabled(SystemLogType) const override { return true; }
  void write(SystemLogType type, std::string_view text) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({type, std::string(text)});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace kelvane::host::foundation
