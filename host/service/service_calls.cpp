/*
 * Converts the Studio report to and from JSON: toJSON writes the issue only when set, and fromJSON
 * reads it back through the same raw-word mapping, so a report survives the round trip.
 */
#include "host/service/service_calls.h"

#include "core/json_fields.h"

namespace kelvane::host::service {

core::JSON HelloStudio::toJSON() const {
  core::JSON out{{"available", available},
                 {"robloxUserId", core::JSON(robloxUserId)},
                 {"signedOut", signedOut}};
  if (issue) out.set("issue", core::JSON(core::rawValue(*issue)));
  return out;
}

HelloStudio HelloStudio::fromJSON(const core::JSON& value) {
  namespace fields = core::fields;
  fields::object(value, "The Studio report");
  HelloStudio out;
  out.available = fields::requiredBool(value, "available");
  out.robloxUserId = fields::optionalString(value, "robloxUserId");
  out.signedOut = fields::requiredBool(value, "signedOut");
  if (auto word = fields::optionalString(value, "issue")) {
    // A word the mapping does not know yields no issue, and the whole report is refused rather
    // than the word being dropped.
    out.issue = core::studioIssueFromRawValue(*word);
    if (!out.issue) throw core::DecodeError("\"issue\" is not a known Studio issue.");
  }
  return out;
}

}  // namespace kelvane::host::service
