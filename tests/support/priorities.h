#pragma once
// A process's scheduling priorities as the kernel holds them: its nice value
// from /proc/{pid}/stat and its I/O priority from ioprio_get. Both are kept
// per thread: 0 names the calling thread.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/io_priority.h"

namespace qev::test {

// The nice field (the 19th) of /proc/{pid}/stat, or nothing once it is gone.
inline std::optional<int> nice_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name is in parentheses and may hold anything: the fields count from the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i < 19 && fields >> field; ++i) {
  }
  int nice = 0;
  if (!(fields >> nice)) return std::nullopt;
  return nice;
}

// ioprio_get of a process (or, with 0, of the calling thread); -1 on failure.
inline int io_priority_of(pid_t pid) {
  return static_cast<int>(syscall(SYS_ioprio_get, io_priority::kWhoProcess, pid));
}

// The calling thread's own nice value and I/O priority, as a child started
// from it inherits them.
inline int own_nice() { return getpriority(PRIO_PROCESS, 0); }
inline bool set_own_nice(int nice) { return setpriority(PRIO_PROCESS, 0, nice) == 0; }
inline bool set_own_io_priority(int value) { return syscall(SYS_ioprio_set, io_priority::kWhoProcess, 0, value) == 0; }

}  // namespace qev::test
