#pragma once
// The kernel's I/O priorities, for ioprio_set and ioprio_get, which the C
// library does not wrap: they are called through syscall(). The uapi header
// names them where it is installed; elsewhere these are its values, which
// are part of the kernel's ABI and do not change.

#if defined(__linux__) && __has_include(<linux/ioprio.h>)
#include <linux/ioprio.h>
#define QEV_HAVE_LINUX_IOPRIO_H 1
#endif

namespace qev::io_priority {

#ifdef QEV_HAVE_LINUX_IOPRIO_H
inline constexpr int kWhoProcess = IOPRIO_WHO_PROCESS;
inline constexpr int kClassNone = IOPRIO_CLASS_NONE;
inline constexpr int kClassBestEffort = IOPRIO_CLASS_BE;
inline constexpr int kClassIdle = IOPRIO_CLASS_IDLE;
inline constexpr int kClassShift = IOPRIO_CLASS_SHIFT;
#else
inline constexpr int kWhoProcess = 1;
inline constexpr int kClassNone = 0;
inline constexpr int kClassBestEffort = 2;
inline constexpr int kClassIdle = 3;
inline constexpr int kClassShift = 13;
#endif

// The lowest level of the best-effort class (0 is the highest).
inline constexpr int kLowestLevel = 7;

constexpr int value(int io_class, int level) { return (io_class << kClassShift) | level; }
constexpr int class_of(int value) { return value >> kClassShift; }
constexpr int level_of(int value) { return value & ((1 << kClassShift) - 1); }

}  // namespace qev::io_priority
