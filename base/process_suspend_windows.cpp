// Windows has no SIGSTOP: a process is suspended as a whole by ntdll's
// NtSuspendProcess and continued by NtResumeProcess. Neither is declared by the
// public SDK headers, so they are looked up by name at run time.

#include <windows.h>

#include "base/process_suspend.h"

namespace qev {
namespace {

// NTSTATUS NtSuspendProcess(HANDLE) and NtResumeProcess(HANDLE).
using ProcessCall = LONG(NTAPI*)(HANDLE);

constexpr DWORD kAllAccess = 0x1F0FFF;  // every access right to the process

bool call_on_process(long pid, const char* name) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return false;
  auto call = reinterpret_cast<ProcessCall>(GetProcAddress(ntdll, name));
  if (call == nullptr) return false;
  HANDLE process = OpenProcess(kAllAccess, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const LONG status = call(process);
  CloseHandle(process);
  return status >= 0;
}

}  // namespace

bool suspend_process(long pid) { return call_on_process(pid, "NtSuspendProcess"); }

bool resume_process(long pid) { return call_on_process(pid, "NtResumeProcess"); }

}  // namespace qev
