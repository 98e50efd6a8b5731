#include "host/foundation/system_log.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

namespace kelvane::host::foundation {
namespace {

class JournalSystemLog final : public SystemLog {
 public:
  JournalSystemLog(std::string subsystem, std::string category)
      : identifier_("SYSLOG_IDENTIFIER=" + subsystem),
        subsystem_("KELVANE_SUBSYSTEM=" + std::move(subsystem)),
        category_("KELVANE_CATEGORY=" + std::move(category)) {}

  bool enabled(SystemLogType) const override { return true; }

  void write(SystemLogType type, std::string_view text) override {
    int priority = LOG_ERR;
    switch (type) {
      case SystemLogType::debug:
        priority = LOG_DEBUG;
        break;
      case SystemLogType::info:
        priority = LOG_INFO;
        break;
      case SystemLogType::error:
        priority = LOG_ERR;
        break;
    }
    // The message goes in as a field of its own, so no format directive in
    // it is ever interpreted; a missing journal drops the entry silently.
    const std::string message = "MESSAGE=" + std::string(text);
    const std::string prio = "PRIORITY=" + std::to_string(priority);
    const iovec fields[] = {
        {const_cast<char*>(message.data()), message.size()},
        {const_cast<char*>(prio.data()), prio.size()},
        {const_cast<char*>(identifier_.data()), identifier_.size()},
        {const_cast<char*>(subsystem_.data()), subsystem_.size()},
        {const_cast<char*>(category_.data()), category_.size()},
    };
    sd_journal_sendv(fields, static_cast<int>(std::size(fields)));
  }

 private:
  std::string identifier_;
  std::string subsystem_;
  std::string category_;
};

}  // namespace

std::shared_ptr<SystemLog> makeSystemLog(std::string subsystem, std::string category) {
  return std::make_shared<JournalSystemLog>(std::move(subsystem), std::move(category));
}

}  // namespace kelvane::host::foundation
