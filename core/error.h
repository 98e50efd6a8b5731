#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace kelvane::core {

// Base of the system's typed errors: a stable snake_case code for programs and
// one sentence for people.
class Error : public std::runtime_error {
 public:
  Error(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}

  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

}  // namespace kelvane::core
