#pragma once
// The flags the run buttons set and the counters a run keeps. The UI thread
// writes the flags and a run's worker polls them; the worker writes the
// counters and the views read them, so every field is atomic.

#include <atomic>
#include <cstdint>

namespace qev {

struct RunControl {
  std::atomic<bool> paused{false};          // toggled by Pause/Resume; a start never clears it
  std::atomic<bool> stopping{false};        // Soft Stop; cleared when a run starts
  std::atomic<bool> force_stopping{false};  // Force Stop; cleared when a run starts
};

struct RunStats {
  std::atomic<std::int64_t> total_videos{0};
  std::atomic<std::int64_t> completed_videos{0};
  std::atomic<std::int64_t> original_size_total{0};
  std::atomic<std::int64_t> final_size_total{0};
  std::atomic<std::int64_t> skipped_files{0};
  std::atomic<std::int64_t> skipped_size_total{0};
};

}  // namespace qev
