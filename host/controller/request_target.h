#pragma once

// Reading the target of a tunnelled request: its path in percent-encoded
// form, its segments under "/v1/", the match against a route's pattern and
// its query items; and the origin of an allowed input address.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host::controller {

// The path part (no query, no fragment) of a relative reference, still
// percent-encoded; none when the text is not a relative reference.
std::optional<std::string> pathPart(std::string_view target);

// The segments after "/v1" ("" pieces kept); none when the path does not lie under it.
std::optional<std::vector<std::string>> v1Segments(std::string_view path);

// The captured segments when `segments` fit `pattern`, where ":id" takes
// 1 to 100 and ":peer" 8 to 64 of letters, digits, "_" and "-", and every
// other pattern segment only itself.
std::optional<std::vector<std::string>> matchRoute(const std::vector<std::string_view>& pattern,
                                                   const std::vector<std::string>& segments);

// The query items, percent escapes decoded ("+" stays "+"), the first of a
// repeated name winning; an item without "=" has the empty value.
std::map<std::string, std::string> queryItems(std::string_view target);

// "https://host[:port]" for an absolute https address, the host as written;
// none for anything else.
std::optional<std::string> httpsOrigin(std::string_view address);

}  // namespace kelvane::host::controller
