#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

#include "json_line.h"

namespace kelvane::vistrel {

// A failure of an operation. Its text is read by people; the host sees
// "viewport_unavailable" unless the failure is a CodeError.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure whose text is one of the wire codes.
struct CodeError : Failure {
  using Failure::Failure;
};

namespace code {
inline constexpr const char* kBadRequest = "viewport_bad_request";
inline constexpr const char* kEncoderUnavailable = "viewport_encoder_unavailable";
inline constexpr const char* kNotFound = "viewport_not_found";
inline constexpr const char* kViewerLimit = "viewport_viewer_limit";
inline constexpr const char* kNegotiationFailed = "viewport_negotiation_failed";
inline constexpr const char* kMinimized = "viewport_minimized";
inline constexpr const char* kRegionUndetected = "viewport_region_undetected";
inline constexpr const char* kNoFrame = "viewport_no_frame";
inline constexpr const char* kRecordFailed = "viewport_record_failed";
inline constexpr const char* kUnavailable = "viewport_unavailable";
}  // namespace code

// The wire code of a failure; any failure but a CodeError is logged and
// becomes "viewport_unavailable".
std::string codeOf(const Failure& failure);

// Turns a failure text handed over by the native layer into a plain failure.
Failure takeErr(const std::string& fallback, const char* message);

// The failure record: "id" then "error".
JsonObject failReply(int64_t id, const std::string& code);

// Processor time of the process (user plus system), in seconds.
double cpuTime();

// The output channel: every value goes out as one whole line.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void send(const JsonObject& value);

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace kelvane::vistrel
