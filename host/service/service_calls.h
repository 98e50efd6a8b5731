#pragma once

// Values of the service calls: the outcome of a pairing claim and the Studio
// report sent with every hello.

#include <optional>
#include <string>

#include "core/json.h"
#include "core/studio_issue.h"
#include "host/service/service_contract.h"

namespace kelvane::host::service {

struct ClaimResult {
  enum class Kind { paired, pending, gone };
  Kind kind = Kind::pending;
  std::optional<PairClaimOutput> paired;  // only for Kind::paired

  static ClaimResult pairedWith(PairClaimOutput output) {
    return {Kind::paired, std::move(output)};
  }
  static ClaimResult pending() { return {Kind::pending, std::nullopt}; }
  static ClaimResult gone() { return {Kind::gone, std::nullopt}; }

  friend bool operator==(const ClaimResult&, const ClaimResult&) = default;
};

struct HelloStudio {
  bool available = false;
  std::optional<std::string> robloxUserId;
  bool signedOut = false;
  std::optional<core::StudioIssue> issue;

  // "robloxUserId" always (null when absent); "issue" only when present.
  core::JSON toJSON() const;
  // Throws core::DecodeError.
  static HelloStudio fromJSON(const core::JSON& value);

  friend bool operator==(const HelloStudio&, const HelloStudio&) = default;
};

}  // namespace kelvane::host::service
