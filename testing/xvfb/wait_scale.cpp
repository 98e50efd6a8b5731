/*
 * Multiplies a wait by the build's KELVANE_TEST_WAIT_SCALE.
 */
#include "wait_scale.h"

namespace kelvane::testing {

std::chrono::milliseconds scaled(std::chrono::milliseconds wait) {
  return wait * KELVANE_TEST_WAIT_SCALE;
}

}  // namespace kelvane::testing
