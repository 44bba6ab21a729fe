#pragma once

#include <string>

#include "base/expected.h"

namespace qev {

// The reason `result` gives for failing, or "" when it holds a value.
template <typename T>
std::string usage_error_of(const Expected<T>& result) {
  return result ? std::string() : result.error();
}

}  // namespace qev
