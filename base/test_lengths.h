#pragma once
// Waits that last seconds or minutes in use, which tests shorten through the
// environment (the README names the variables). Each variable is read once,
// by the one function that gives its wait.

#include <chrono>
#include <optional>

namespace qev {

// The whole number of seconds, at least `least`, that the environment
// variable `name` holds; nothing when it is unset or holds anything else.
std::optional<std::chrono::seconds> test_seconds_from_environment(const char* name, long long least);

}  // namespace qev
