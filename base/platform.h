#pragma once
// Questions about the system the program runs on, answered at compile time.
// A function rather than scattered #ifdefs, so code that behaves differently
// per system can take the answer as a parameter and test both ways anywhere.

namespace qev {

constexpr bool running_on_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace qev
