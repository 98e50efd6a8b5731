#include "host/service/host_state.h"

#include "core/iso_time.h"

namespace kelvane::host::service {

std::optional<core::HostSnapshot> HostState::snapshot() const {
  if (auto c = as<Connecting>()) return core::HostSnapshot::connecting(c->attempt);
  if (auto o = as<Online>())
    return core::HostSnapshot::online(core::ISOTime::string(o->since), o->served);
  if (auto w = as<Waiting>())
    return core::HostSnapshot::waiting(w->attempt, core::ISOTime::string(w->until), w->reason);
  if (auto d = as<Outdated>()) return core::HostSnapshot::outdated(d->serverProtocol);
  return std::nullopt;
}

}  // namespace kelvane::host::service
