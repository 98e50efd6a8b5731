#include "protocol.h"

#include <sys/resource.h>
#include <unistd.h>

#include "log.h"

namespace kelvane::vistrel {

std::string codeOf(const Failure& failure) {
  if (dynamic_cast<const CodeError*>(&failure) != nullptr) return failure.what();
  logLine(std::string("error: ") + failure.what());
  return code::kUnavailable;
}

Failure takeErr(const std::string& fallback, const char* message) {
  return Failure(message != nullptr ? std::string(message) : fallback);
}

JsonObject failReply(int64_t id, const std::string& code) {
  JsonObject o(false);
  o.set("id", id);
  o.set("error", code);
  return o;
}

double cpuTime() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval& tv) {
    return int64_t(tv.tv_sec) * 1000000000 + int64_t(tv.tv_usec) * 1000;
  };
  return double(ns(ru.ru_utime) + ns(ru.ru_stime)) / 1e9;
}

void Output::send(const JsonObject& value) {
  std::string line;
  try {
    line = value.serialize();
  } catch (const std::exception& e) {
    logLine(std::string("encode answer: ") + e.what());
    return;
  }
  line.push_back('\n');
  std::lock_guard lock(mu_);
  writeAll(fd_, line);  // a failed write is ignored; reading goes on
}

}  // namespace kelvane::vistrel
