#pragma once

#include <string>

#include "cli/settings_file.h"

namespace qev {

// The text of the UsageError `action` throws, or "" when it throws none.
template <typename Action>
std::string usage_error_of(Action&& action) {
  try {
    action();
  } catch (const UsageError& e) {
    return e.what();
  }
  return "";
}

}  // namespace qev
