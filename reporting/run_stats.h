#pragma once
// The counters of a run, behind its statistics and the total bar. Runs count
// into them from their worker while the window reads them.

#include <atomic>
#include <cstdint>

namespace qev {

struct RunStats {
  std::atomic<std::int64_t> total_videos{0};
  std::atomic<std::int64_t> completed_videos{0};
  std::atomic<std::int64_t> original_size_total{0};
  std::atomic<std::int64_t> final_size_total{0};
  std::atomic<std::int64_t> skipped_files{0};
  std::atomic<std::int64_t> skipped_size_total{0};
  // How the run's files ended, for the notice at its end: with a checked
  // output of this run, and failed for good (a queue item that will be
  // tried again has not).
  std::atomic<std::int64_t> converted_files{0};
  std::atomic<std::int64_t> failed_files{0};
};

}  // namespace qev
