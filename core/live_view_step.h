#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/menu_summary.h"

namespace kelvane::core {

// The desktop privacy permissions live view needs, in the order they are asked.
enum class Permission { screenRecording, accessibility };

inline constexpr std::array<Permission, 2> permissionAllCases{Permission::screenRecording,
                                                              Permission::accessibility};

// The one next step the app shows to get live view working.
struct LiveViewStep {
  std::string title;
  std::string detail;
  std::string label;
  Permission permission = Permission::screenRecording;
  bool operator==(const LiveViewStep&) const = default;
};

// No step unless a connected, paired host reports live view and a permission
// is missing; Screen Recording comes before Accessibility.
std::optional<LiveViewStep> liveViewStep(const Link& link, const std::vector<Permission>& missing);

}  // namespace kelvane::core
