#pragma once
// What the benchmarks share: a clock, a median, quiet child processes and the
// generated batch of clips.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"

namespace qev::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This process's peak resident memory. Children are not measured this way:
// a child forked from a large process counts the parent's size.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median of `reps` timings of `action`, each after an untimed `setup`.
inline double median_ms(int reps, const std::function<void()>& setup, const std::function<void()>& action) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    setup();
    const auto start = Clock::now();
    action();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs a tool to its end, its output dropped; says so on standard error when it fails.
inline bool run_quiet(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.argv = argv;
  options.merge_stderr = true;
  const ProcessResult r = run_process(options);
  if (!r.exited_with(0)) std::fprintf(stderr, "failed: %s\n", argv.front().c_str());
  return r.exited_with(0);
}

// `count` clips of `seconds` s, 640x360 at 30 fps with a tone (libx264
// "veryfast" and AAC, as a phone or camera would hand them over), made once in
// `folder` and kept there.
inline fs::path make_clips(const fs::path& folder, int count, int seconds) {
  if (fs::exists(folder / "done")) return folder;
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string length = std::to_string(seconds);
  for (int i = 0; i < count; ++i) {
    run_quiet({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=duration=" + length + ":size=640x360:rate=30",
               "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(300 + 20 * i) + ":duration=" + length, "-c:v",
               "libx264", "-preset", "veryfast", "-c:a", "aac", "-shortest",
               (folder / ("clip" + std::to_string(i) + ".mp4")).string()});
  }
  run_quiet({"touch", (folder / "done").string()});
  return folder;
}

// The batch most benchmarks share: 20 clips of 5 s in `work`/clips.
inline fs::path make_batch_clips(const fs::path& work) { return make_clips(work / "clips", 20, 5); }

}  // namespace qev::bench
