#pragma once

#include <string_view>

namespace kelvane::core {

// Host name of the service's web site, named in user-facing texts.
inline constexpr std::string_view serviceHostName = "kelvane.app";

// Whether an address taken from a status or the network may be handed to the
// desktop's opener: only an absolute http or https address with a host. Any
// other scheme (file:, custom handlers, ...) could start a local program.
bool isWebLink(std::string_view address);

}  // namespace kelvane::core
