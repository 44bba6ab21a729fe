#pragma once
// The flags the run buttons set and the counters a run keeps. The UI thread
// writes the flags and a run's worker polls them; the worker writes the
// counters and the views read them, so every field is atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "reporting/run_stats.h"

namespace qev {

struct RunControl {
  std::atomic<bool> paused{false};          // toggled by Pause/Resume; a start never clears it
  std::atomic<bool> stopping{false};        // Soft Stop; cleared when a run starts
  std::atomic<bool> force_stopping{false};  // Force Stop; cleared when a run starts
};

// How often a run's waits look at the force-stop flag.
inline constexpr std::chrono::milliseconds kRunWaitStep{100};

// Waits while the run is paused. False when a force stop ended the wait.
inline bool wait_while_paused(const RunControl& control) {
  while (control.paused && !control.force_stopping) std::this_thread::sleep_for(kRunWaitStep);
  return !control.force_stopping;
}

// The delay before a file, in short steps so that a force stop ends it at
// once (pause and soft stop are not looked at meanwhile). False when a force
// stop ended it.
inline bool wait_delay(const RunControl& control, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!control.force_stopping) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kRunWaitStep));
  }
  return false;
}

}  // namespace qev
