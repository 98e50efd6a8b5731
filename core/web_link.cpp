#include "core/web_link.h"

#include <boost/url/parse.hpp>

namespace kelvane::core {

bool isWebLink(std::string_view address) {
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return false;
  const std::string_view scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

}  // namespace kelvane::core
