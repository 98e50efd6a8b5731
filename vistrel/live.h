#pragma once

#include <functional>
#include <optional>
#include <string>

#include "json_line.h"
#include "locator.h"
#include "request.h"

namespace kelvane::vistrel {

// The process-wide live session: viewers, stills, recordings and the
// capturer they share. This build validates the requests and finds Studio;
// capture, encoding and streaming are not part of it yet, so the work itself
// fails as unavailable.
class Live {
 public:
  // `platformFailure` is the platform start's failure text, if any.
  Live(std::function<Locator&()> locate,
       std::function<std::optional<std::string>()> platformFailure);

  void start();
  void warm();
  void closePeer(const std::string& id);
  JsonObject offer(const Request& r);
  JsonObject frame(const Request& r);
  JsonObject record(const Request& r);
  void shutdown();

 private:
  std::function<Locator&()> locate_;
  std::function<std::optional<std::string>()> platformFailure_;
};

}  // namespace kelvane::vistrel
