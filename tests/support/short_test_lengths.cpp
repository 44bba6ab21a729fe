// Compiled into a test program whose cases wait for stalls, for probes that
// do not answer and for children that do not end: each of these lengths is
// read once per process, so they are set before anything can read them, and
// such a case takes seconds instead of minutes.

#include <cstdlib>

namespace {

[[maybe_unused]] const bool kShortLengths = [] {
  setenv("QEV_TEST_SECONDS_PER_MINUTE", "1", 1);
  setenv("QEV_TEST_PROBE_LIMIT_SECONDS", "3", 1);
  setenv("QEV_TEST_KILL_WAIT_SECONDS", "2", 1);
  return true;
}();

}  // namespace
