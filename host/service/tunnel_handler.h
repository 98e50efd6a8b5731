#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/service/service_contract.h"
#include "host/service/tunnel_records.h"
#include "host/studio/studio_ports.h"

namespace kelvane::host::service {

// What an editor last said of itself.
struct LastIdentity {
  std::optional<studio::StudioIdentity> identity;  // none when it never said
  // When it was asked, in milliseconds since 1970 on the wall clock: the
  // clock Studio stamps its sign-ins and sign-outs with.
  std::int64_t askedAt = 0;

  // How a busy editor counts: by what it last said, unless Studio logged a
  // sign-in or sign-out since it was asked, which makes that said before the
  // change; then as an editor without identity.
  std::optional<studio::StudioIdentity> counted(
      const std::optional<studio::SignInMark>& newest) const {
    if (newest && newest->at >= askedAt) return std::nullopt;
    return identity;
  }

  friend bool operator==(const LastIdentity&, const LastIdentity&) = default;
};

// Editors running a call that the handler sent them, by native id, each
// with what it last said, whatever became of the session that sent the
// call. Studio runs one script at a time in an editor, so until that call
// ends such an editor answers nothing else.
using BusyEditors = std::map<std::string, LastIdentity>;

// What the host loop drives: the handler of tunnelled requests (the
// operations controller). None of its operations fails.
class TunnelHandler {
 public:
  virtual ~TunnelHandler() = default;

  // Answers one tunnelled request; refusals are answers too.
  virtual boost::asio::awaitable<TunnelResponse> handle(TunnelRequest request) = 0;
  // The capability words to announce in the next hello.
  virtual boost::asio::awaitable<std::vector<StudioHostCapability>> capabilities() = 0;
  // The input origins the service allowed in a connection's first hello.
  virtual boost::asio::awaitable<void> allowInputs(std::vector<std::string> origins) = 0;
  // Ends all work the handler still holds; called once, when the loop ends.
  virtual boost::asio::awaitable<void> stopAll() = 0;
  // The editors busy with the handler's own calls now; asks no editor.
  virtual boost::asio::awaitable<BusyEditors> busyEditors() = 0;
};

}  // namespace kelvane::host::service
