#pragma once
// Stopping and continuing a child process as a whole (the encoder's pause).
// POSIX: SIGSTOP and SIGCONT to the child's process group. Windows: the
// process is suspended and resumed through ntdll; that layer is compiled only
// there (process_suspend_windows.cpp).

namespace qev {

bool suspend_process(long pid);
bool resume_process(long pid);

}  // namespace qev
