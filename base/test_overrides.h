#pragma once
// Waits the program keeps short in normal use, which tests of the slow cases
// (an ffmpeg that will not die, a file system that stopped answering) set
// shorter through the environment, so that they need not sit through them.

#include <chrono>
#include <cstdlib>

namespace qev {

// How long to wait for what should end at once (a killed ffmpeg, the removal
// of a file) before going on without it: 10 s, or QEV_TEST_KILL_WAIT_SECONDS
// (a number of seconds, fractions allowed) when that is set.
inline std::chrono::milliseconds kill_wait() {
  constexpr std::chrono::milliseconds kDefault{10'000};
  const char* text = std::getenv("QEV_TEST_KILL_WAIT_SECONDS");
  if (text == nullptr || *text == '\0') return kDefault;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds >= 0 && seconds <= 3600)) return kDefault;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace qev
