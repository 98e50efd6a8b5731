#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "host/service/service_calls.h"
#include "host/studio/studio_ports.h"

namespace kelvane::host::service {

// What the daemon knows of the Studio install, read fresh before every hello.
struct StudioFacts {
  bool installed = true;
  bool outdated = false;
  bool mcpSettingOff = false;

  friend bool operator==(const StudioFacts&, const StudioFacts&) = default;
};

using StudioFactsSource = std::function<boost::asio::awaitable<StudioFacts>()>;

// The Studio report of a hello: whether Studio can be reached, which Roblox
// user is signed in (the paired user when any editor has them), whether that
// user signed out, and the one Studio problem in the way. Asks the sign-in
// port, the facts and Studio strictly one after another; a Studio that cannot
// be listed or identified gives a report with `available` false. Never fails.
boost::asio::awaitable<HelloStudio> studioReport(std::string pairedUserId,
                                                 studio::StudioPort& studio,
                                                 studio::SignInPort& signIn,
                                                 const StudioFactsSource& facts);

}  // namespace kelvane::host::service
