/*
 * Checks that a connect link is recognised only by its exact scheme, host and path, and that
 * handling links sends one pair request per link, only once the daemon reports an unpaired state.
 */
#include "app/gtk/tray_app.h"

#include <gtest/gtest.h>

#include "app/model/testing/app_fixture.h"

namespace kelvane::app::gtk {
namespace {

using core::DaemonState;

TEST(ConnectLink, OnlyTheExactHostAndPathCount) {
  // A query or fragment still matches, but a trailing slash, changed case, another host or scheme,
  // or a missing "//" does not.
  const std::pair<const char*, bool> cases[] = {
      {"kelvane://studio-host/connect", true},
      {"kelvane://studio-host/connect?code=1#top", true},
      {"kelvane://studio-host/connect/", false},
      {"kelvane://studio-host/Connect", false},
      {"kelvane://other-host/connect", false},
      {"kelvanex://studio-host/connect", false},
      {"https://studio-host/connect", false},
      {"kelvane:studio-host/connect", false},
      {"", false},
  };
  for (const auto& [link, matches] : cases) {
    EXPECT_EQ(isConnectLink(link), matches) << link;
  }
}

int pairRequests(model::testing::AppFixture& app) {
  int count = 0;
  // A bool adds as 0 or 1, so this counts the recorded requests whose op is "pair".
  for (const auto& request : app.client().requests) count += request.op == "pair";
  return count;
}

TEST(ConnectLink, PairsOnlyAConnectedUnpairedHostOncePerLink) {
  const std::vector<std::string> twice = {"kelvane://studio-host/connect",
                                          "kelvane://studio-host/connect?again=1"};
  {
    model::testing::AppFixture app;
    app.defaults.booleans["welcomed"] = true;
    auto& model = app.started();
    handleLinks(model, twice);  // not connected yet: dropped, not kept
    app.deliverStatus(DaemonState::unpaired(core::UnpairedWhy::new_));
    EXPECT_EQ(pairRequests(app), 0);
    handleLinks(model, twice);
    // Both links now count, giving one request each.
    EXPECT_EQ(pairRequests(app), 2);
  }
  {
    model::testing::AppFixture app;
    app.defaults.booleans["welcomed"] = true;
    auto& model = app.started();
    // A pairing state is not unpaired, so neither link pairs.
    app.deliverStatus(DaemonState::pairing("https://kelvane.app"));
    handleLinks(model, twice);
    EXPECT_EQ(pairRequests(app), 0);
  }
}

}  // namespace
}  // namespace kelvane::app::gtk
