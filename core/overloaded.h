#pragma once

namespace kelvane::core {

// One visitor for std::visit made of several lambdas, one per alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 14 does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kelvane::core
