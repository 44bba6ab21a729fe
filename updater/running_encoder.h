#pragma once
// Stopping every running main program before its files are replaced.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qev {

struct KillReport {
  std::vector<pid_t> signalled;  // in the order they were signalled
  std::string error;             // empty when nothing failed
};

// Sends SIGKILL to each process of the current user whose executable is a
// file named "QEV_Encoder_Portable", found by reading each process's owner and
// executable under `proc_root`. Never another user's process, never one that
// merely mentions the name in its arguments, never this process. A program
// whose file was since replaced (the kernel adds " (deleted)") counts too.
// Signalled in ascending pid order through a pid file descriptor, after the
// process it holds was checked again, so a process that took over the number
// of one that ended is never signalled; one that ended meanwhile is no failure.
// Stops at the first other failure and says why in `error`.
KillReport kill_running_encoder(const std::string& proc_root = "/proc");

}  // namespace qev
