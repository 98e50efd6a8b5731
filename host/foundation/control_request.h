#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/json.h"

namespace kelvane::host::foundation {

// One request line of the local control socket, parsed strictly.
struct ControlRequest {
  struct Hello {
    std::string token;
    bool operator==(const Hello&) const = default;
  };
  struct Pair {
    std::optional<std::string> server;  // as sent
    std::optional<std::string> name;    // trimmed
    bool operator==(const Pair&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Watch {
    bool operator==(const Watch&) const = default;
  };
  struct CancelPair {
    bool operator==(const CancelPair&) const = default;
  };
  struct Unpair {
    bool operator==(const Unpair&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };
  using Op = std::variant<Hello, Pair, Status, Watch, CancelPair, Unpair, Shutdown>;

  std::int64_t id = 0;
  Op op;

  // Nothing when `json` is not a well-formed request.
  static std::optional<ControlRequest> from(const core::JSON& json);

  bool operator==(const ControlRequest&) const = default;
};

// A line the host answers with bad_request instead of carrying it out.
struct ControlLineRefusal {
  std::optional<std::int64_t> id;
  std::string message;
  bool operator==(const ControlLineRefusal&) const = default;
};

// The host's intake of one line (without its line feed): invalid UTF-8
// replaced, white space other than line breaks trimmed. Nothing for a blank
// line, a refusal for anything that is not a well-formed request.
std::optional<std::variant<ControlRequest, ControlLineRefusal>> readControlLine(
    std::string_view bytes);

// The control protocol's error: a code word and one sentence for a person.
class ControlError : public core::Error {
 public:
  enum class Code {
    badRequest,
    unauthorized,
    alreadyPaired,
    alreadyPairing,
    notPairing,
    notPaired,
    unavailable,
    internalError
  };

  ControlError(Code code, const std::string& message);

  Code kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  static std::string_view word(Code code) noexcept;
  static std::optional<Code> codeFromWord(std::string_view word) noexcept;

  friend bool operator==(const ControlError& a, const ControlError& b) noexcept {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  Code kind_;
  std::string message_;
};

// Another host already owns the control socket of this home.
class AlreadyRunning : public core::Error {
 public:
  AlreadyRunning()
      : Error("already_running", "The Kelvane Studio host is already running for this account") {}
};

}  // namespace kelvane::host::foundation
