#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "host/service/service_calls.h"
#include "host/service/tunnel_handler.h"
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
// The editors busy with the controller's own calls at the moment of asking.
using BusyEditorsSource = std::function<boost::asio::awaitable<BusyEditors>()>;

// The Studio report of a hello: whether Studio can be reached, which Roblox
// user is signed in (the paired user when any editor has them), whether that
// user signed out, and the one Studio problem in the way. Asks the sign-in
// port, the facts and Studio strictly one after another. An editor busy with
// one of the controller's calls is not asked (it would answer only after the
// call) and counts with the identity it last gave: it is there, working;
// but once Studio has logged a sign-in or sign-out since, the report follows
// that and the editors that answered. A Studio that cannot be listed, or an
// editor that does not answer for another reason, gives a report with
// `available` false. Never fails.
boost::asio::awaitable<HelloStudio> studioReport(std::string pairedUserId,
                                                 studio::StudioPort& studio,
                                                 studio::SignInPort& signIn,
                                                 const StudioFactsSource& facts,
                                                 const BusyEditorsSource& busy);

}  // namespace kelvane::host::service
