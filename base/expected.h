#pragma once
// How a function says that it failed in a way its caller must handle: it
// returns `Expected<T>`, a value or the reason (one line for the user or the
// log). Exceptions are left for what no caller expects. std::expected would be
// the standard form, but clang 14 (the fuzz build and clang-tidy) cannot
// compile it; tl::expected has the same interface.

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace qev {

template <class T, class E = std::string>
using Expected = tl::expected<T, E>;

// `return failure("cannot open {}: {}", ...)` reads better than naming the type.
template <class E>
tl::unexpected<std::decay_t<E>> failure(E&& reason) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(reason));
}

}  // namespace qev
