#include <signal.h>

#include "base/process_suspend.h"

namespace qev {

// The child leads its own process group; the signal reaches all of it.
bool suspend_process(long pid) { return ::kill(-static_cast<pid_t>(pid), SIGSTOP) == 0; }

bool resume_process(long pid) { return ::kill(-static_cast<pid_t>(pid), SIGCONT) == 0; }

}  // namespace qev
