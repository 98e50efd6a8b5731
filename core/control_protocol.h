#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "core/daemon_status.h"

namespace kelvane::core {

// The control protocol's version: the hello answer's and every status's
// "protocol". No reader compares it.
inline constexpr std::int64_t controlProtocolVersion = 1;

// The error an error answer carries.
struct ControlFailure {
  std::string code;
  std::string message;
  friend bool operator==(const ControlFailure&, const ControlFailure&) = default;
};

// What one line from the host turned out to be.
struct ControlMessage {
  struct Answer {
    std::int64_t id = 0;
    // The "result" as compact JSON text, or the failure.
    std::variant<std::string, ControlFailure> result;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<Answer, DaemonStatus, Other> value;
  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

using ControlFields = std::map<std::string, std::string, std::less<>>;

// One request line, line feed included: compact JSON with sorted keys and
// every "/" escaped. A field named "id" or "op" would replace that member;
// callers never pass one.
std::string encodeControlRequest(std::int64_t id, std::string_view op, const ControlFields& fields);

// Reads one line from the host (without its line feed). Throws core::Error
// for text that is not JSON with an object or array at the top, and for a
// status event whose status does not decode; anything else malformed reads
// as Other.
ControlMessage decodeControlLine(std::string_view line);

}  // namespace kelvane::core
