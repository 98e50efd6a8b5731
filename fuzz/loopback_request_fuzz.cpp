#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/studio/loopback_images.h"

// Whatever a local client sends, the loopback server either waits for more
// (never past its bound), closes, or answers; a path it answers is one piece
// of the request line, free of spaces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane::host::studio;
  std::string_view received(reinterpret_cast<const char*>(data), size);
  for (bool peerDone : {false, true}) {
    LoopbackStep step = loopbackStep(received, peerDone);
    if (step.kind == LoopbackStep::Kind::needMore && (peerDone || size > loopbackHeadLimit))
      std::abort();
    if (step.path && (step.path->empty() || step.path->find(' ') != std::string::npos))
      std::abort();
    if (step.kind != LoopbackStep::Kind::answer && step.path) std::abort();
  }
  return 0;
}
