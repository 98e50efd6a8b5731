#include "core/web_link.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::core {
namespace {

TEST(WebLink, OnlyHttpAndHttpsAddressesWithAHostOpen) {
  struct Case {
    std::string address;
    bool opens;
  };
  const Case cases[] = {
      {"https://kelvane.app/device?code=ABCD-EFGH", true},
      {"http://127.0.0.1:8080/approve", true},
      {"https://[::1]:9/x#f", true},
      {"", false},
      {"kelvane.app/device", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"roblox-studio:1+launchmode:edit", false},
      {"ftp://kelvane.app/", false},
      {"HTTPS://kelvane.app/", false},
      {"https:///path-without-host", false},
      {"https:kelvane.app", false},
      {"https://kelvane.app/a b", false},
      {"https://kelvane.app/\n--flag", false},
      {"-https://kelvane.app/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWebLink(c.address), c.opens) << c.address;
}

}  // namespace
}  // namespace kelvane::core
