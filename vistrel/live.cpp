#include "live.h"

#include "protocol.h"

namespace kelvane::vistrel {

namespace {

void checkArea(const std::string& area) {
  if (area != "" && area != "view" && area != "window") throw CodeError(code::kBadRequest);
}

// What a still or recording answers when no picture can come: the target's
// own reason, in the order pictures report it.
void checkPictureTarget(const Target& t, const std::string& area) {
  if (!t.found) throw CodeError(code::kNotFound);
  if (t.minimized) throw CodeError(code::kMinimized);
  if (area != "window" && t.viewport == 0) throw CodeError(code::kRegionUndetected);
}

}  // namespace

Live::Live(std::function<Locator&()> locate,
           std::function<std::optional<std::string>()> platformFailure)
    : locate_(std::move(locate)), platformFailure_(std::move(platformFailure)) {}

void Live::start() {}

void Live::warm() {}

// No viewer can exist yet, so every id is unknown and closing it does nothing.
void Live::closePeer(const std::string&) {}

JsonObject Live::offer(const Request& r) {
  if (r.sdp.empty()) throw CodeError(code::kBadRequest);
  if (platformFailure_()) throw CodeError(code::kEncoderUnavailable);
  if (!locate_().current().found) throw CodeError(code::kNotFound);
  throw Failure("live viewers are not available in this build");
}

JsonObject Live::frame(const Request& r) {
  checkArea(r.area);
  checkPictureTarget(locate_().current(), r.area);
  throw Failure("stills are not available in this build");
}

JsonObject Live::record(const Request& r) {
  checkArea(r.area);
  if (r.seconds < 1 || r.seconds > 30) throw CodeError(code::kBadRequest);
  if (platformFailure_()) throw CodeError(code::kEncoderUnavailable);
  checkPictureTarget(locate_().current(), r.area);
  throw Failure("recordings are not available in this build");
}

void Live::shutdown() {}

}  // namespace kelvane::vistrel
