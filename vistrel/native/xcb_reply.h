#pragma once

// xcb hands every reply and error over as malloc'd memory the caller frees.

#include <cstdlib>
#include <memory>

namespace kelvane::vistrel::native {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

}  // namespace kelvane::vistrel::native
