/*
 * Reads the target of a tunnelled request with Boost.URL. pathPart returns the path still
 * percent-encoded, and v1Segments splits it on "/" and strips the leading empty piece and "v1".
 * matchRoute then compares those pieces with a route pattern, collecting the ":id" and ":peer"
 * pieces in pattern order. queryItems reads the query of the same target on its own, and
 * httpsOrigin cuts an absolute https address down to scheme, host and port.
 */
#include "host/controller/request_target.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "host/service/service_contract.h"

namespace kelvane::host::controller {

namespace urls = boost::urls;

std::optional<std::string> pathPart(std::string_view target) {
  auto parsed = urls::parse_relative_ref(target);
  if (!parsed) return std::nullopt;
  return std::string(parsed->encoded_path());
}

std::optional<std::vector<std::string>> v1Segments(std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    // When no slash is left, npos is passed as the length, which takes the rest; "/v1/a//b" gives
    // "", "v1", "a", "", "b", so the function returns {"a", "", "b"}.
    pieces.emplace_back(
        path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A path without a leading slash, such as "v1/x", fails here, and "/v1" alone yields an empty
  // list.
  if (pieces.size() < 2 || !pieces[0].empty() || pieces[1] != "v1") return std::nullopt;
  return std::vector<std::string>(pieces.begin() + 2, pieces.end());
}

std::optional<std::vector<std::string>> matchRoute(const std::vector<std::string_view>& pattern,
                                                   const std::vector<std::string>& segments) {
  if (pattern.size() != segments.size()) return std::nullopt;
  std::vector<std::string> captured;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == ":id") {
      if (!service::checks::isIdWord(segments[i], 1, 100)) return std::nullopt;
      captured.push_back(segments[i]);
    } else if (pattern[i] == ":peer") {
      if (!service::checks::isIdWord(segments[i], 8, 64)) return std::nullopt;
      captured.push_back(segments[i]);
    } else if (pattern[i] != segments[i]) {
      return std::nullopt;
    }
  }
  return captured;
}

std::map<std::string, std::string> queryItems(std::string_view target) {
  std::map<std::string, std::string> items;
  auto parsed = urls::parse_relative_ref(target);
  if (!parsed || !parsed->has_query()) return items;
  // A "+" is a plus here, not a space.
  for (const auto& item : parsed->params(urls::encoding_opts(false, false, false))) {
    // "?" alone, or "&&", names nothing.
    if (item.key.empty() && !item.has_value) continue;
    // emplace leaves an existing key alone, so "a=1&a=2" keeps "1".
    items.emplace(item.key, item.has_value ? item.value : std::string());
  }
  return items;
}

std::optional<std::string> httpsOrigin(std::string_view address) {
  auto parsed = urls::parse_uri(address);
  if (!parsed || parsed->scheme() != "https" || !parsed->has_authority()) return std::nullopt;
  const std::string host(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  std::string origin = "https://" + host;
  if (parsed->has_port() && !parsed->port().empty()) {
    // Digits only (the grammar's rule); a port past 65535 is no address at all.
    unsigned long number = 0;
    for (char digit : parsed->port()) {
      // Checking after each digit stops before overflow: "99999" reaches 99999 at the fifth digit
      // and fails, while "0443" becomes 443.
      number = number * 10 + static_cast<unsigned long>(digit - '0');
      if (number > 65535) return std::nullopt;
    }
    origin += ":" + std::to_string(number);
  }
  return origin;
}

}  // namespace kelvane::host::controller
